// The module runner: one module at a time, the timer queue, time limits that kill the whole
// process group, what a module inherits, and the replies operators get.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "scheduler/daemon.h"
#include "scheduler/modules.h"
#include "scheduler/runner.h"
#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::Qlxd;

bool contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// Signal 0 delivers nothing and just asks whether the pid exists. ESRCH is the one answer that
// counts as gone, so a process that has ended but is not yet reaped still counts as present. Death
// and reaping take time, hence the polling for up to 10 s.
bool process_gone(pid_t pid) {
  return kit::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s);
}

// The runner driven in this process: a tree, the module list and the state it needs.
class Runner : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  // Text of the module list, grown line by line by module() and handed to the runner in one go by
  // load(). A test may append raw lines of its own, such as an internal entry.
  std::string list;

  // Installs the script and adds its list line: module("hang", body, 1) appends "hang hang.sh hang
  // 1". The runner knows nothing of it until load() is called, so modules must be set up first.
  void module(const std::string& name, const std::string& body, int limit = 10) {
    tree.install_script(name + ".sh", body);
    list += name + " " + name + ".sh " + name + " " + std::to_string(limit) + "\n";
  }
  void load() {
    // The state belongs to the process and not to a test, so the flags are set again here for a
    // test that shares the process with an earlier one.
    qlxd::Daemon& d = qlxd::state();
    d.bin = tree.bin;
    d.blade = false;
    d.memwatch = false;
    ::umask(022);  // the modules run with the umask qlxd was started with
    std::vector<std::string> lines = qlxtest::split_lines(list);
    qlxd::modules().load(lines);
    ::setenv("QLX_temp", tree.temp.c_str(), 1);
  }
  // Lines left by modules built with qlxtest::record(), in the order they ran. A line holds the
  // arguments, QLX_SVTYPE and REMOTEHOST, parted by bars: "x|ALL|" is argument x, side ALL and no
  // remote host.
  std::vector<std::string> calls() const {
    return qlxtest::split_lines(Qlxd::read_or_empty(tree.temp + "/calls.log"));
  }
  // Runs a command line whose fields are parted by tabs and returns its output. The status is
  // handed back raw, as waitpid gives it, so tests must decode it or compare with shifted exit
  // codes.
  std::string run(const std::string& cmd, qlxd::Side side = qlxd::Side::SB, int* status = nullptr,
                  size_t size = 65536) {
    std::string out;
    int st = qlxd::do_command_with_buffer(cmd, &out, size, side);
    if (status) *status = st;
    return out;
  }
};

TEST_F(Runner, StatusValues) {
  module("ok", "echo fine\n");
  module("two", "exit 2\n");
  module("one", "exit 1\n");
  module("off", "exit 0\n");
  module("noexec", "exit 0\n");
  ::chmod((tree.bin + "/noexec.sh").c_str(), 0644);
  // Dashes in place of script and word mark an entry that is in the list but has no script to
  // start.
  list += "internal - - 0\n";
  load();
  int st = 0;
  EXPECT_EQ(run("ok", qlxd::Side::SB, &st), "fine\n");
  EXPECT_EQ(st, 0);
  run("two", qlxd::Side::SB, &st);
  // The exit code sits in the second byte of a wait status: exit 2 gives 2 * 256 = 512, and exit 1
  // gives 256.
  EXPECT_EQ(st, 512);
  run("one", qlxd::Side::SB, &st);
  EXPECT_EQ(st, 256);
  // -1 means that no module was run, which no wait status of a finished module can be confused
  // with. It covers an unknown name, an internal entry and, below, a module that was switched off.
  EXPECT_EQ(qlxd::do_command_with_buffer("nothing\tx", nullptr, 0, qlxd::Side::SB), -1);
  EXPECT_EQ(qlxd::do_command_with_buffer("internal", nullptr, 0, qlxd::Side::SB), -1);
  qlxd::modules().set_module("off", false);
  EXPECT_EQ(qlxd::do_command_with_buffer("off", nullptr, 0, qlxd::Side::SB), -1);
  // The script lost its execute bits, so exec fails with errno 13, permission denied. This is not
  // a -1 case: the failure arrives as output text together with exit code 1, hence 256.
  std::string out = run("noexec\ta", qlxd::Side::SB, &st);
  EXPECT_EQ(st, 256);
  EXPECT_EQ(out,
            "Error:command:exec fails (path=" + tree.bin + "/noexec.sh argv0=noexec errno=13)\n");
}

