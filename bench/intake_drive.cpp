// Drives an event FIFO for the intake benchmark and checks what came out at the other end.
//
//   intake_drive run FIFO WATCH WRITERS EACH [KEEP-DIR]
//     Starts WRITERS processes that each write EACH event lines into FIFO, one write per
//     line; when all have ended it writes the closing line "I0000:bench end" and waits until
//     WATCH (the file the reader appends to: qlxd's event_log, or cat's output) ends with
//     it. The reader handles the FIFO in order, so every event is in WATCH by then. Prints
//     the nanoseconds from the start of the writers to that moment.
//     With KEEP-DIR, every file that has been WATCH is hard-linked into KEEP-DIR as soon as
//     it appears and before it has been rotated out of the generations WATCH.0 .. WATCH.9,
//     so that the check sees every line ever written, however often the file was rotated.
//     (Where it may, the process runs under SCHED_FIFO for that: a busy reader rotates its
//     four generations out within milliseconds.)
//   intake_drive check WRITERS EACH PATH...
//     Reads the files (a directory: each regular file in it; a file reached twice through
//     hard links counts once) and checks that each of the WRITERS x EACH events is there
//     exactly once and intact, and the closing line once. Exits 1 when not.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kEnd = "I0000:bench end";
constexpr size_t kFill = 40;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "intake_drive: %s\n", what.c_str());
  std::exit(1);
}

std::string event_line(int writer, long n) {
  char head[64];
  std::snprintf(head, sizeof head, "I0000:bench w%d e%07ld ", writer, n);
  return std::string(head) + std::string(kFill, static_cast<char>('a' + writer % 26)) + "\n";
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Opens the FIFO for writing once its reader is there (at most 20 seconds of waiting).
int open_writer(const std::string& fifo) {
  for (int i = 0; i < 2000; ++i) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) fail("cannot open " + fifo + ": " + std::strerror(errno));
    ::usleep(10000);
  }
  fail("nobody reads " + fifo);
}

// True when the file at `path` ends with the closing line.
bool ends_with_end(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool done = false;
  char tail[64];
  const size_t want = kEnd.size() + 1;
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= want &&
      ::pread(fd, tail, want, st.st_size - static_cast<off_t>(want)) == static_cast<ssize_t>(want))
    done = std::string_view(tail, want - 1) == kEnd && tail[want - 1] == '\n';
  ::close(fd);
  return done;
}

// Keeps every file that has been at `watch` by a hard link in `dir`, named by its inode.
class Keeper {
 public:
  Keeper(std::string watch, std::string dir) : watch_(std::move(watch)), dir_(std::move(dir)) {}

  void scan() {
    keep(watch_);
    for (int g = 0; g <= 9; ++g) keep(watch_ + "." + std::to_string(g));
  }

 private:
  void keep(const std::string& name) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || kept_.contains(st.st_ino))
      return;
    // The name may be renamed meanwhile: the inode kept is the one the link reached.
    const std::string tmp = dir_ + "/.new";
    ::unlink(tmp.c_str());
    if (::link(name.c_str(), tmp.c_str()) != 0) return;
    if (::lstat(tmp.c_str(), &st) != 0) return;
    if (kept_.insert(st.st_ino).second)
      ::rename(tmp.c_str(), (dir_ + "/" + std::to_string(st.st_ino)).c_str());
    else
      ::unlink(tmp.c_str());
  }

  std::string watch_, dir_;
  std::set<ino_t> kept_;
};

