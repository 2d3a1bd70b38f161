// Child processes: spawn (exec failures, descriptors, signal state, groups), waits with a
// deadline and a stop flag, stop by group, run_capture.
#include "common/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/proc_identity.h"
#include "tests/kit/kit.h"

namespace qlx::proc {
namespace {

using namespace std::chrono_literals;

// Reads the child's output to its end.
std::string read_all(sys::UniqueFd& fd) {
  auto r = sys::read_fd(fd.get());
  return r ? *r : "<read error: " + r.error().message() + ">";
}

// Spawns /bin/sh -c script with standard output into a pipe; returns child and read end.
std::pair<Child, sys::UniqueFd> sh_out(const std::string& script, Spec spec = {}) {
  auto p = sys::make_pipe();
  EXPECT_TRUE(p.ok());
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.out = Stdio::from(p->second.get());
  auto c = spawn(spec);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p->second.reset();
  return {std::move(*c), std::move(p->first)};
}

bool no_children_left() {
  int st = 0;
  return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

// Whether every member of the group has ended (killed members may linger as zombies of
// init for a moment; they hold no pipe and count as gone).
bool group_gone(pid_t group) {
  return kit::eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = all.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(all.substr(close + 2));
      char state;
      pid_t ppid, pgrp;
      rest >> state >> ppid >> pgrp;
      if (pgrp == group && state != 'Z') return false;
    }
    return true;
  });
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
std::pair<pid_t, pid_t> group_and_session(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  char state;
  pid_t ppid, pgrp, sid;
  rest >> state >> ppid >> pgrp >> sid;
  return {pgrp, sid};
}

TEST(Spawn, ExecFailureIsAnErrorAndLeavesNoChild) {
  auto c = spawn({.path = "/nonexistent/program"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, ENOENT);
  EXPECT_NE(c.error().message().find("/nonexistent/program"), std::string::npos);
  EXPECT_TRUE(no_children_left());

  // A file that is not executable.
  char plain[] = "/tmp/qlx_noexec_XXXXXX";
  int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto d = spawn({.path = plain});
  ::unlink(plain);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, EACCES);
  EXPECT_TRUE(no_children_left());

  // A working directory that does not exist is a failure before exec.
  auto e = spawn({.path = "/bin/true", .cwd = "/nonexistent/dir"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, ENOENT);
  EXPECT_TRUE(no_children_left());

  // So is a descriptor that is not open.
  auto f = spawn({.path = "/bin/true", .extra_fds = {{987, 5}}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().code, EBADF);
  EXPECT_TRUE(no_children_left());
}

TEST(Spawn, ArgvIsPassedWithoutAShell) {
  auto p = sys::make_pipe();
  ASSERT_TRUE(p.ok());
  auto child = spawn({.path = "/bin/echo",
                      .argv = {"echo", "a b", "$HOME", ";", "*"},
                      .out = Stdio::from(p->second.get())});
  ASSERT_TRUE(child.ok());
  p->second.reset();
  EXPECT_EQ(read_all(p->first), "a b $HOME ; *\n");
  EXPECT_TRUE(sys::exited_with(child->wait(), 0));
}

TEST(Spawn, StdioRedirection) {
  auto out = sys::make_pipe();
  auto err = sys::make_pipe();
  auto extra = sys::make_pipe();
  ASSERT_TRUE(out && err && extra);
  auto c = spawn({.path = "/bin/sh",
                  .argv = {"sh", "-c", "cat; echo to-out; echo to-err >&2; echo to-five >&5"},
                  .in = Stdio::null(),
                  .out = Stdio::from(out->second.get()),
                  .err = Stdio::from(err->second.get()),
                  .extra_fds = {{extra->second.get(), 5}}});
  ASSERT_TRUE(c.ok()) << c.error().message();
  out->second.reset();
  err->second.reset();
  extra->second.reset();
  EXPECT_EQ(read_all(out->first), "to-out\n");
  EXPECT_EQ(read_all(err->first), "to-err\n");
  EXPECT_EQ(read_all(extra->first), "to-five\n");
  EXPECT_TRUE(sys::exited_with(c->wait(), 0));
}

TEST(Spawn, TheChildGetsNoOtherDescriptor) {
  // One inherited without close-on-exec (as from whoever started us), one of ours.
  int inherited = ::dup(0);
  ASSERT_GE(inherited, 0);
  auto p = sys::make_pipe();
  ASSERT_TRUE(p.ok());
  auto c = spawn({.path = "/bin/sleep",
                  .argv = {"sleep", "30"},
                  .out = Stdio::from(p->second.get()),
                  .extra_fds = {{p->second.get(), 5}}});
  ::close(inherited);
  ASSERT_TRUE(c.ok()) << c.error().message();
  c->kill_on_drop(true);
  // Once sleep has settled in its sleep (its loader opens and closes files of its own while
  // it starts), it holds exactly these; a leaked descriptor would stay.
  auto asleep = [&] {
    std::ifstream in("/proc/" + std::to_string(c->pid()) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
  };
  ASSERT_TRUE(kit::eventually(asleep, 30s));
  EXPECT_EQ(kit::descriptors(c->pid()), (std::vector<int>{0, 1, 2, 5}));
}

TEST(Spawn, ClosedStdioAndSwappedDescriptors) {
  auto out = sys::make_pipe();
  auto err = sys::make_pipe();
  ASSERT_TRUE(out && err);
  // The child's 1 and 2 swapped through descriptors that are each other's targets.
  int a = out->second.get(), b = err->second.get();
  auto c = spawn(
      {.path = "/bin/sh",
       .argv = {"sh", "-c", "echo one; echo two >&2; test -e /proc/$$/fd/0 || echo in-closed"},
       .in = Stdio::close(),
       .out = Stdio::from(b),
       .err = Stdio::from(a)});
  ASSERT_TRUE(c.ok()) << c.error().message();
  out->second.reset();
  err->second.reset();
  EXPECT_EQ(read_all(out->first), "two\n");
  EXPECT_EQ(read_all(err->first), "one\nin-closed\n");
  EXPECT_TRUE(sys::exited_with(c->wait(), 0));
}

TEST(Spawn, EnvironmentAndWorkingDirectory) {
  auto [c, out] = sh_out("echo \"$ONLY|$HOME\"; pwd",
                         {.env = std::vector<std::string>{"ONLY=this"}, .cwd = "/usr"});
  EXPECT_EQ(read_all(out), "this|\n/usr\n");
  EXPECT_TRUE(sys::exited_with(c.wait(), 0));
}

TEST(Spawn, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto out = sys::make_pipe();
  ASSERT_TRUE(out.ok());
  auto c = spawn({.path = "/bin/cat",
                  .argv = {"cat", "/proc/self/status"},
                  .out = Stdio::from(out->second.get())});
  std::signal(SIGINT, old_int);
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  out->second.reset();
  std::string status = read_all(out->first);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // Nothing ignored, also not the signals the C library keeps for itself.
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_TRUE(sys::exited_with(c->wait(), 0));
}

// The SigIgn line of a child's /proc status: what it started with ignored.
std::string child_ignores() {
  auto out = sys::make_pipe();
  if (!out) return "<pipe>";
  auto c = spawn({.path = "/bin/cat",
                  .argv = {"cat", "/proc/self/status"},
                  .out = Stdio::from(out->second.get())});
  if (!c) return "<spawn: " + c.error().message() + ">";
  out->second.reset();
  std::string status = read_all(out->first);
  c->wait();
  size_t at = status.find("SigIgn:");
  return at == std::string::npos ? status : status.substr(at, status.find('\n', at) - at);
}

// What is ignored is looked at anew for every child, also in a forked copy of a process
// that has started children before (it must not read its parent's dispositions).
TEST(Spawn, DispositionsAreReadForEveryChildAlsoInAForkedCopy) {
  const std::string none = "SigIgn:\t0000000000000000";
  ASSERT_EQ(child_ignores(), none);
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  EXPECT_EQ(child_ignores(), none);
  std::signal(SIGUSR2, old_usr2);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGUSR1, SIG_IGN);  // in the copy only
    // A name that looks like the end of the name and more fields in the kernel's lines.
    ::prctl(PR_SET_NAME, "x) S 1 1 (y", 0, 0, 0);
    ::_exit(child_ignores() == none ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(sys::exited_with(st, 0));
}

// A child holds one descriptor of ours (its pidfd, for the waits) until it is reaped, and
// a detached one none.
TEST(Spawn, AChildHoldsADescriptorOnlyUntilItIsReaped) {
  // (the first start opens the stat file that every later one reads)
  ASSERT_TRUE(sys::exited_with(spawn({.path = "/bin/true"})->wait(), 0));
  const auto before = kit::descriptors();
  auto c = spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(kit::descriptors().size(), before.size() + 1);
  int st = c->stop(5s);
  EXPECT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(kit::descriptors(), before);
  auto d = spawn({.path = "/bin/true"});
  ASSERT_TRUE(d.ok());
  pid_t pid = d->detach();
  EXPECT_EQ(kit::descriptors(), before);
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
}

// The null streams come from a /dev/null descriptor kept from one start to the next. When
// that descriptor was closed behind our back and its number given to another file, the
// child still gets /dev/null, and the other file is neither written to nor closed.
TEST(Spawn, NullStreamsAreDevNullAlsoWhenTheKeptDescriptorWasTakenOver) {
  auto null_err = [](const std::string& script) {
    return sh_out(script, {.in = Stdio::null(), .err = Stdio::null()});
  };
  auto [first, first_out] = null_err("readlink /proc/$$/fd/0 /proc/$$/fd/2");
  EXPECT_EQ(read_all(first_out), "/dev/null\n/dev/null\n");
  EXPECT_TRUE(sys::exited_with(first.wait(), 0));

  const std::vector<int> taken = kit::descriptors_naming("/dev/null");
  ASSERT_FALSE(taken.empty()) << "no /dev/null descriptor is kept";
  kit::QlxTree tree;
  const std::string other = tree.temp + "/other";
  auto file = sys::open_fd(other, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file.ok());
  for (int fd : taken) ASSERT_EQ(::dup2(file->get(), fd), fd);

  auto [c, out] = null_err("echo to-err >&2; readlink /proc/$$/fd/2");
  EXPECT_EQ(read_all(out), "/dev/null\n");
  EXPECT_TRUE(sys::exited_with(c.wait(), 0));
  EXPECT_EQ(std::filesystem::file_size(other), 0u);
  for (int fd : taken) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd << " was closed";
    ::close(fd);
  }
}

TEST(Spawn, UmaskOfTheChildOnly) {
  mode_t ours = ::umask(022);
  auto [c, out] = sh_out("umask", {.umask = 0077});
  EXPECT_EQ(read_all(out), "0077\n");
  EXPECT_TRUE(sys::exited_with(c.wait(), 0));
  EXPECT_EQ(::umask(ours), 022u);  // ours untouched
}

// A child with its own umask starts in the caller's working directory of the moment, also
// after a change of directory, from any thread, and in a forked process.
TEST(Spawn, UmaskChildStartsWhereTheCallerIs) {
  kit::QlxTree tree;
  const std::string a = tree.temp, b = tree.log;
  const std::string before = std::filesystem::current_path().string();
  auto pwd_in = [](const std::string& dir) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
    auto [c, out] = sh_out("umask; pwd -P", {.umask = 0027});
    std::string text = read_all(out);
    EXPECT_TRUE(sys::exited_with(c.wait(), 0));
    return text;
  };
  auto real = [](const std::string& d) {
    char* r = ::realpath(d.c_str(), nullptr);
    std::string s = r ? r : d;
    std::free(r);
    return s;
  };
  EXPECT_EQ(pwd_in(a), "0027\n" + real(a) + "\n");
  EXPECT_EQ(pwd_in(b), "0027\n" + real(b) + "\n");
  std::string from_thread;
  std::thread([&] { from_thread = pwd_in(a); }).join();
  EXPECT_EQ(from_thread, "0027\n" + real(a) + "\n");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // the thread of the parent is not in this process: a new one serves it
    auto [c, out] = sh_out("umask", {.umask = 0077});
    bool ok = read_all(out) == "0077\n" && sys::exited_with(c.wait(), 0);
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(sys::exited_with(st, 0));
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(Spawn, NewSessionAndNewGroup) {
  auto s = spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .group = Group::NewSession});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(group_and_session(s->pid()), std::make_pair(s->pid(), s->pid()));
  auto g = spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .group = Group::NewGroup});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(group_and_session(g->pid()), std::make_pair(g->pid(), ::getsid(0)));
  auto i = spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}});
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(group_and_session(i->pid()), std::make_pair(::getpgrp(), ::getsid(0)));
  for (Child* c : {&*s, &*g, &*i}) {
    int st = c->stop(5s);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(Child, DeadlineThenStopOfAChildIgnoringSigterm) {
  // The shell and its sleeps ignore SIGTERM; only SIGKILL to the group ends them.
  auto [c, out] =
      sh_out("trap '' TERM; echo ready; while :; do sleep 1; done", {.group = Group::NewGroup});
  char buf[6];
  ASSERT_EQ(*sys::read_full(out.get(), buf, 6), 6u);
  ASSERT_EQ(std::string(buf, 6), "ready\n");
  EXPECT_EQ(c.wait_for(200ms), std::nullopt);
  EXPECT_FALSE(c.reaped());
  pid_t group = c.pid();
  int st = c.stop(300ms);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  EXPECT_TRUE(c.reaped());
  // Nothing of the group is left, and a reaped child is not signalled again.
  EXPECT_TRUE(group_gone(group));
  EXPECT_FALSE(c.signal(SIGTERM));
  EXPECT_FALSE(c.signal_group(SIGTERM));
  EXPECT_EQ(c.stop(1s), st);
}

TEST(Child, StopTakesDescendantsThatOutliveTheLeader) {
  // The leader ends on SIGTERM at once; its child ignores SIGTERM and must still go.
  auto [c, out] =
      sh_out("(trap '' TERM; echo ready; exec sleep 30) & wait", {.group = Group::NewSession});
  char buf[6];
  ASSERT_EQ(*sys::read_full(out.get(), buf, 6), 6u);
  pid_t group = c.pid();
  int st = c.stop(2s);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_TRUE(group_gone(group));
  // The pipe's last writer is gone.
  EXPECT_EQ(read_all(out), "");
}

TEST(Child, WaitReturnsTheStatusAndSurvivesEintr) {
  // A timer interrupts every system call of the wait many times over.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 2000}, {0, 2000}};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  auto c = spawn({.path = "/bin/sh", .argv = {"sh", "-c", "sleep 0.3; exit 3"}});
  ASSERT_TRUE(c.ok());
  auto st = c->wait_for(30s);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(sys::exited_with(*st, 3));
  EXPECT_EQ(exit_code(*st), 3);
  EXPECT_EQ(c->try_wait(), st);
}

TEST(Child, WatchedChangesReportStopsAndTheEnd) {
  auto c = spawn({.path = "/bin/sh", .argv = {"sh", "-c", "kill -STOP $$; exit 4"}});
  ASSERT_TRUE(c.ok());
  std::vector<int> seen;
  c->watch_changes([&](int st) { seen.push_back(st); });
  // It stops itself: the wait reports the stop and waits on.
  ASSERT_TRUE(kit::eventually([&] {
    c->try_wait();
    return !seen.empty();
  }));
  EXPECT_TRUE(WIFSTOPPED(seen[0]) && WSTOPSIG(seen[0]) == SIGSTOP) << seen[0];
  EXPECT_FALSE(c->reaped());
  c->signal(SIGCONT);
  auto st = c->wait_for(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(sys::exited_with(*st, 4));
  EXPECT_EQ(seen.back(), *st);
}

TEST(Child, StopEndsAStoppedChild) {
  auto c = spawn(
      {.path = "/bin/sh", .argv = {"sh", "-c", "kill -STOP $$; exit 4"}, .group = Group::NewGroup});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(kit::eventually([&] {
    std::ifstream in("/proc/" + std::to_string(c->pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(") T ") != std::string::npos;
  }));
  int st = c->stop(10s);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

volatile std::sig_atomic_t g_stop = 0;

TEST(Child, StopFlagEndsTheWait) {
  auto c = spawn({.path = "/bin/sleep", .argv = {"sleep", "60"}, .group = Group::NewGroup});
  ASSERT_TRUE(c.ok());
  c->kill_on_drop(true);
  // The flag is set by a signal handler in the waiting thread, as a program's would be.
  g_stop = 0;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) { g_stop = 1; };
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t waiter = ::pthread_self();
  std::thread setter([waiter] {
    std::this_thread::sleep_for(100ms);
    ::pthread_kill(waiter, SIGUSR1);
  });
  auto start = Clock::now();
  auto st = c->wait_for(60s, &g_stop);
  setter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(st, std::nullopt);
  // Well before the minute (generous slack for a loaded machine).
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_FALSE(c->reaped());
}

TEST(Child, KillOnDropReapsTheGroup) {
  pid_t pid = -1;
  {
    auto c = spawn({.path = "/bin/sleep", .argv = {"sleep", "60"}, .group = Group::NewGroup});
    ASSERT_TRUE(c.ok());
    c->kill_on_drop(true);
    pid = c->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(no_children_left());
}

// A pidfd names the process it was opened for: readable once that process has ended, and
// none is opened for a pid that no longer names a process.
TEST(OpenPidfd, NamesTheProcessUntilItIsGone) {
  auto c = spawn({.path = "/bin/sh", .argv = {"sh", "-c", "read x; exit 0"}, .in = Stdio::null()});
  ASSERT_TRUE(c.ok());
  const pid_t pid = c->pid();
  auto fd = open_pidfd(pid);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto ended = sys::wait_readable(fd->get(), sys::Clock::now() + 30s);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, sys::Wait::Ready);
  c->wait();
  auto gone = open_pidfd(pid);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ESRCH);
}

TEST(RunCapture, CollectsOutputAndStatus) {
  auto r = run_capture({.path = "/bin/sh", .argv = {"sh", "-c", "echo hello; exit 2"}}, 30s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(sys::exited_with(r->status, 2));
}

TEST(RunCapture, KeepsOnlyMaxOutput) {
  auto r =
      run_capture({.path = "/bin/sh", .argv = {"sh", "-c", "yes | head -c 200000"}}, 30s, 1000);
  ASSERT_TRUE(r.ok());
  std::string want;
  while (want.size() < 1000) want += "y\n";
  EXPECT_EQ(r->out, want);
  EXPECT_TRUE(sys::exited_with(r->status, 0));
}

TEST(RunCapture, StopsAtTheLimit) {
  auto r =
      run_capture({.path = "/bin/sh", .argv = {"sh", "-c", "echo started; trap '' TERM; sleep 60"}},
                  300ms, 1 << 20, 200ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_TRUE(WIFSIGNALED(r->status) && WTERMSIG(r->status) == SIGKILL) << r->status;
  EXPECT_TRUE(no_children_left());
}

TEST(RunCapture, ExecFailure) {
  auto r = run_capture({.path = "/nonexistent"}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);
}

}  // namespace
}  // namespace qlx::proc