TEST_F(Runner, BufferKeepsSizeMinusOneBytes) {
  module("long", "printf '0123456789abcdef'\n");
  load();
  // One byte of the size is kept back: size 11 leaves room for ten of the sixteen characters, and
  // size 1 for none. The module still ends normally when its output is cut, and with no output
  // string at all the call returns 0.
  EXPECT_EQ(run("long", qlxd::Side::SB, nullptr, 11), "0123456789");
  EXPECT_EQ(run("long", qlxd::Side::SB, nullptr, 1), "");
  EXPECT_EQ(qlxd::do_command_with_buffer("long", nullptr, 100, qlxd::Side::SB), 0);
}

TEST_F(Runner, ArgumentsEnvironmentAndInheritance) {
  module("show",
         "echo \"args=$#:$1:$2:$3\"\n"
         "echo \"svtype=${QLX_SVTYPE-unset} remote=${REMOTEHOST-unset}\"\n"
         // read by a program of its own: the shell blocks signals around its forks, so its
         // own status can show them blocked at any moment; the program shows the mask and
         // dispositions that it was started with
         "grep -E '^Sig(Blk|Ign):' /proc/self/status\n"
         "[ -e /proc/$$/fd/0 ] && echo stdin-open\n"
         "echo \"stderr=$(readlink /proc/$$/fd/2)\"\n"
         "echo \"umask=$(umask)\"\n"
         "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"\n");
  load();
  // The test process blocks and ignores a few signals; none of it may reach the module.
  sigset_t block, old;
  // Blocked signals and ignored dispositions both survive exec, so without a reset in the runner
  // they would leak into the module. SIGALRM is both blocked and ignored here, SIGUSR1 is only
  // blocked and SIGPIPE only ignored.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_alrm = ::signal(SIGALRM, SIG_IGN);
  ::setenv("QLX_SVTYPE", "stale", 1);
  // Runs while the mask, the ignored signals and the stale variable are in place. They are put
  // back before the checks, so that a failed ASSERT cannot leave them behind.
  std::string out = run("show\ta\t\tc", qlxd::Side::MB);
  ::unsetenv("QLX_SVTYPE");
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGALRM, old_alrm);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Two tabs in a row enclose an empty argument, which must be passed on: "a\t\tc" gives three
  // arguments with an empty second one.
  EXPECT_TRUE(contains(out, "args=3:a::c\n")) << out;
  EXPECT_TRUE(contains(out, "svtype=MB remote=unset\n")) << out;
  // The kernel prints the mask in hexadecimal, one bit for a signal. Sixteen zeros mean that no
  // signal is blocked; a leaked SIGUSR1, signal 10, would show as 200 at the end.
  EXPECT_TRUE(contains(out, "SigBlk:\t0000000000000000\n")) << out;
  EXPECT_TRUE(contains(out, "SigIgn:\t0000000000000000\n")) << out;
  EXPECT_FALSE(contains(out, "stdin-open")) << out;
  EXPECT_TRUE(contains(out, "stderr=/dev/null\n")) << out;
  EXPECT_TRUE(contains(out, "umask=0022\n")) << out;
  std::smatch m;
  // Field 6 of /proc/pid/stat is the session id. It equals the pid just when the process leads its
  // session, which is also what gives the module a process group of its own to be killed by.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("sid=(\\d+) pid=(\\d+)"))) << out;
  EXPECT_EQ(m[1], m[2]) << "the module leads a session of its own";

  out = run("show", qlxd::Side::All);
  EXPECT_TRUE(contains(out, "svtype=ALL remote=unset\n")) << out;
  out = run("show", qlxd::Side::SB);
  EXPECT_TRUE(contains(out, "svtype=unset remote=unset\n")) << out;
}

