// Programs run from the tests: one engine (a thread per program that feeds its input,
// collects its output and reaps it) for run() and Background; eventually().
#include "tests/kit/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/sys.h"
#include "tests/kit/detail.h"

namespace kit {

using Clock = std::chrono::steady_clock;
using detail::fail;
using detail::ignore_sigpipe;

struct Background::Impl {
  pid_t pid = -1;
  qlx::sys::UniqueFd in, out, err;
  qlx::sys::UniqueFd pidfd;  // readable when the program ends; without it the end is polled for
  std::string input;
  size_t input_done = 0;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out_text, err_text;
  bool exited = false;  // reaped and output drained
  int status = 0;

  void start(const std::vector<std::string>& argv, const RunOptions& opts);
  void loop();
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
  void kill_group(int sig) const {
    if (pid > 0) {
      ::kill(-pid, sig);
      ::kill(pid, sig);
    }
  }
};

void Background::Impl::start(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("kit::run: empty argv");
  ignore_sigpipe();
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envs;
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string exec_error = "kit: cannot execute " + argv[0] + "\n";

  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 ||
      ::pipe2(perr, O_CLOEXEC) != 0)
    fail("pipe2");
  pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    ::close_range(3, ~0U, 0);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    [[maybe_unused]] auto n = ::write(2, exec_error.data(), exec_error.size());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // no race with a kill of the group right after the start
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in.reset(pin[1]);
  out.reset(pout[0]);
  err.reset(perr[0]);
  for (int fd : {in.get(), out.get(), err.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  input = opts.input;
  if (input.empty()) in.reset();
  thread = std::thread([this] { loop(); });
}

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
    pf.push_back({pidfd.get(), POLLIN, 0});  // ignored by poll when -1
    if (out.valid()) pf.push_back({out.get(), POLLIN, 0});
    if (err.valid()) pf.push_back({err.get(), POLLIN, 0});
    if (in.valid()) pf.push_back({in.get(), POLLOUT, 0});
    int r = ::poll(pf.data(), pf.size(), reaped ? 20 : pidfd.valid() ? 1000 : 10);
    if (r < 0 && errno != EINTR) break;
    if (reaped) pidfd.reset();
    for (size_t i = 1; i < pf.size(); ++i) {
      if (!pf[i].revents) continue;
      int fd = pf[i].fd;
      if (in.valid() && fd == in.get()) {
        ssize_t n = ::write(fd, input.data() + input_done, input.size() - input_done);
        if (n > 0) input_done += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done >= input.size()) in.reset();
        continue;
      }
      qlx::sys::UniqueFd& which = (out.valid() && fd == out.get()) ? out : err;
      std::string& text = (&which == &out) ? out_text : err_text;
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          std::lock_guard lk(mu);
          text.append(buf.data(), static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) which.reset();
        break;
      }
    }
  }
  if (!reaped) {
    ::waitpid(pid, &st, 0);
  }
  in.reset();
  std::lock_guard lk(mu);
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

std::optional<RunResult> Background::wait(std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, deadline, [&] { return impl_->exited; })) return std::nullopt;
  return impl_->result();
}

void Background::kill(int sig) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->exited) ::kill(impl_->pid, sig);
}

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
  bg.kill_group(SIGKILL);
  auto r = bg.wait(std::chrono::hours(1));
  RunResult res = r ? *r : RunResult{};
  res.timed_out = true;
  res.exit_code = -1;
  return res;
}

void Background::kill_group(int sig) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->exited) impl_->kill_group(sig);
}

// ---------------------------------------------------------------------------------------------
// Waiting

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace kit
