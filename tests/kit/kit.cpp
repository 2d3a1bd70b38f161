// The shared test kit: temporary trees, a FIFO reader, a program runner with deadlines,
// a private syslog namespace and an SNMP agent on loopback.
#include "tests/kit/kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef QLX_BIN_DIR
// Fallback when the build passes no directory. It is relative, so program("x") gives "bin/x" and
// depends on the working directory of whoever uses it.
#define QLX_BIN_DIR "bin"
#endif
#ifndef QLX_TEST_SOURCE_DIR
#define QLX_TEST_SOURCE_DIR "tests"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kit {

namespace {

// Takes the reason from the current errno, so it has to be called straight after the failing
// system call, before any cleanup can replace the error.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("kit: " + what + ": " + std::strerror(errno));
}

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so exactly one object closes the descriptor. Declaring the moves
  // also removes the implicit copies, which would close it twice.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what is held and takes over `fd` without duplicating it; with no argument it just
  // closes. Don't pass the number already held: it would be closed and then kept.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe used to wake a polling thread.
struct Waker {
  // Nobody reads the byte back, so once woken the read end stays readable for good. That makes
  // this a one-time stop signal, not something to use repeatedly.
  Fd rd, wr;
  Waker() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    rd.reset(p[0]);
    wr.reset(p[1]);
  }
  void wake() const {
    char c = 1;
    // The result can be ignored: if the pipe is full it is already readable, which is all the
    // polling thread needs.
    [[maybe_unused]] auto n = ::write(wr.get(), &c, 1);
  }
};

// A write to a reader that has gone must give EPIPE, not end the test process.
void ignore_sigpipe() {
  // The disposition belongs to the whole process and is set once. Ignored signals survive exec,
  // which is why Background::Impl::start puts the defaults back in the child.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Milliseconds until `end` in a form poll can take. A deadline passed 5 ms ago gives 0, not -5,
// because poll treats a negative timeout as waiting forever; the upper cap keeps the value inside
// an int.
int ms_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// mkdtemp overwrites the six X in place, hence the writable data(). The directory is open to its
// owner only; callers that want other users to enter it change the mode themselves.
std::string make_temp_dir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  return templ;
}

