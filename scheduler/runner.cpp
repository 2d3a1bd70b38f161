// The module runner: resolves a command through the module list and runs its entry program,
// one module at a time for the whole daemon.
//
// Between fork and exec only async-signal-safe calls are made: the argument vector, the
// environment and the messages the child may print are all prepared before the fork.
// The time limit is a monotonic deadline waited for with poll(); at the limit the module's
// whole process group is killed.
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "hmi.h"
#include "hmi_proto.h"
#include "modules.h"

extern char** environ;

namespace qlxd {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex com_lock;    // one module run at a time
std::mutex queue_lock;  // guards cmdq

struct QueueSlot {
  bool used = false;
  std::string command;
};
std::array<QueueSlot, kQueueSlots + 1> cmdq;  // slots 1..30

// Where a run's output goes.
struct Sink {
  Connection* conn = nullptr;  // operator run: to the socket, LF -> CR LF
  std::string* buf = nullptr;  // buffered run: at most size - 1 bytes
  size_t size = 0;
};

// Everything the child needs, prepared before the fork.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env_own;  // the variables added for this run
  std::vector<char*> envp;
  std::string exec_fail_msg;   // up to "errno="
  std::string setsid_fail_msg; // up to "errno="
};

// Async-signal-safe: writes "<prefix><errno>)\n" to fd 1.
void child_report(const std::string& prefix, int err) {
  char num[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(err);
  char rev[16];
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
  num[n++] = ')';
  num[n++] = '\n';
  ssize_t r = write(1, prefix.data(), prefix.size());
  r = write(1, num, static_cast<size_t>(n));
  (void)r;
}

void prepare_env(Prepared& p, const std::vector<std::string>& add) {
  p.env_own = add;
  auto overridden = [&](const char* e) {
    for (const std::string& a : add) {
      size_t eq = a.find('=');
      if (std::strncmp(e, a.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) p.envp.push_back(*e);
  for (std::string& a : p.env_own) p.envp.push_back(a.data());
  p.envp.push_back(nullptr);
}

// Waits for the child until the deadline. Returns 1 when it was reaped (status stored),
// 0 at the deadline, -1 when waiting failed.
int wait_child_until(pid_t pid, int* status, Clock::time_point deadline) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) close(pidfd);
      return 1;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) close(pidfd);
      return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) close(pidfd);
      return 0;
    }
    if (pidfd >= 0) {
      pollfd pf{pidfd, POLLIN, 0};
      poll(&pf, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

// The runner holds com_lock: a client that does not read must not hold up every other run.
void send_terminating(Connection* c, const std::string& line) {
  send_all(c->fd, line, Clock::now() + std::chrono::seconds(10));
}

// Starts the prepared module and waits for it (start_command). Returns the wait status or -1.
int start_command(Prepared& p, int timeout, const Sink& sink) {
  Daemon& d = state();
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) < 0) {
    trprintf("Error:command:pipe fail(errno=%d)\n", errno);
    if (sink.conn) send_terminating(sink.conn, "__over__ 1 0\r\n");
    return -1;
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) {
    trprintf("Error:command:fail to open /dev/null.(errno=%d)\n", errno);
    close(pfd[0]);
    close(pfd[1]);
    if (sink.conn) send_terminating(sink.conn, "__over__ 1 0\r\n");
    return -1;
  }
  const mode_t child_umask = d.module_umask;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);

  pid_t pid = fork();
  if (pid < 0) {
    trprintf("Error:command:fork fails (errno=%d)\n", errno);
    close(pfd[0]);
    close(pfd[1]);
    close(devnull);
    if (sink.conn) send_terminating(sink.conn, "__over__ 1 0\r\n");
    return -1;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    int w = fcntl(pfd[1], F_DUPFD, 3);
    int n = fcntl(devnull, F_DUPFD, 3);
    if (w < 0 || n < 0) _exit(1);
    close(0);
    dup2(w, 1);
    dup2(n, 2);
    if (close_range(3, ~0U, 0) < 0) {
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    if (setsid() < 0) child_report(p.setsid_fail_msg, errno);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(child_umask);
    execve(p.path.c_str(), p.argv.data(), p.envp.data());
    child_report(p.exec_fail_msg, errno);
    _exit(1);
  }

  close(pfd[1]);
  const int rfd = pfd[0];
  bool timed_out = false, write_err = false, any_output = false, last_lf = false;
  bool send_missed = false;  // the client stopped reading: where its last line stands is unknown
  std::string chunk(kOutputChunk, '\0');
  std::string converted;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pf{rfd, POLLIN, 0};
    int pr = poll(&pf, 1, static_cast<int>(std::min<long long>(left.count(), 3600000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;  // the deadline is checked at the top
    ssize_t r = read(rfd, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (r == 0) break;  // end of file
    std::string_view got(chunk.data(), static_cast<size_t>(r));
    if (sink.conn) {
      any_output = true;
      last_lf = got.back() == '\n';
      converted.clear();
      proto::append_crlf(converted, got);
      bool missed = false;
      if (!send_all(sink.conn->fd, converted, deadline, &missed)) {
        if (missed) {
          timed_out = true;
          send_missed = true;
        } else {
          write_err = true;
          trprintf("Error:write to socket failed.(errno=%d)\n", errno);
        }
        break;
      }
    } else if (sink.buf && sink.size > 0) {
      size_t room = sink.size - 1 > sink.buf->size() ? sink.size - 1 - sink.buf->size() : 0;
      sink.buf->append(got.substr(0, std::min(room, got.size())));
    }
  }
  // The terminating line must start a line of its own, also after a time-out that cut the
  // output in the middle of a line.
  bool line_open = sink.conn && any_output && !write_err && (!last_lf || send_missed);
  if (line_open && !timed_out) {
    write_err = !send_all(sink.conn->fd, "\r\n", deadline);
    line_open = false;
  }

  int status = 0;
  int reaped = 0;
  // The output has ended; the module still has until its limit to end itself.
  if (!timed_out && !write_err) {
    reaped = wait_child_until(pid, &status, deadline);
    if (reaped == 0) timed_out = true;
  }
  if (timed_out || write_err) {
    trprintf("Error:command:timeout or error:path=%s timeout=%d pid=%d hmi_err=%d\n",
             p.path.c_str(), timeout, static_cast<int>(pid), write_err ? 1 : 0);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it could not make its own group
  }
  while (reaped == 0) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (reaped < 0) status = -1;
  trprintf("command:wait pid=%d status=%08x\n", static_cast<int>(pid), status);
  close(rfd);
  close(devnull);

  if (sink.conn && !write_err) {
    if (timed_out)
      send_terminating(sink.conn, line_open ? "\r\n__timeout__\r\n" : "__timeout__\r\n");
    else
      send_terminating(sink.conn, qlx::format("__over__ %d %d\r\n", (status >> 8) & 0xff,
                                              status & 0xff));
  }
  return status;
}

// Resolves and runs a command (do_command2); com_lock is held by the caller.
int run_locked(Connection* conn, const std::string& command, RunSide side, const Sink& sink) {
  Daemon& d = state();
  std::string cmd = command.substr(0, kCommandMax);
  Prepared p;
  p.args = proto::split_fields(cmd, proto::kMaxFields);
  const std::string& name = p.args[0];

  auto entry = modules().get_entrypath(name);
  if (!entry) {
    trprintf("Error:command:unsupported command \"%s\"\n", cmd.c_str());
    if (conn) send_terminating(conn, "__unsupported__\r\n");
    return -1;
  }
  p.path = d.bin + "/" + *entry;
  if (modules().is_modulebusy(name)) {
    trprintf("Error:command:module is busy \"%s\"\n", cmd.c_str());
    if (conn) send_terminating(conn, "__busy__\r\n");
    return -1;
  }
  int timeout = modules().get_timeout(name);

  std::vector<std::string> add;
  std::string svtype;
  if (conn) {
    add.push_back("REMOTEHOST=" + conn->peer_text);
    if (conn->mb) svtype = "QLX_SVTYPE=MB";
  } else if (side == RunSide::MB) {
    svtype = "QLX_SVTYPE=MB";
  } else if (side == RunSide::All) {
    svtype = "QLX_SVTYPE=ALL";
  }
  if (!svtype.empty()) add.push_back(svtype);
  if (d.memwatch) {
    add.push_back("LD_PRELOAD=watchmalloc.so.1");
    add.push_back("MALLOC_DEBUG=WATCH,RW");
  }
  for (std::string& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  prepare_env(p, add);
  p.exec_fail_msg = "Error:command:exec fails (path=" + p.path + " argv0=" + name + " errno=";
  p.setsid_fail_msg = "Warning:command:setsid fails (errno=";

  trprintf("command:\"%s\" %s\n", cmd.c_str(), svtype.c_str());
  int status = start_command(p, timeout, sink);
  trprintf("command:\"%s\" end. status=%x\n", cmd.c_str(), status);
  return status;
}

RunSide own_side() { return state().blade ? RunSide::All : RunSide::None; }

bool queue_nonempty() {
  std::lock_guard<std::mutex> g(queue_lock);
  for (int n = 1; n <= kQueueSlots; ++n)
    if (cmdq[n].used) return true;
  return false;
}

// Runs the queued timer commands in slot order; com_lock is held.
void run_queued_locked() {
  for (int n = 1; n <= kQueueSlots; ++n) {
    std::string cmd;
    {
      std::lock_guard<std::mutex> g(queue_lock);
      if (!cmdq[n].used) continue;
      cmd = cmdq[n].command;
    }
    run_locked(nullptr, cmd, own_side(), Sink{});
    std::lock_guard<std::mutex> g(queue_lock);
    cmdq[n].used = false;
    cmdq[n].command.clear();
  }
}

// Runs what was queued, then gives up com_lock. A command queued while we held the lock
// and found it taken is run here, so it never waits for an unrelated later run.
void release_runner() {
  for (;;) {
    run_queued_locked();
    com_lock.unlock();
    if (!queue_nonempty()) return;
    if (!com_lock.try_lock()) return;  // its holder runs the queue when it is done
  }
}

}  // namespace

std::vector<std::pair<int, std::string>> queued_commands() {
  std::lock_guard<std::mutex> g(queue_lock);
  std::vector<std::pair<int, std::string>> v;
  for (int n = 1; n <= kQueueSlots; ++n)
    if (cmdq[n].used) v.emplace_back(n, cmdq[n].command);
  return v;
}

int do_command(Connection* conn, const std::string& command, int jobno) {
  if (conn) {
    com_lock.lock();
    Sink s;
    s.conn = conn;
    int st = run_locked(conn, command, RunSide::None, s);
    release_runner();
    return st;
  }
  if (jobno >= 1 && jobno <= kQueueSlots) {
    if (com_lock.try_lock()) {
      int st = run_locked(nullptr, command, own_side(), Sink{});
      release_runner();
      return st;
    }
    {
      std::lock_guard<std::mutex> g(queue_lock);
      if (!cmdq[jobno].used) {
        cmdq[jobno].used = true;
        cmdq[jobno].command = command.substr(0, kQueuedCommandMax);
        trprintf("command:no.%d is queue-ed.\n", jobno);
      }
    }
    // The run that blocked us may have ended before the command was queued.
    if (com_lock.try_lock()) release_runner();
    return -1;
  }
  com_lock.lock();
  int st = run_locked(nullptr, command, own_side(), Sink{});
  release_runner();
  return st;
}

int do_command_with_buffer(const std::string& command, std::string* out, size_t size,
                           RunSide side) {
  com_lock.lock();
  Sink s;
  s.buf = out;
  s.size = out ? size : 0;
  int st = run_locked(nullptr, command, side, s);
  release_runner();
  return st;
}

}  // namespace qlxd
