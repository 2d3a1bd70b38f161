// Programs run from the tests: one engine (a thread per program that feeds its input,
// collects its output and reaps it) for run() and Background; eventually().
#include "tests/kit/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/subprocess.h"
#include "common/sys.h"
#include "tests/kit/detail.h"

namespace kit {

using Clock = std::chrono::steady_clock;
using detail::fail;
using detail::ignore_sigpipe;

struct Background::Impl {
  // The program; once the thread runs, touched only under mu (the thread reaps it, the test's
  // thread signals it).
  qlx::proc::Child child;
  pid_t pid = -1;
  qlx::sys::UniqueFd in, out, err;  // our ends of its standard streams
  std::string input;
  size_t input_done = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out_text, err_text;
  bool exited = false;  // reaped and output drained
  int status = 0;

  void start(const std::vector<std::string>& argv, const RunOptions& opts);
  void loop();
  void pass_input();
  // Reads what `which` holds now into `text`; closes it at its end.
  void drain(qlx::sys::UniqueFd& which, std::string& text, std::vector<char>& buf);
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
  // To the program and its whole group (under mu). Once the program is reaped its pid still
  // names its group while anything of the group is left (the kernel hands the number out
  // again only after that), so what it left behind gets the signal too.
  void kill_group(int sig) {
    if (pid <= 0) return;
    if (child.reaped()) {
      ::kill(-pid, sig);
      return;
    }
    child.signal_group(sig);
    child.signal(sig);  // also when it has moved to another group
  }
};

void Background::Impl::start(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("kit::run: empty argv");
  ignore_sigpipe();
  auto pin = qlx::sys::make_pipe(), pout = qlx::sys::make_pipe(), perr = qlx::sys::make_pipe();
  for (const auto* p : {&pin, &pout, &perr}) {
    if (!*p) {
      errno = p->error().code;
      fail("pipe2");
    }
  }
  qlx::proc::Spec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.env.emplace();
  for (const auto& [k, v] : opts.env) spec.env->push_back(k + "=" + v);
  spec.in = qlx::proc::Stdio::from(pin->first.get());
  spec.out = qlx::proc::Stdio::from(pout->second.get());
  spec.err = qlx::proc::Stdio::from(perr->second.get());
  spec.group = qlx::proc::Group::NewGroup;
  spec.cwd = opts.cwd;
  auto started = qlx::proc::spawn(spec);
  if (!started) {
    // As from a shell: a program that cannot be executed ends with exit code 127.
    err_text = "kit: cannot execute " + argv[0] + ": " + std::strerror(started.error().code) + "\n";
    status = 127 << 8;
    exited = true;
    return;
  }
  child = std::move(*started);
  pid = child.pid();
  in = std::move(pin->second);
  out = std::move(pout->first);
  err = std::move(perr->first);
  for (int fd : {in.get(), out.get(), err.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  input = opts.input;
  if (input.empty()) in.reset();
  thread = std::thread([this] { loop(); });
}

void Background::Impl::pass_input() {
  const ssize_t n = ::write(in.get(), input.data() + input_done, input.size() - input_done);
  if (n > 0) input_done += static_cast<size_t>(n);
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done >= input.size()) in.reset();
}

void Background::Impl::drain(qlx::sys::UniqueFd& which, std::string& text, std::vector<char>& buf) {
  for (;;) {
    auto n = qlx::sys::read_some(which.get(), buf.data(), buf.size());
    if (n && *n > 0) {
      std::lock_guard lk(mu);
      text.append(buf.data(), *n);
      continue;
    }
    if (!n && n.error().code == EAGAIN) return;  // all there is for now
    which.reset();                               // its end (or an error)
    return;
  }
}

void Background::Impl::loop() {
  std::vector<char> buf(65536);
  // Readable when the program has ended; without it the end is looked for every 10 ms.
  int exit_fd = child.exit_fd();
  bool reaped = false;
  Clock::time_point reaped_at{};
  for (;;) {
    if (!reaped) {
      std::lock_guard lk(mu);
      if (child.try_wait()) {
        reaped = true;
        reaped_at = Clock::now();
        exit_fd = -1;  // closed with the reap
      }
    }
    // The output is complete at end-of-file; a grandchild that keeps the pipes open
    // gets one second after the program's end.
    if (reaped && ((!out.valid() && !err.valid()) || Clock::now() - reaped_at > 1s)) break;
    std::vector<pollfd> pf{{exit_fd, POLLIN, 0},
                           {out.get(), POLLIN, 0},
                           {err.get(), POLLIN, 0},
                           {in.get(), POLLOUT, 0}};
    const auto slice = reaped ? 20ms : exit_fd >= 0 ? 1000ms : 10ms;
    if (!qlx::sys::wait_any(pf, Clock::now() + slice)) {
      // Cannot happen with descriptors of our own; then only the program's end is waited for.
      in.reset();
      out.reset();
      err.reset();
      exit_fd = -1;
      continue;
    }
    if (pf[3].revents) pass_input();
    if (pf[1].revents) drain(out, out_text, buf);
    if (pf[2].revents) drain(err, err_text, buf);
  }
  in.reset();
  std::lock_guard lk(mu);
  status = child.status().value_or(-1);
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
  std::lock_guard lk(impl_->mu);
  impl_->kill_group(SIGKILL);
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
  impl_->child.signal(sig);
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
    qlx::sys::sleep_for(20ms);
  }
}

}  // namespace kit