// Runs from destructors, so errors are swallowed, not thrown. Setting QLX_KEEP_TREE to any value,
// even an empty one, keeps the trees for inspection.
void remove_tree(const std::string& path) {
  if (path.empty() || std::getenv("QLX_KEEP_TREE") != nullptr) return;
  std::error_code ec;
  // Make every directory writable again so that a test that took permissions away
  // does not leave its tree behind.
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, which ends the walk: one entry that can't be examined must not stop
    // the rest from being handled.
    std::error_code ec2;
    // Both the directory test and the permission change follow links, so without the symlink check
    // a link would alter a directory outside the tree. The change comes before the iterator steps
    // into the directory, so its contents are reachable in the same walk.
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths and files

std::string bin_dir() { return QLX_BIN_DIR; }

std::string program(const std::string& name) { return bin_dir() + "/" + name; }

std::string source_dir() { return QLX_TEST_SOURCE_DIR; }

// A file that can't be opened gives the same empty string as an empty file; use exists() where the
// difference matters.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A pid of 0 means the calling process, whose list then also includes the descriptor opened for
// this very iteration. If the directory can't be read, for instance because the process has gone,
// the list is empty.
std::vector<int> descriptors(pid_t pid) {
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    fds.push_back(std::stoi(e.path().filename()));
  // Directory order is not guaranteed; sorting the numbers, not the names, puts 10 after 9.
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<int> descriptors_naming(const std::string& target) {
  std::vector<int> found;
  for (int fd : descriptors()) {
    std::error_code ec;
    // A descriptor from the list may be closed by now, as the one used for listing is. The error
    // code turns that into a skip. The match is on the exact link text, so a deleted file, shown
    // with " (deleted)" appended, is not found under its old path.
    auto names = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (fd >= 3 && !ec && names == target) found.push_back(fd);
  }
  return found;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) fail("open " + path);
  size_t done = 0;
  // write may take only part of the data; `done` marks where the next call goes on, and an
  // interrupted call is simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for a file that already exists. With
  // umask 022 a requested 0666 would come out as 0644; fchmod sets exactly what was asked.
  if (::fchmod(fd.get(), mode) != 0) fail("chmod " + path);
}

// lstat doesn't follow links, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// QlxTree

QlxTree::QlxTree() {
  // The temporary directory starts out with owner-only access; the chmod that follows lets
  // programs running as other users reach the tree.
  root = make_temp_dir("qlxtree.");
  ::chmod(root.c_str(), 0755);
  bin = root + "/bin";
  config = root + "/config";
  data = root + "/data";
  log = root + "/log";
  temp = root + "/temp";
  update = root + "/update";
  pipe = root + "/qlxpipe";
  for (const auto* d : {&bin, &config, &data, &log, &temp, &update})
    if (::mkdir(d->c_str(), 0755) != 0) fail("mkdir " + *d);
  // mkfifo applies the umask to its mode, so the chmod after it is what really gives everyone
  // write access to the pipe.
  if (::mkfifo(pipe.c_str(), 0666) != 0) fail("mkfifo " + pipe);
  ::chmod(pipe.c_str(), 0666);
}

QlxTree::~QlxTree() { remove_tree(root); }

// Builds the environment from nothing, so the caller's other variables don't leak into a test.
// PATH, HOME and TZ are copied if set, and LANG is fixed to keep message texts the same
// everywhere.
Env QlxTree::env() const {
  Env e{{"QLX_bin", bin},   {"QLX_config", config}, {"QLX_data", data}, {"QLX_log", log},
        {"QLX_temp", temp}, {"QLX_update", update}, {"QLX_PIPE", pipe}, {"LANG", "C"}};
  for (const char* name : {"PATH", "HOME", "TZ"})
    if (const char* v = std::getenv(name)) e[name] = v;
  if (e.find("PATH") == e.end()) e["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  return e;
}

// An empty `dir` means the root, an absolute one is used as it is, and another one is taken below
// the root. `name` may contain directories: put("config", "a/b", ...) first creates config/a.
std::string QlxTree::put(const std::string& dir, const std::string& name,
                         const std::string& content, mode_t mode) const {
  std::string base = dir.empty() ? root : (dir[0] == '/' ? dir : root + "/" + dir);
  std::string path = base + "/" + name;
  std::error_code ec;
  // The error is not checked here because a missing directory makes write_file throw right
  // afterwards.
  fs::create_directories(fs::path(path).parent_path(), ec);
  write_file(path, content, mode);
  return path;
}

std::string QlxTree::install_script(const std::string& name, const std::string& script) const {
  // rfind with position 0 is a starts-with test. A bare "exit 3" becomes "#!/bin/sh", a newline,
  // "exit 3" and a final newline, while a script with its own interpreter line keeps it.
  std::string text = script.rfind("#!", 0) == 0 ? script : "#!/bin/sh\n" + script;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return put(bin, name, text, 0755);
}

// Links to the built program instead of copying it. The unlink comes first because symlink refuses
// an existing name, so this can also replace a script installed earlier under that name.
std::string QlxTree::install_program(const std::string& name) const {
  std::string path = bin + "/" + name;
  ::unlink(path.c_str());
  if (::symlink(program(name).c_str(), path.c_str()) != 0) fail("symlink " + path);
  return path;
}

// ---------------------------------------------------------------------------------------------
// EventCollector

struct EventCollector::Impl {
  // `mu` guards `lines` and `partial`. The descriptors need no lock, as they are set before the
  // thread starts and closed after it has been joined.
  Fd rd, wr;
  Waker waker;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
  // The end of the data read so far that has no newline yet. It is not visible through lines()
  // until the rest arrives.
  std::string partial;
  std::thread thread;
  std::atomic<bool> stop{false};

  void loop() {
    std::vector<char> buf(65536);
    while (!stop) {
      pollfd pf[2] = {{rd.get(), POLLIN, 0}, {waker.rd.get(), POLLIN, 0}};
      // The timeout makes the loop look at `stop` at least every half second when the pipe is
      // idle, even without a wake-up.
      int r = ::poll(pf, 2, 500);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      // Checked before the FIFO, so data that arrives together with the wake-up is left unread.
      if (pf[1].revents) break;
      if (pf[0].revents & (POLLIN | POLLHUP)) {
        // Reads until the non-blocking descriptor has nothing more, taking the lock per chunk so
        // that waiting tests get in between.
        for (;;) {
          ssize_t n = ::read(rd.get(), buf.data(), buf.size());
          if (n <= 0) break;
          std::lock_guard lk(mu);
          partial.append(buf.data(), static_cast<size_t>(n));
          size_t pos;
          // Lines may be split across reads: "a\nb" followed by "c\n" stores "a" first and "bc"
          // after the second read.
          while ((pos = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
          }
          cv.notify_all();
        }
      }
    }
  }
};

EventCollector::EventCollector(const std::string& fifo) : impl_(std::make_unique<Impl>()) {
  // The reading end has to be opened first: a non-blocking open for writing fails with ENXIO while
  // the FIFO has no reader.
  impl_->rd.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!impl_->rd.valid()) fail("open fifo " + fifo);
  // Holding a writer ourselves means the reader never sees end-of-file between writers.
  impl_->wr.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!impl_->wr.valid()) fail("open fifo for writing " + fifo);
  // Started last, because the loop uses both the descriptors and the waker without a lock.
  impl_->thread = std::thread([this] { impl_->loop(); });
}

// The thread works on Impl through a plain pointer, so it must be joined before the members go
// away.
EventCollector::~EventCollector() {
  impl_->stop = true;
  impl_->waker.wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<std::string> EventCollector::lines() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lines;
}

// Counts every line since construction, not just new ones: if three have already arrived, waiting
// for 3 returns at once.
bool EventCollector::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->lines.size() >= n; });
}