TEST_F(Runner, TimeLimitKillsTheWholeGroup) {
  // The module leaves a child behind that keeps the output pipe open.
  module("hang",
         "sh -c 'echo $$ > \"$QLX_temp/child.pid\"; exec sleep 30' &\n"
         "echo started\n"
         "sleep 30\n",
         1);
  // This one closes its output at once and then runs past its limit.
  module("quiet", "exec >&-\nsleep 30\n", 1);
  load();
  for (const char* name : {"hang", "quiet"}) {
    auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    std::string out = run(name, qlxd::Side::SB, &st);
    auto took = std::chrono::steady_clock::now() - t0;
    // The raw status must show death by SIGKILL, not an exit code, for the module that holds the
    // pipe open and for the one that closed it.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << name << " status " << st;
    // The limit is 1 s; 900 ms leaves some slack for timer rounding while still showing that the
    // module was not killed early.
    EXPECT_GE(took, 900ms) << name;
    EXPECT_LT(took, 30s) << name;  // a loaded machine's slack; the kill is the behaviour
    if (std::string(name) == "hang") {
      EXPECT_EQ(out, "started\n");
    }
  }
  // The inner shell writes its own pid and then execs sleep, which keeps that pid. The file
  // therefore names the sleeping child and not the module.
  pid_t child = static_cast<pid_t>(std::stol(Qlxd::read_or_empty(tree.temp + "/child.pid")));
  EXPECT_TRUE(process_gone(child)) << "the module's child was killed with its group";
}

TEST_F(Runner, OutputEndAndModuleEndAreBothWaitedFor) {
  // The module ends first; what it left behind still writes to the pipe for a while.
  module("early", "(sleep 0.3; echo late) &\necho early\nexit 3\n");
  // The output ends first; the module goes on for a while.
  module("closed", "echo before\nexec >&-\nsleep 0.3\nexit 4\n");
  load();
  int st = 0;
  // The background subshell keeps the write end of the pipe open after the module has gone, so
  // reading must go on until end of file or "late" would be lost. The status is still the module's
  // own, 3 << 8 = 768.
  EXPECT_EQ(run("early", qlxd::Side::SB, &st), "early\nlate\n");
  EXPECT_EQ(st, 3 << 8);
  // Here the pipe reaches end of file about 0.3 s before the module exits. Taking end of output
  // for end of module would miss exit code 4.
  EXPECT_EQ(run("closed", qlxd::Side::SB, &st), "before\n");
  EXPECT_EQ(st, 4 << 8);
}

TEST_F(Runner, OneModuleAtATimeAndTheTimerQueue) {
  // It records once before and once after its sleep. Two neighbouring "A||" lines in the log then
  // show that nothing else ran in between.
  module("slow",
         qlxtest::record() + "touch \"$QLX_temp/slow.running\"\nsleep 1\n" + qlxtest::record());
  module("job", qlxtest::record());
  load();
  auto slow = std::async(std::launch::async, [&] { return run("slow\tA"); });
  // The marker file shows that the module is running and the runner is taken. Without this wait
  // the timer jobs below could find the runner free and run at once.
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(tree.temp + "/slow.running"); }));
  // Timer jobs never wait: they are queued in the slot of their job number, once.
  EXPECT_EQ(qlxd::do_command(nullptr, "job\tthree", 3), -1);
  EXPECT_EQ(qlxd::do_command(nullptr, "job\tone", 1), -1);
  EXPECT_EQ(qlxd::do_command(nullptr, "job\tthree-again", 3), -1);
  auto q = qlxd::queued_commands();
  // Three requests leave two entries: the second one for slot 3 is dropped and the first one
  // stays. The queue is listed by slot, so job 1 comes before job 3 although it was queued later.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (std::pair<int, std::string>{1, "job\tone"}));
  EXPECT_EQ(q[1], (std::pair<int, std::string>{3, "job\tthree"}));
  // An operator-like run waits for the lock and runs after the queued commands.
  auto waiting = std::async(std::launch::async, [&] { return run("job\tlater"); });
  slow.get();
  waiting.get();
  auto c = calls();
  // Two lines from the slow module, one from each of the two queued jobs and one from the waiting
  // run make five.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], "A||");
  EXPECT_EQ(c[1], "A||");
  EXPECT_EQ(c[2], "one||");
  EXPECT_EQ(c[3], "three||");
  EXPECT_EQ(c[4], "later||");
  EXPECT_TRUE(qlxd::queued_commands().empty());
  // With the runner free a timer job runs at once.
  EXPECT_EQ(qlxd::do_command(nullptr, "job\tnow", 4), 0);
  EXPECT_EQ(calls().back(), "now||");
}

TEST_F(Runner, BladeModeGivesOwnRunsSideAll) {
  module("job", qlxtest::record());
  load();
  // Set after load(), which clears the flag. It is cleared again below because the state outlives
  // this test.
  qlxd::state().blade = true;
  qlxd::do_command(nullptr, "job\tx", 0);
  qlxd::do_command(nullptr, "job\ty", 5);
  qlxd::state().blade = false;
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], "x|ALL|");
  EXPECT_EQ(c[1], "y|ALL|");
}

// ---- through qlxd ----