int run(const std::string& fifo, const std::string& watch, int writers, long each,
        const char* keep_dir) {
  // All lines are made before the clock starts; each writer gets one block of them.
  std::vector<std::string> blocks(static_cast<size_t>(writers));
  std::vector<std::vector<size_t>> ends(static_cast<size_t>(writers));
  for (int w = 0; w < writers; ++w) {
    for (long n = 0; n < each; ++n) {
      blocks[static_cast<size_t>(w)] += event_line(w, n);
      ends[static_cast<size_t>(w)].push_back(blocks[static_cast<size_t>(w)].size());
    }
  }
  // Our own writer: the closing line, and the reader sees no end of file between writers.
  const int own = open_writer(fifo);
  int ino = -1;
  std::optional<Keeper> keeper;
  if (keep_dir) {
    keeper.emplace(watch, keep_dir);
    ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::string dir = watch.substr(0, watch.rfind('/') == std::string::npos ? 0 : watch.rfind('/'));
    if (ino < 0 || ::inotify_add_watch(ino, dir.empty() ? "." : dir.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM) < 0)
      fail("inotify on the directory of " + watch + " fails");
  }

  if (keeper) {
    // The keeper must save each file before the reader's rotation removes it: qlxd keeps
    // four generations of 256 KiB, which a busy reader fills in a few milliseconds. So this
    // process runs before everything else on the machine when it is allowed to (the
    // writers it forks do not inherit that); otherwise as it is.
    sched_param sp{};
    sp.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) != 0)
      std::fprintf(stderr,
                   "intake_drive: the keeper may not run first here (%s); a file rotated out "
                   "before it looked is reported as missing events\n",
                   std::strerror(errno));
  }
  const auto t0 = std::chrono::steady_clock::now();
  int running = 0;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    if (pid < 0) fail("fork fails");
    if (pid == 0) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(1);
      const std::string& b = blocks[static_cast<size_t>(w)];
      size_t from = 0;
      for (size_t to : ends[static_cast<size_t>(w)]) {
        if (!write_all(fd, b.data() + from, to - from)) ::_exit(1);
        from = to;
      }
      ::close(fd);
      ::_exit(0);
    }
    ++running;
  }
  bool sent = false;
  int failed = 0;
  const auto give_up = t0 + std::chrono::minutes(5);
  for (;;) {
    int status;
    pid_t pid;
    while (running > 0 && (pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      --running;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    if (failed) fail("a writer failed to write its events");
    if (running == 0 && !sent) {
      const std::string end = std::string(kEnd) + "\n";
      if (!write_all(own, end.data(), end.size())) fail("the closing line cannot be written");
      sent = true;
    }
    if (keeper) keeper->scan();
    if (sent && ends_with_end(watch)) break;
    if (std::chrono::steady_clock::now() > give_up)
      fail("the closing line did not reach " + watch + " within 5 minutes");
    pollfd p{ino, POLLIN, 0};
    if (::poll(&p, ino >= 0 ? 1 : 0, 1) > 0) {
      char ev[4096];
      while (::read(ino, ev, sizeof ev) > 0) {
      }
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (keeper) keeper->scan();
  ::close(own);
  if (ino >= 0) ::close(ino);
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  return 0;
}

// ---------------------------------------------------------------------------------------------

struct Counts {
  int writers;
  long each;
  std::vector<unsigned char> seen;
  long ends = 0, damaged = 0, lines = 0;

  void line(std::string_view l) {
    size_t p = l.find("I0000:bench ");
    if (p == std::string_view::npos) return;
    l.remove_prefix(p);
    ++lines;
    if (l == kEnd) {
      ++ends;
      return;
    }
    int w;
    long n;
    std::string text(l);
    if (std::sscanf(text.c_str(), "I0000:bench w%d e%ld ", &w, &n) != 2 || w < 0 || w >= writers ||
        n < 0 || n >= each || text + "\n" != event_line(w, n)) {
      ++damaged;
      return;
    }
    unsigned char& s =
        seen[static_cast<size_t>(w) * static_cast<size_t>(each) + static_cast<size_t>(n)];
    if (s < 255) ++s;
  }
};

void read_file(const std::string& path, Counts& c, std::set<std::pair<dev_t, ino_t>>& done) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !done.insert({st.st_dev, st.st_ino}).second) {
    ::close(fd);
    return;
  }
  std::string all, rest;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::string_view v(all);
  while (!v.empty()) {
    size_t lf = v.find('\n');
    if (lf == std::string_view::npos) {
      ++c.damaged;  // a line without its end
      break;
    }
    c.line(v.substr(0, lf));
    v.remove_prefix(lf + 1);
  }
}

int check(int writers, long each, const std::vector<std::string>& paths) {
  Counts c{writers, each,
           std::vector<unsigned char>(static_cast<size_t>(writers) * static_cast<size_t>(each))};
  std::set<std::pair<dev_t, ino_t>> done;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(p.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') read_file(p + "/" + e->d_name, c, done);
      ::closedir(d);
    } else {
      read_file(p, c, done);
    }
  }
  long missing = 0, twice = 0;
  for (unsigned char s : c.seen) {
    if (s == 0) ++missing;
    if (s > 1) ++twice;
  }
  if (missing || twice || c.damaged || c.ends != 1) {
    std::fprintf(stderr,
                 "intake_drive: check failed: %ld of %zu events missing, %ld more than once, "
                 "%ld damaged lines, closing line %ld times\n",
                 missing, c.seen.size(), twice, c.damaged, c.ends);
    return 1;
  }
  std::printf("%zu events, each once\n", c.seen.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && (argc == 6 || argc == 7)) {
    int writers = std::atoi(argv[4]);
    long each = std::atol(argv[5]);
    if (writers <= 0 || each <= 0) fail("WRITERS and EACH must be positive");
    return run(argv[2], argv[3], writers, each, argc == 7 ? argv[6] : nullptr);
  }
  if (mode == "check" && argc >= 5) {
    int writers = std::atoi(argv[2]);
    long each = std::atol(argv[3]);
    if (writers <= 0 || each <= 0) fail("WRITERS and EACH must be positive");
    return check(writers, each, std::vector<std::string>(argv + 4, argv + argc));
  }
  std::fprintf(stderr,
               "usage: intake_drive run FIFO WATCH WRITERS EACH [KEEP-DIR]\n"
               "       intake_drive check WRITERS EACH PATH...\n");
  return 2;
}