// Every wake-up searches again from the first line, so a line received before the call can match.
// `pred` runs with the mutex held and must not call back into this collector, which would
// deadlock.
std::optional<std::string> EventCollector::wait_for_line(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->mu);
  std::optional<std::string> found;
  impl_->cv.wait_for(lk, deadline, [&] {
    for (const auto& l : impl_->lines)
      if (pred(l)) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

// ---------------------------------------------------------------------------------------------
// Programs: one engine for run() and Background

struct Background::Impl {
  // Also the number of the process group, as the child becomes the leader of its own.
  pid_t pid = -1;
  // The parent's ends of the three pipes. Once the thread runs, only loop() touches them, so they
  // are not under `mu`.
  Fd in, out, err;
  Fd pidfd;  // readable when the program ends; without it the end is polled for
  std::string input;
  // Bytes of `input` already handed to the program; the next write starts here.
  size_t input_done = 0;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out_text, err_text;
  bool exited = false;  // reaped and output drained
  // The raw waitpid status, meaningful only once `exited` is true.
  int status = 0;

  void start(const std::vector<std::string>& argv, const RunOptions& opts);
  void loop();
  // The caller must hold `mu` and have seen `exited`. Either the exit code or the signal is filled
  // in; the other keeps its default.
  RunResult result() const {
    RunResult r;
    if (WIFEXITED(status)) {
      r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
    }
    r.out = out_text;
    r.err = err_text;
    return r;
  }
  // A negative pid addresses the whole group; the second call reaches the program itself should it
  // not be in that group. The check matters: with pid still -1 the second call would signal every
  // process it may.
  void kill_group(int sig) const {
    if (pid > 0) {
      ::kill(-pid, sig);
      ::kill(pid, sig);
    }
  }
};

// Creates the pipes, forks, and leaves the parent with its three ends and a thread that feeds and
// drains them. A program that can't be started is not reported by an exception but by exit code
// 126 or 127, as in a shell.
void Background::Impl::start(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("kit::run: empty argv");
  ignore_sigpipe();
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envs;
  // This is the program's complete environment; nothing is inherited from the test process.
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // These pointers go into the strings of `envs`, so that vector must be complete before this and
  // not change until exec.
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string exec_error = "kit: cannot execute " + argv[0] + "\n";

  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps these ends out of programs that other threads start at the same moment;
  // the dup2 copies the child makes on 0, 1 and 2 don't carry the flag.
  if (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 ||
      ::pipe2(perr, O_CLOEXEC) != 0)
    fail("pipe2");
  pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    // The signal mask and ignored signals pass through exec. Clearing both gives the program a
    // normal start whatever the test process has set, including its ignored SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    ::close_range(3, ~0U, 0);
    // The directory changes before exec, so a relative argv[0] is resolved from `cwd`. execve does
    // no PATH search: a bare name means a file in that directory.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    [[maybe_unused]] auto n = ::write(2, exec_error.data(), exec_error.size());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // no race with a kill of the group right after the start
  // Becomes -1 where the kernel doesn't offer the call; loop() then checks for the end at short
  // intervals.
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  // With the child's ends closed here, end-of-file on out and err means that the program and its
  // descendants have all closed them. Keeping a copy open would prevent that forever.
  in.reset(pin[1]);
  out.reset(pout[0]);
  err.reset(perr[0]);
  // One thread serves all three pipes. A blocking write to a program that is itself stuck writing
  // its output would hang both sides.
  for (int fd : {in.get(), out.get(), err.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  input = opts.input;
  // With no input the program sees end-of-file on its standard input at once.
  if (input.empty()) in.reset();
  thread = std::thread([this] { loop(); });
}

// Runs until the program is reaped and both outputs are at their end, or the time allowed after
// the reaping is over. Only then is the result published, so wait() never returns with output
// still being collected.
void Background::Impl::loop() {
  std::vector<char> buf(65536);
  bool reaped = false;
  int st = 0;
  Clock::time_point reaped_at{};
  for (;;) {
    if (!reaped) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        reaped = true;
        reaped_at = Clock::now();
      }
    }
    // The output is complete at end-of-file; a grandchild that keeps the pipes open
    // gets one second after the program's end.
    if (reaped && ((!out.valid() && !err.valid()) || Clock::now() - reaped_at > 1s)) break;
    std::vector<pollfd> pf;
    // Always put in first, even when invalid, so that the loop over the pipes can start at index
    // 1.
    pf.push_back({pidfd.get(), POLLIN, 0});  // ignored by poll when -1
    if (out.valid()) pf.push_back({out.get(), POLLIN, 0});
    if (err.valid()) pf.push_back({err.get(), POLLIN, 0});
    if (in.valid()) pf.push_back({in.get(), POLLOUT, 0});
    // After the reaping, 20 ms keeps the check of the one-second limit going. Before it, the pidfd
    // wakes the poll, and 1000 ms is just a fallback; without a pidfd the end is looked for every
    // 10 ms.
    int r = ::poll(pf.data(), pf.size(), reaped ? 20 : pidfd.valid() ? 1000 : 10);
    if (r < 0 && errno != EINTR) break;
    // The pidfd of an ended program stays readable, so leaving it in would make each further poll
    // return at once and spin.
    if (reaped) pidfd.reset();
    for (size_t i = 1; i < pf.size(); ++i) {
      if (!pf[i].revents) continue;
      int fd = pf[i].fd;
      if (in.valid() && fd == in.get()) {
        ssize_t n = ::write(fd, input.data() + input_done, input.size() - input_done);
        if (n > 0) input_done += static_cast<size_t>(n);
        // Closing tells the program its input is complete. It also happens on a real error such as
        // EPIPE, when the program no longer reads; a full pipe just waits for the next POLLOUT.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done >= input.size()) in.reset();
        continue;
      }
      // The validity check matters because `out` may have been closed earlier; what is neither
      // input nor output must be the error pipe.
      Fd& which = (out.valid() && fd == out.get()) ? out : err;
      std::string& text = (&which == &out) ? out_text : err_text;
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          std::lock_guard lk(mu);
          text.append(buf.data(), static_cast<size_t>(n));
          continue;
        }
        // Zero is end-of-file. EAGAIN only means that the pipe is empty for now, so the descriptor
        // stays open for the next round.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) which.reset();
        break;
      }
    }
  }
  // Reached when poll itself failed while the program was running; the blocking wait still
  // collects a status and leaves no zombie.
  if (!reaped) {
    ::waitpid(pid, &st, 0);
  }
  in.reset();
  std::lock_guard lk(mu);
  // Set under the same lock as `exited`, so whoever sees the flag also sees the final status.
  status = st;
  exited = true;
  cv.notify_all();
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->start(argv, opts);
}

