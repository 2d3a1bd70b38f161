// The module runner: resolves a command through the module list and runs its entry program,
// one module at a time for the whole daemon.
//
// The module is started through common/subprocess (everything prepared before the child
// exists); the time limit is a monotonic deadline waited for with sys::wait_any; at the limit the
// module's whole session is killed.
#include "scheduler/runner.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include "common/hmi_tokens.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "scheduler/hmi.h"
#include "scheduler/hmi_proto.h"
#include "scheduler/modules.h"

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

// Everything the module run needs, prepared before the child is started.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment of the module
  std::string exec_fail_msg;     // up to "errno="
};

// This process's environment with the variables of `add` put in place of ours.
std::vector<std::string> module_env(const std::vector<std::string>& add) {
  std::vector<std::string> env;
  auto overridden = [&](const char* e) {
    for (const std::string& a : add) {
      size_t eq = a.find('=');
      if (std::strncmp(e, a.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// The runner holds com_lock: a client that does not read must not hold up every other run.
// No write to an operator holds the runner longer than this: a client that takes no
// output for so long loses its connection (the module goes on, its output is drained).
constexpr auto kSendStall = std::chrono::seconds(5);

// Drops an operator's connection that stopped reading: the socket is shut down, so that
// its thread ends at its next read, and nothing more is sent to it.
void drop_stalled(Connection* c) {
  trprintf("Warning:comm:hmi(%s) takes no output, the connection is dropped.\n",
           c->peer_text.c_str());
  shutdown(c->fd, SHUT_RDWR);
}

void send_terminating(Connection* c, std::string_view line) {
  bool missed = false;
  if (!send_all(c->fd, line, Clock::now() + kSendStall, &missed) && missed) drop_stalled(c);
}

// Delivers a run's output to its sink: the operator's socket (LF -> CR LF) or the buffer.
class OutputSink {
 public:
  OutputSink(const Sink& sink, Clock::time_point deadline) : sink_(sink), deadline_(deadline) {}

  // False when the run must end: the socket failed (write_err) or the client stopped
  // reading until the deadline (send_missed, a time-out).
  bool deliver(std::string_view got) {
    if (sink_.conn) {
      any_output = true;
      last_lf = got.back() == '\n';
      converted_.clear();
      proto::append_crlf(converted_, got);
      if (dropped) return true;  // drained, not sent
      bool missed = false;
      const Clock::time_point stall = Clock::now() + kSendStall;
      const bool stall_first = stall < deadline_;
      if (!send_all(sink_.conn->fd, converted_, stall_first ? stall : deadline_, &missed)) {
        if (missed && stall_first) {
          drop_stalled(sink_.conn);
          dropped = true;
          return true;
        }
        if (missed) {
          send_missed = true;
        } else {
          write_err = true;
          trprintf("Error:write to socket failed.(errno=%d)\n", errno);
        }
        return false;
      }
    } else if (sink_.buf && sink_.size > 0) {
      size_t room = sink_.size - 1 > sink_.buf->size() ? sink_.size - 1 - sink_.buf->size() : 0;
      sink_.buf->append(got.substr(0, std::min(room, got.size())));
    }
    return true;
  }

  bool any_output = false, last_lf = false, write_err = false;
  bool send_missed = false;  // the client stopped reading: where its last line stands is unknown
  bool dropped = false;      // the client took no output for kSendStall: its connection is gone

 private:
  const Sink& sink_;
  Clock::time_point deadline_;
  std::string converted_;
};

// Copies the module's output to the sink until its end, the deadline or a failed send.
// False when the run timed out (the deadline, or a client that stopped reading).
// `held` is our own copy of the pipe's write end, when the module's end can be watched on
// `exit_fd`: it keeps the pipe from reporting its end until the module has ended, so that
// a run wakes once when the module ends instead of once at the end of its output and again
// at its exit. Once the module has ended the copy is closed, and the output is read to its
// end as before (a process the module left behind may still hold the pipe).
bool pump_output(int rfd, OutputSink& out, Clock::time_point deadline, int exit_fd,
                 qlx::sys::UniqueFd& held) {
  std::array<char, kOutputChunk> chunk;  // (not cleared: only what read() filled is used)
  for (;;) {
    // (checked before each wait: a module whose output never pauses still meets its limit)
    if (Clock::now() >= deadline) return false;
    // The module's end is watched only while `held` keeps the pipe open (a negative
    // descriptor is left out of the wait).
    std::array<pollfd, 2> pf = {pollfd{rfd, POLLIN, 0}, pollfd{held ? exit_fd : -1, POLLIN, 0}};
    auto w = qlx::sys::wait_any(pf, deadline);
    if (!w) return true;  // a failed wait ends the output
    if (*w != qlx::sys::Wait::Ready) return false;
    if (pf[1].fd >= 0 && pf[1].revents != 0) held.reset();  // the module has ended
    if (pf[0].revents == 0) continue;
    auto r = qlx::sys::read_some(rfd, chunk.data(), chunk.size());
    if (!r) {
      if (r.error().code == EAGAIN) continue;
      return true;
    }
    if (*r == 0) return true;  // end of file
    if (!out.deliver(std::string_view(chunk.data(), *r))) return !out.send_missed;
  }
}

// Starts the prepared module and waits for it (start_command). Returns the wait status or -1.
// The module runs in a session of its own with its output into a pipe, its standard error
// on /dev/null, no standard input and the umask qlxd was started with.
int start_command(Prepared& p, int timeout, const Sink& sink) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  auto pipe = qlx::sys::make_pipe();
  if (!pipe) {
    trprintf("Error:command:pipe fail(errno=%d)\n", pipe.error().code);
    if (sink.conn) send_terminating(sink.conn, qlx::hmi::kOverFailure);
    return -1;
  }
  auto& [rfd, wfd] = *pipe;
  qlx::proc::Spec spec;
  spec.path = p.path;
  spec.argv = p.args;
  spec.env = p.env;
  spec.in = qlx::proc::Stdio::close();
  spec.out = qlx::proc::Stdio::from(wfd.get());
  spec.err = qlx::proc::Stdio::null();
  spec.group = qlx::proc::Group::NewSession;
  auto started = qlx::proc::spawn(spec);
  qlx::sys::UniqueFd held;  // see pump_output
  if (started && started->exit_fd() >= 0)
    held = std::move(wfd);
  else
    wfd.reset();

  OutputSink out(sink, deadline);
  bool timed_out = false;
  int status = 0;
  // The terminating line must start a line of its own, also after a time-out that cut the
  // output in the middle of a line.
  auto open_line = [&] {
    return sink.conn && out.any_output && !out.write_err && (!out.last_lf || out.send_missed);
  };
  bool line_open = false;  // still open when the terminating line is sent
  auto end_open_line = [&] {
    if (open_line() && !out.dropped)
      out.write_err =
          !send_all(sink.conn->fd, "\r\n", std::min(deadline, Clock::now() + kSendStall));
  };
  if (!started) {
    const int e = started.error().code;
    if (e == EAGAIN || e == ENOMEM) {  // no process could be made
      trprintf("Error:command:fork fails (errno=%d)\n", e);
      if (sink.conn) send_terminating(sink.conn, qlx::hmi::kOverFailure);
      return -1;
    }
    // The program cannot be executed: the run reports it as its output and ends with 1,
    // as a module that failed at once would.
    out.deliver(p.exec_fail_msg + std::to_string(e) + ")\n");
    end_open_line();
    status = 1 << 8;
  } else {
    qlx::proc::Child& child = *started;
    timed_out = !pump_output(rfd.get(), out, deadline, child.exit_fd(), held);
    held.reset();
    if (timed_out)
      line_open = open_line();
    else
      end_open_line();
    // The output has ended; the module still has until its limit to end itself.
    if (!timed_out && !out.write_err && !child.wait_until(deadline)) timed_out = true;
    if (timed_out || out.write_err) {
      trprintf("Error:command:timeout or error:path=%s timeout=%d pid=%d hmi_err=%d\n",
               p.path.c_str(), timeout, static_cast<int>(child.pid()), out.write_err ? 1 : 0);
      child.signal_group(SIGKILL);
    }
    status = child.wait();
    trprintf("command:wait pid=%d status=%08x\n", static_cast<int>(child.pid()), status);
  }

  if (sink.conn && !out.write_err && !out.dropped) {
    if (timed_out) {
      send_terminating(sink.conn, line_open ? "\r\n" + std::string(qlx::hmi::kTimeout)
                                            : std::string(qlx::hmi::kTimeout));
    } else {
      send_terminating(sink.conn, qlx::hmi::over_line(status));
    }
  }
  return status;
}

// Resolves and runs a command (do_command2); com_lock is held by the caller.
int run_locked(Connection* conn, const std::string& command, Side side, const Sink& sink) {
  Daemon& d = state();
  std::string cmd = command.substr(0, kCommandMax);
  Prepared p;
  p.args = proto::split_fields(cmd, proto::kMaxFields);
  const std::string& name = p.args[0];

  auto entry = modules().get_entrypath(name);
  if (!entry) {
    trprintf("Error:command:unsupported command \"%s\"\n", cmd.c_str());
    if (conn) send_terminating(conn, qlx::hmi::kUnsupported);
    return -1;
  }
  p.path = d.bin + "/" + *entry;
  if (modules().is_modulebusy(name)) {
    trprintf("Error:command:module is busy \"%s\"\n", cmd.c_str());
    if (conn) send_terminating(conn, qlx::hmi::kBusy);
    return -1;
  }
  int timeout = modules().get_timeout(name);

  std::vector<std::string> add;
  std::string svtype;
  if (conn) {
    add.push_back("REMOTEHOST=" + conn->peer_text);
    if (conn->side == Side::MB) svtype = "QLX_SVTYPE=MB";
  } else if (side == Side::MB) {
    svtype = "QLX_SVTYPE=MB";
  } else if (side == Side::All) {
    svtype = "QLX_SVTYPE=ALL";
  }
  if (!svtype.empty()) add.push_back(svtype);
  if (d.memwatch) {
    add.push_back("LD_PRELOAD=watchmalloc.so.1");
    add.push_back("MALLOC_DEBUG=WATCH,RW");
  }
  p.env = module_env(add);
  p.exec_fail_msg = "Error:command:exec fails (path=" + p.path + " argv0=" + name + " errno=";

  trprintf("command:\"%s\" %s\n", cmd.c_str(), svtype.c_str());
  int status = start_command(p, timeout, sink);
  trprintf("command:\"%s\" end. status=%x\n", cmd.c_str(), status);
  return status;
}

Side own_side() { return state().blade ? Side::All : Side::SB; }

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
  IntakePause pause;
  if (conn) {
    com_lock.lock();
    Sink s;
    s.conn = conn;
    int st = run_locked(conn, command, Side::SB, s);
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

int do_command_with_buffer(const std::string& command, std::string* out, size_t size, Side side) {
  IntakePause pause;
  com_lock.lock();
  Sink s;
  s.buf = out;
  s.size = out ? size : 0;
  int st = run_locked(nullptr, command, side, s);
  release_runner();
  return st;
}

}  // namespace qlxd