class RunnerE2E : public ::testing::Test {
 protected:
  Qlxd q;
};

TEST_F(RunnerE2E, RepliesAndTerminatingLines) {
  q.module("lines", "printf 'a\\nb\\n'\n");
  q.module("nolf", "printf 'last'\n");
  q.module("empty", "exit 0\n");
  q.module("two", "echo x\nexit 2\n");
  q.module("crlf", "printf 'a\\r\\nb\\n'\n");
  q.module("sleepy", "echo before\nsleep 30\n", 1);
  q.module("cut", "printf 'half a line'\nsleep 30\n", 1);
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("lines"), "a\r\nb\r\n__over__ 0 0\r\n");
  // A last line without a line feed is completed, so that the terminating line starts on a line of
  // its own.
  EXPECT_EQ(q.request("nolf"), "last\r\n__over__ 0 0\r\n");
  EXPECT_EQ(q.request("empty"), "__over__ 0 0\r\n");
  // The terminating line carries the exit code first and the signal number second; a normal end
  // has 0 as the signal.
  EXPECT_EQ(q.request("two"), "x\r\n__over__ 2 0\r\n");
  // A line feed becomes carriage return and line feed without a look at what precedes it. A module
  // that already writes "\r\n" therefore ends up with "\r\r\n".
  EXPECT_EQ(q.request("crlf"), "a\r\r\nb\r\n__over__ 0 0\r\n");
  EXPECT_EQ(q.request("sleepy"), "before\r\n__timeout__\r\n");
  // A time-out in the middle of a line: the terminating line still starts a line.
  EXPECT_EQ(q.request("cut"), "half a line\r\n__timeout__\r\n");
  EXPECT_TRUE(q.wait_trace("Error:command:timeout or error:path=" + q.tree.bin +
                           "/sleepy.sh timeout=1 pid="));
  EXPECT_EQ(q.request("nothing\tx"), "__unsupported__\r\n");
  EXPECT_TRUE(contains(q.trace(), "Warning:comm:unsupported(\"nothing\")"));
}

TEST_F(RunnerE2E, LargeOutputPassesThrough) {
  q.module("big",
           "i=0; while [ $i -lt 2000 ]; do echo \"line $i "
           "0123456789012345678901234567890123456789\"; i=$((i+1)); done\n");
  ASSERT_TRUE(q.start()) << q.diag();
  std::string r = q.request("big");
  auto lines = qlxtest::split_lines(r, "\r\n");
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_EQ(lines[1999], "line 1999 0123456789012345678901234567890123456789");
  EXPECT_EQ(lines[2000], "__over__ 0 0");
}

TEST_F(RunnerE2E, SignalInTheTerminatingLine) {
  // Whether a core is written depends on the host; find out the same way the module dies.
  std::string dir = q.tree.temp + "/coretest";
  ::mkdir(dir.c_str(), 0755);
  // The child tries what the segvcore module does: same directory, unlimited core size, death by
  // SIGSEGV. It leaves by _exit when something goes wrong, so that it does not run the test
  // program's exit handlers.
  pid_t p = ::fork();
  if (p == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(1);
    rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &rl);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    _exit(0);
  }
  int st = 0;
  ::waitpid(p, &st, 0);
  const bool cores = WCOREDUMP(st);

  q.module("segv", "cd \"$QLX_temp\"\nulimit -c 0\nkill -SEGV $$\n");
  q.module("segvcore", "cd \"$QLX_temp/coretest\"\nulimit -c unlimited\nkill -SEGV $$\n");
  q.module("term", "kill -TERM $$\n");
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("segv"), "__over__ 0 11\r\n");
  // The second number is the low part of the wait status, with the core flag 128 included: 11
  // without a core and 128 + 11 = 139 with one.
  EXPECT_EQ(q.request("segvcore"), cores ? "__over__ 0 139\r\n" : "__over__ 0 11\r\n")
      << "cores written on this host: " << cores;
  EXPECT_EQ(q.request("term"), "__over__ 0 15\r\n");
}