Background::~Background() {
  {
    // The lock is given up before the join: loop() needs it to publish the end, and holding it
    // would block both threads.
    std::lock_guard lk(impl_->mu);
    if (!impl_->exited) impl_->kill_group(SIGKILL);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // Whatever the program left behind in its group goes as well.
  if (impl_->pid > 0) ::kill(-impl_->pid, SIGKILL);
}

pid_t Background::pid() const { return impl_->pid; }

bool Background::running() {
  std::lock_guard lk(impl_->mu);
  return !impl_->exited;
}

// Reaching the deadline gives nullopt and leaves the program running, so the caller may wait
// again. After the end, each call returns the same result.
std::optional<RunResult> Background::wait(std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, deadline, [&] { return impl_->exited; })) return std::nullopt;
  return impl_->result();
}

// Signals the program alone, unlike kill_group, which also reaches the children in its group.
void Background::kill(int sig) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->exited) ::kill(impl_->pid, sig);
}

// May be called while the program runs and then gives what has been read so far.
std::string Background::out() const {
  std::lock_guard lk(impl_->mu);
  return impl_->out_text;
}

std::string Background::err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err_text;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Background bg(argv, opts);
  if (auto r = bg.wait(opts.deadline)) return *r;
  // The whole group goes, so children can't hold the pipes open. The second wait lets the loop
  // finish, so output written before the deadline is still in the result.
  bg.kill_group(SIGKILL);
  auto r = bg.wait(std::chrono::hours(1));
  RunResult res = r ? *r : RunResult{};
  res.timed_out = true;
  // Overrides whatever the killed program reported, so a timeout can't pass for a normal exit.
  res.exit_code = -1;
  return res;
}

void Background::kill_group(int sig) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->exited) impl_->kill_group(sig);
}

// ---------------------------------------------------------------------------------------------
// Waiting and sockets

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  // The predicate is tried before the clock is checked, so it runs at least once even with a zero
  // deadline and once more after the last sleep. A slow predicate can overrun the deadline.
  auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int free_port() {
  // Ports handed out by bind(0) come from the range that outgoing connections take their
  // local ports from, so a test's own client connections could occupy a server's port before
  // the server binds it. Choose below that range instead, at random, and check it is free.
  static std::mutex mu;
  // Seeded from the pid and the clock so that test processes running side by side try different
  // ports.
  static std::mt19937 rng(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lk(mu);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = std::uniform_int_distribution<int>(20000, 32000)(rng);
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Returning closes the socket, which frees the port for the caller's server. Nothing reserves
    // it, so bind it soon.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  // After 500 occupied picks, port 0 lets the kernel choose, accepting the range avoided above;
  // getsockname then tells which port it was.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return ntohs(a.sin_port);
}

// Doesn't throw when the connection fails: `fd_` stays -1 and connected() says so, which lets
// tests expect a refusal. `local_addr` sets the source address the server sees, with its port left
// to the kernel.
LineClient::LineClient(int port, const std::string& local_addr) {
  ignore_sigpipe();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!local_addr.empty()) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    if (::inet_pton(AF_INET, local_addr.c_str(), &l.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineClient::connected() const { return fd_ >= 0; }

int LineClient::fd() const { return fd_; }

// On false, part of the data may already have been sent.
bool LineClient::send(const std::string& data) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Reads what is there within the time left; false at end-of-file, error or deadline.
bool read_some(int fd, std::string& into, Clock::time_point end) {
  pollfd pf{fd, POLLIN, 0};
  // A deadline already passed gives a timeout of 0, so data that is waiting is still picked up.
  int r = ::poll(&pf, 1, ms_left(end));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}
}  // namespace

// Returns everything up to and including the first line that starts with "__" or "Good-bye.". From
// "ok\n__\nnext" it returns "ok\n__\n" and keeps "next" for the following call. Buffered data is
// searched before the socket is read, so a reply that has already arrived needs no waiting.
std::string LineClient::reply(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  size_t scanned = 0;  // start of the first line not yet looked at
  for (;;) {
    size_t nl;
    while ((nl = pending_.find('\n', scanned)) != std::string::npos) {
      std::string_view line(pending_.data() + scanned, nl - scanned);
      bool last = line.rfind("__", 0) == 0 || line.rfind("Good-bye.", 0) == 0;
      // Complete lines are judged once; an unfinished one is looked at again from its start when
      // more data is in.
      scanned = nl + 1;
      if (last) {
        std::string out = pending_.substr(0, scanned);
        pending_.erase(0, scanned);
        return out;
      }
    }
    if (fd_ < 0 || !read_some(fd_, pending_, end)) break;
  }
  // Without a closing line the caller gets what has arrived, and the buffer is emptied. The
  // missing terminator is the sign of a deadline or a closed connection.
  return std::exchange(pending_, {});
}

std::string LineClient::read_all(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (fd_ >= 0 && read_some(fd_, pending_, end)) {
  }
  return std::exchange(pending_, {});
}

// ---------------------------------------------------------------------------------------------
// PrivateSyslog

namespace {

// Quotes a word for /bin/sh.
std::string sh_quote(const std::string& s) {
  // Inside single quotes only the quote itself is special: it ends the quoting, adds an escaped
  // quote and starts again, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The set-up run inside the new mount namespace before the program: a private /dev on a
// tmpfs holding the usual entries of the host's /dev plus /dev/log, and the test's log
// directory as /var/log. Nothing of the host's /dev is changed.
std::string namespace_script(const std::string& dir) {
  const std::string d = sh_quote(dir);
  std::string s;
  // Any failing step ends the shell, and the EXIT trap then says why the program never ran.
  s += "set -e\n";
  s += "trap 'echo \"kit: private /dev and /var/log set-up failed\" >&2' EXIT\n";
  s += "M=/bin/mount\n";
  // Must come before the tmpfs is mounted: that hides the host's /dev, and the entries are then
  // reachable only through devsave.
  s += "$M --bind /dev " + d + "/devsave\n";
  s += "$M -t tmpfs -o mode=0755,size=1m qlxdev /dev\n";
  s += "for n in null zero full random urandom tty ptmx; do\n";
  // A bind mount needs an existing target, so an empty file is created for each device first.
  // Entries the host doesn't have are left out.
  s += "  if [ -e " + d + "/devsave/$n ]; then : > /dev/$n; $M --bind " + d +
       "/devsave/$n /dev/$n; fi\n";
  s += "done\n";
  s += "for n in pts shm mqueue hugepages; do\n";
  s += "  if [ -d " + d + "/devsave/$n ]; then /bin/mkdir /dev/$n; $M --bind " + d +
       "/devsave/$n /dev/$n; fi\n";
  s += "done\n";
  s += "/bin/ln -s /proc/self/fd /dev/fd\n";
  s += "/bin/ln -s /proc/self/fd/0 /dev/stdin\n";
  s += "/bin/ln -s /proc/self/fd/1 /dev/stdout\n";
  s += "/bin/ln -s /proc/self/fd/2 /dev/stderr\n";
  // Leads syslog() calls to the socket bound by the PrivateSyslog constructor.
  s += "/bin/ln -s " + d + "/devlog /dev/log\n";
  s += "$M --bind " + d + "/log /var/log\n";
  // The set-up is done: a failure from here on belongs to the program and must not be reported as
  // a failed set-up.
  s += "set +e\n";
  s += "trap - EXIT\n";
  // The shell exports PWD and OLDPWD of its own; the program gets the environment it was given.
  s += "exec /usr/bin/env -u PWD -u OLDPWD \"$@\"\n";
  return s;
}

}  // namespace

struct PrivateSyslog::Impl {
  std::string dir;
  Fd sock;
  Waker waker;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;

  void loop() {
    std::vector<char> buf(65536);
    for (;;) {
      pollfd pf[2] = {{sock.get(), POLLIN, 0}, {waker.rd.get(), POLLIN, 0}};
      int r = ::poll(pf, 2, 500);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (pf[1].revents) break;
      for (;;) {
        // Each recv takes one whole datagram, so one entry is one message and nothing has to be
        // split. An empty datagram counts too; only an error, such as nothing left to read, ends
        // the inner loop.
        ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        std::lock_guard lk(mu);
        received.emplace_back(buf.data(), static_cast<size_t>(n));
        cv.notify_all();
      }
    }
  }
};

bool PrivateSyslog::available() {
  // Worked out on the first call and remembered, since the probe starts real programs and mounts.
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    // The whole set-up once, as the tests will use it.
    PrivateSyslog probe;
    RunOptions o;
    o.deadline = 10s;
    auto r = probe.run({"/bin/sh", "-c", "test -S /dev/log && test -f /var/log/messages"}, o);
    return r.exit_code == 0;
  }();
  return ok;
}

// An empty string means the private syslog can be used.
std::string PrivateSyslog::why_not() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  if (!available()) return "no private mount namespace here (unshare -m or the mounts in it fail)";
  return {};
}

PrivateSyslog::PrivateSyslog() : impl_(std::make_unique<Impl>()) {
  impl_->dir = make_temp_dir("qlxsyslog.");
  ::chmod(impl_->dir.c_str(), 0755);
  for (const char* sub : {"/log", "/devsave"}) {
    std::string p = impl_->dir + sub;
    if (::mkdir(p.c_str(), 0755) != 0) fail("mkdir " + p);
  }
  messages = impl_->dir + "/log/messages";
  write_file(messages, "", 0644);

  std::string path = impl_->dir + "/devlog";
  impl_->sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!impl_->sock.valid()) fail("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating zero has to fit as well, hence >=. A cut-off path would bind a different name
  // from the one /dev/log points to.
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("kit: socket path too long");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::bind(impl_->sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("bind " + path);
  ::chmod(path.c_str(), 0666);
  // Asks for room for bursts of messages while the thread is busy; the kernel may grant less, so
  // the result isn't checked.
  int size = 1 << 20;
  ::setsockopt(impl_->sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  impl_->thread = std::thread([this] { impl_->loop(); });
}

PrivateSyslog::~PrivateSyslog() {
  // This loop has no stop flag, so the waker is what ends it; the directory is removed only after
  // the thread has gone.
  impl_->waker.wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  remove_tree(impl_->dir);
}

std::vector<std::string> PrivateSyslog::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

bool PrivateSyslog::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->received.size() >= n; });
}