TEST_F(RunnerE2E, OperatorEnvironmentAndSide) {
  q.module("who", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("who\ta\tb"), "__over__ 0 0\r\n");
  // A leading "MB" field picks the side and is taken off before the module sees its arguments, so
  // the record is "c|MB|" and not "MB who c".
  EXPECT_EQ(q.request("MB\twho\tc"), "__over__ 0 0\r\n");
  EXPECT_EQ(q.request("who\td", "127.0.0.2"), "__over__ 0 0\r\n");
  auto c = q.calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "a b||127.0.0.1");
  EXPECT_EQ(c[1], "c|MB|127.0.0.1");
  EXPECT_EQ(c[2], "d||127.0.0.2");
  std::string t = q.trace();
  EXPECT_TRUE(contains(t, "command:\"who c\" QLX_SVTYPE=MB"));
  EXPECT_TRUE(std::regex_search(t, std::regex("command:\"who a b\" end\\. status=0")));
}

TEST_F(RunnerE2E, OneModuleAtATimeAcrossConnections) {
  // mkdir either creates the directory or fails, in one step, so a second module running at the
  // same time cannot miss the first. The failure is kept in a file, as the replies would not show
  // it.
  q.module("excl",
           "mkdir \"$QLX_temp/held\" 2>/dev/null || echo OVERLAP >> \"$QLX_temp/overlap\"\n"
           "sleep 0.3\nrmdir \"$QLX_temp/held\"\necho done\n");
  ASSERT_TRUE(q.start()) << q.diag();
  std::vector<std::future<std::string>> f;
  for (int i = 0; i < 4; ++i)
    f.push_back(std::async(std::launch::async, [&] { return q.request("excl"); }));
  for (auto& x : f) EXPECT_EQ(x.get(), "done\r\n__over__ 0 0\r\n");
  EXPECT_FALSE(kit::exists(q.tree.temp + "/overlap"));
}

TEST_F(RunnerE2E, ModcntlSwitchesModules) {
  q.module("alpha", "echo alpha\n");
  q.module("beta", "echo beta\n", 10, "-beta");  // hidden from the listing
  ASSERT_TRUE(q.start()) << q.diag();
  // The listing holds entries this test did not add. beta is absent because its third list field
  // starts with a dash; it can still be run and switched off, as the end of the test shows.
  EXPECT_EQ(q.request("modcntl"),
            "status on\r\nmodcntl on\r\nlock on\r\nunlock on\r\n"
            "show on\r\nalpha on\r\n__over__ 0 0\r\n");
  EXPECT_EQ(q.request("modcntl\talpha\toff"), "__over__ 0 0\r\n");
  EXPECT_EQ(q.request("alpha"), "__busy__\r\n");
  EXPECT_TRUE(contains(q.trace(), "Error:command:module is busy \"alpha\""));
  EXPECT_TRUE(contains(q.request("modcntl"), "alpha off\r\n"));
  EXPECT_EQ(q.request("modcntl\talpha\ton"), "__over__ 0 0\r\n");
  EXPECT_EQ(q.request("alpha"), "alpha\r\n__over__ 0 0\r\n");
  EXPECT_EQ(q.request("modcntl\talpha"), "Usage: modcntl module on/off\r\n__over__ 1 0\r\n");
  EXPECT_EQ(q.request("modcntl\talpha\tmaybe"), "Usage: modcntl module on/off\r\n__over__ 1 0\r\n");
  EXPECT_EQ(q.request("modcntl\tnone\ton"),
            "Error:modcntl:Invalid module name\r\n__over__ 1 0\r\n");
  EXPECT_EQ(q.request("modcntl\tbeta\toff"), "__over__ 0 0\r\n");
  EXPECT_EQ(q.request("beta"), "__busy__\r\n");
}

TEST_F(RunnerE2E, ClientGoneStopsTheModule) {
  q.module(
      "chatty",
      "echo $$ > \"$QLX_temp/chatty.pid\"\n"
      "while :; do echo 0123456789012345678901234567890123456789012345678901234567890123; done\n",
      60);
  q.module("after", "echo after\n");
  ASSERT_TRUE(q.start()) << q.diag();
  {
    // The client's scope ends without reading a reply, which closes the connection while the
    // module is still writing. The module's limit is 60 s, so an end within the 20 s allowed below
    // is not the work of the time limit.
    kit::LineClient c(q.port);
    c.send("chatty\r\n");
    ASSERT_TRUE(kit::eventually([&] { return kit::exists(q.tree.temp + "/chatty.pid"); }));
  }  // closed without reading
  ASSERT_TRUE(q.wait_trace("hmi_err=1", 20s));
  pid_t pid = static_cast<pid_t>(std::stol(Qlxd::read_or_empty(q.tree.temp + "/chatty.pid")));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(q.request("after"), "after\r\n__over__ 0 0\r\n") << "the runner is free again";
}

}  // namespace