// Private propagation keeps the mounts from reaching the host. After -c the shell takes "qlxns" as
// $0 and the rest as "$@", so {"ls", "-l"} arrives as $1 and $2.
std::vector<std::string> PrivateSyslog::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> w{
      "/usr/bin/unshare",           "-m",   "--propagation", "private", "/bin/sh", "-c",
      namespace_script(impl_->dir), "qlxns"};
  w.insert(w.end(), argv.begin(), argv.end());
  return w;
}

// unshare, the shell and env each replace themselves by exec, so the exit code and signal in the
// result are those of the program.
RunResult PrivateSyslog::run(const std::vector<std::string>& argv, const RunOptions& opts) const {
  return kit::run(wrap(argv), opts);
}

// ---------------------------------------------------------------------------------------------
// SnmpAgent

namespace {

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kSnmpget = "/usr/bin/snmpget";

// The kernel picks the port, and the socket is closed on return, so another process may take it;
// the SnmpAgent constructor therefore retries.
int free_udp_port() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return ntohs(a.sin_port);
}

// The pass script: "-g OID" answers the fixture line of that OID, "-n OID" the first fixture
// OID after it in numeric component order, "-s" refuses; an unknown OID gives no output.
const char* kPassScript = R"(#!/bin/sh
exec /usr/bin/awk -v mode="$1" -v req="$2" '
function cmp(a, b,    x, y, n, m, i) {
  n = split(a, x, "."); m = split(b, y, ".")
  for (i = 2; i <= n && i <= m; i++) {
    if (x[i] + 0 < y[i] + 0) return -1
    if (x[i] + 0 > y[i] + 0) return 1
  }
  return (n < m) ? -1 : (n > m) ? 1 : 0
}
/^[ \t]*$/ || /^#/ { next }
{
  oid = $1; if (substr(oid, 1, 1) != ".") oid = "." oid
  type = $2
  val = $0; sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]?/, "", val)
  if (mode == "-g") {
    if (cmp(oid, req) == 0) { print oid; print type; print val; exit }
  } else if (mode == "-n") {
    if (cmp(oid, req) > 0 && (best == "" || cmp(oid, best) < 0)) { best = oid; btype = type; bval = val }
  }
}
END {
  if (mode == "-n" && best != "") { print best; print btype; print bval }
  if (mode == "-s") print "not-writable"
}' "$(dirname "$0")/fixture"
)";

}  // namespace

struct SnmpAgent::Impl {
  std::string dir;
  int port = 0;
  std::unique_ptr<Background> daemon;
};

bool SnmpAgent::available() { return ::access(kSnmpd, X_OK) == 0 && ::access(kSnmpget, X_OK) == 0; }

SnmpAgent::SnmpAgent(const std::string& fixture_table) : impl_(std::make_unique<Impl>()) {
  auto& d = impl_->dir;
  d = make_temp_dir("qlxsnmp.");
  ::chmod(d.c_str(), 0755);
  for (const char* sub : {"/state", "/client"}) {
    std::string p = d + sub;
    if (::mkdir(p.c_str(), 0755) != 0) fail("mkdir " + p);
  }
  // The pass script looks for "fixture" in its own directory, so the two files must stay side by
  // side.
  write_file(d + "/fixture", fixture_table, 0644);
  write_file(d + "/pass.sh", kPassScript, 0755);
  write_file(d + "/client/snmp.conf", "timeout 1\nretries 0\nmibs :\n", 0644);

  Env env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"SNMP_PERSISTENT_DIR", d + "/state"},
          {"SNMPCONFPATH", d + "/client"},
          {"MIBS", ""},
          {"MIBDIRS", d + "/state"}};
  RunOptions probe_opts;
  probe_opts.env = env;
  probe_opts.deadline = 5s;

  // A port picked as free may be taken by someone else before snmpd binds it: try a few.
  for (int attempt = 0; attempt < 5 && !impl_->daemon; ++attempt) {
    int port = free_udp_port();
    // Written anew for each attempt, as the port is part of it.
    write_file(d + "/snmpd.conf",
               "agentaddress udp:127.0.0.1:" + std::to_string(port) +
                   "\n"
                   "rocommunity public 127.0.0.1\n"
                   "dontLogTCPWrappersConnects yes\n"
                   "pass .1.3.6.1.4.1.99999 /bin/sh " +
                   d + "/pass.sh\n",
               0644);
    RunOptions o;
    o.env = env;
    // -f keeps snmpd in the foreground, so the process that Background watches and signals is the
    // daemon itself.
    auto bg = std::make_unique<Background>(
        std::vector<std::string>{kSnmpd, "-f", "-C", "-c", d + "/snmpd.conf", "-Lf",
                                 d + "/snmpd.log", "-p", d + "/snmpd.pid", "-M", d + "/state", "-m",
                                 ""},
        o);
    // Also true when snmpd has ended, for example because the port was taken, to avoid waiting out
    // the 15 s. That is why running() is checked again before the agent is accepted.
    bool up = eventually(
        [&] {
          if (!bg->running()) return true;
          auto r = kit::run({kSnmpget, "-v2c", "-c", "public", "-t", "0.3", "-r", "0", "-On",
                             "127.0.0.1:" + std::to_string(port), ".1.3.6.1.2.1.1.3.0"},
                            probe_opts);
          return r.exit_code == 0;
        },
        15s);
    if (up && bg->running()) {
      impl_->port = port;
      // An attempt that isn't kept is killed when `bg` goes out of scope, before the next one
      // starts.
      impl_->daemon = std::move(bg);
    }
  }
  if (!impl_->daemon)
    throw std::runtime_error("kit: snmpd did not come up; its log: " + read_file(d + "/snmpd.log"));
}

SnmpAgent::~SnmpAgent() {
  if (impl_->daemon) {
    impl_->daemon->kill(SIGTERM);
    // snmpd gets three seconds to shut down before its group is killed. It must be gone before its
    // directory is removed, since its state and log are there.
    if (!impl_->daemon->wait(3s)) impl_->daemon->kill_group(SIGKILL);
    impl_->daemon.reset();
  }
  remove_tree(impl_->dir);
}

int SnmpAgent::port() const { return impl_->port; }

std::string SnmpAgent::peer() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string SnmpAgent::community() const { return "public"; }

std::string SnmpAgent::client_conf_dir() const { return impl_->dir + "/client"; }

// Changes the environment of the whole test process and doesn't restore it when the agent goes.
// Call it before the SNMP library reads its configuration and before other threads use the
// environment.
void SnmpAgent::configure_this_process() const {
  ::setenv("SNMPCONFPATH", client_conf_dir().c_str(), 1);
  ::setenv("SNMP_PERSISTENT_DIR", client_conf_dir().c_str(), 1);
}

}  // namespace kit
