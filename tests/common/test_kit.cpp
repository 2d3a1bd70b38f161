// Checks of the shared test kit itself: the runner, the tree, the FIFO collector, the line
// client, the private syslog namespace and the SNMP agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "tests/kit/kit.h"

using namespace std::chrono_literals;

namespace {

// PATH is the only variable here, so a child started with it sees nothing of the test process's
// own environment.
const kit::Env kPath{{"PATH", "/usr/bin:/bin"}};

// Sets only the environment and leaves the other options at their defaults. Passing {} gives an
// empty environment, not kPath, which applies only when the argument is left out.
kit::RunOptions with_env(kit::Env env = kPath) {
  kit::RunOptions o;
  o.env = std::move(env);
  return o;
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for its new parent.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the last
  // ')' is the one to find. In "12 (sleep) Z 1" it is at index 9, and the state letter follows at
  // 11.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// readlink writes no terminating zero, so the buffer is cut to the returned length. A path that is
// missing or is not a link gives an empty string.
std::string readlink_target(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  return n < 0 ? std::string() : buf.substr(0, static_cast<size_t>(n));
}

// --- run() ---------------------------------------------------------------------------------

struct RunCase {
  // Becomes the last part of the test's name through the lambda below, so it must be unique and
  // hold only letters, digits and underscores.
  const char* name;
  std::string script;
  std::string input;
  // -1 when a signal ended the script; signal is 0 when it exited by itself.
  int exit_code;
  int signal;
  std::string out, err;
};

class RunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTable, ResultMatches) {
  const auto& c = GetParam();
  auto o = with_env();
  o.input = c.input;
  auto r = kit::run({"/bin/sh", "-c", c.script}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.signal, c.signal);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// In "no_input_is_eof", cat ends only if an empty input is passed on as end of file; a standard
// input left open would hold the script until the deadline. In "signal", $$ is the shell's own
// pid, so the shell itself dies of SIGTERM.
INSTANTIATE_TEST_SUITE_P(
    Kit, RunTable,
    ::testing::Values(RunCase{"streams", "echo out; echo err >&2; exit 3", "", 3, 0, "out\n",
                              "err\n"},
                      RunCase{"input", "tr a-z A-Z", "hello\nworld", 0, 0, "HELLO\nWORLD", ""},
                      RunCase{"no_input_is_eof", "cat; echo done", "", 0, 0, "done\n", ""},
                      RunCase{"signal", "kill -TERM $$", "", -1, SIGTERM, "", ""},
                      RunCase{"exit_zero", "exit 0", "", 0, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KitRun, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // 3 MiB is far more than a pipe holds. A runner that wrote all the input before reading would
  // hang: head blocks on a full stderr, cat never starts, and nobody empties the input pipe.
  std::string input(3 << 20, 'x');
  auto o = with_env();
  o.input = input;
  o.deadline = 20s;
  // cat echoes the input to stdout while 1 MiB goes to stderr first: both pipes fill up.
  auto r = kit::run({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; cat"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(KitRun, DeadlineKillsTheWholeGroup) {
  auto o = with_env();
  o.deadline = 500ms;
  auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep and then sleeps too, so at the deadline there
  // are two generations to kill. The pid is read back from the output gathered before the kill.
  auto r = kit::run({"/bin/sh", "-c", "sleep 100 & echo $!; sleep 100"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  // A wide limit for slow machines, yet far below the 100 seconds the script would take if the
  // kill did not work.
  EXPECT_LT(took, 20s);
  pid_t grandchild = std::stoi(r.out);
  // The grandchild is not a child of this process, which therefore cannot wait for it. Its end
  // comes a little after the kill, so it is polled for.
  EXPECT_TRUE(kit::eventually([&] { return process_gone(grandchild); }, 5s));
}

TEST(KitRun, EnvironmentIsExactlyTheGivenOne) {
  // The program is named by its full path because this environment has no PATH to search.
  auto empty = kit::run({"/usr/bin/env"}, with_env({}));
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  auto one = kit::run({"/usr/bin/env"}, with_env({{"A", "1"}, {"B", "two words"}}));
  EXPECT_EQ(one.out, "A=1\nB=two words\n");
}

TEST(KitRun, WorkingDirectoryAndMissingProgram) {
  auto o = with_env();
  o.cwd = "/tmp";
  EXPECT_EQ(kit::run({"/bin/pwd"}, o).out, "/tmp\n");
  // A program that cannot be started comes back as an ordinary result: 127, the shell's code for a
  // command not found, with the path named in the error text.
  auto r = kit::run({"/nonexistent/program"}, with_env());
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos);
}

TEST(KitRun, SignalsAreAtTheirDefaultsInTheChild) {
  // The test process ignores SIGPIPE; the child must not inherit that.
  auto r = kit::run(
      {"/bin/sh", "-c", "yes | head -c 10 > /dev/null; grep -E '^Sig(Ign|Blk)' /proc/self/status"},
      with_env());
  EXPECT_EQ(r.exit_code, 0);
  // The mask has one bit per signal, counted from 1. SIGPIPE is 13, so an inherited ignore would
  // show as 0000000000001000. grep reads its own status here, which it inherits through the shell.
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
}

// --- Background ----------------------------------------------------------------------------

TEST(KitBackground, RunsKillsAndReportsTheSignal) {
  // exec puts sleep in the shell's place, so bg.pid() is the sleeping process itself and the later
  // SIGTERM leaves no child of the shell behind.
  kit::Background bg({"/bin/sh", "-c", "echo ready; echo warm >&2; exec sleep 100"}, with_env());
  EXPECT_GT(bg.pid(), 0);
  // Both streams must have arrived before the kill, or the output checks below would depend on
  // timing.
  ASSERT_TRUE(kit::eventually([&] { return bg.out() == "ready\n" && bg.err() == "warm\n"; }));
  EXPECT_TRUE(bg.running());
  // A wait that runs out returns no value and leaves the process alone: it can still be killed and
  // waited for below.
  EXPECT_FALSE(bg.wait(100ms).has_value());
  bg.kill(SIGTERM);
  auto r = bg.wait(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->out, "ready\n");
  EXPECT_FALSE(bg.running());
}

TEST(KitBackground, ExitCodeAndInput) {
  auto o = with_env();
  o.input = "abc\n";
  kit::Background bg({"/bin/sh", "-c", "read x; echo got $x; exit 4"}, o);
  auto r = bg.wait(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "got abc\n");
}

TEST(KitBackground, DestructorKillsTheGroup) {
  pid_t child = 0, grandchild = 0;
  {
    kit::Background bg({"/bin/sh", "-c", "sleep 100 & echo $!; sleep 100"}, with_env());
    // Waiting for the line feed makes sure that the whole pid has arrived, not just its first
    // digits.
    ASSERT_TRUE(kit::eventually([&] { return bg.out().find('\n') != std::string::npos; }));
    child = bg.pid();
    grandchild = std::stoi(bg.out());
  }
  // Checked once, without polling: when the destructor returns, the direct child must already be
  // dead. Only the grandchild gets extra time.
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(kit::eventually([&] { return process_gone(grandchild); }, 5s));
}

// --- QlxTree and files ---------------------------------------------------------------------

TEST(KitTree, LayoutEnvironmentScriptsAndRemoval) {
  // Declared outside the block so that the path outlives the tree and its removal can be checked.
  std::string root;
  {
    kit::QlxTree t;
    root = t.root;
    for (const auto& d : {t.bin, t.config, t.data, t.log, t.temp, t.update}) {
      struct stat st {};
      ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    struct stat st {};
    ASSERT_EQ(stat(t.pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mode must be exact. With a umask of 022, a plain mkfifo with 0666 would give 0644 and
    // shut out writers running as other users.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    auto env = t.env();
    EXPECT_EQ(env.at("QLX_bin"), t.bin);
    EXPECT_EQ(env.at("QLX_config"), t.config);
    EXPECT_EQ(env.at("QLX_data"), t.data);
    EXPECT_EQ(env.at("QLX_log"), t.log);
    EXPECT_EQ(env.at("QLX_temp"), t.temp);
    EXPECT_EQ(env.at("QLX_update"), t.update);
    EXPECT_EQ(env.at("QLX_PIPE"), t.pipe);
    EXPECT_EQ(env.at("LANG"), "C");
    EXPECT_TRUE(env.count("PATH"));

    auto script = t.install_script("hello", "echo \"hi $1 from $QLX_config\"\nexit 5\n");
    EXPECT_EQ(script, t.bin + "/hello");
    kit::RunOptions o;
    o.env = env;
    auto r = kit::run({script, "there"}, o);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "hi there from " + t.config + "\n");

    // Nothing has made "sub" before, so put() has to create missing parent directories as well as
    // set the file's mode.
    auto path = t.put(t.config, "sub/file.ini", "[a]\nb=1\n", 0600);
    EXPECT_EQ(kit::read_file(path), "[a]\nb=1\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A missing file reads as an empty string, just as an empty file would; only exists() tells
    // the two apart.
    EXPECT_EQ(kit::read_file(t.root + "/missing"), "");
    EXPECT_FALSE(kit::exists(t.root + "/missing"));

    auto prog = t.install_program("qlxd");
    EXPECT_EQ(readlink_target(prog), kit::program("qlxd"));
    // A directory a test made unwritable is still removed.
    chmod(t.data.c_str(), 0500);
  }
  EXPECT_FALSE(kit::exists(root));
}

}  // namespace

// --- EventCollector ------------------------------------------------------------------------

namespace {

// Each printf opens and closes the FIFO on its own. A reader may see end of file whenever the last
// writer leaves, and the collector must carry on past that.
TEST(KitEvents, CollectsLinesFromWritersThatComeAndGo) {
  kit::QlxTree t;
  kit::EventCollector events(t.pipe);
  auto o = with_env();
  for (const char* text : {"first event", "MB;second", "third"})
    ASSERT_EQ(
        kit::run({"/bin/sh", "-c", std::string("printf '%s\\n' '") + text + "' > " + t.pipe}, o)
            .exit_code,
        0);
  ASSERT_TRUE(events.wait_for(3));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"first event", "MB;second", "third"}));
  // All three lines are already in, so this also shows that wait_for_line searches the lines
  // collected earlier and not just new ones.
  auto found =
      events.wait_for_line([](const std::string& l) { return l.rfind("MB;", 0) == 0; }, 1s);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "MB;second");
}

TEST(KitEvents, PartialLinesWaitForTheirLineFeedAndDeadlinesEnd) {
  kit::QlxTree t;
  kit::EventCollector events(t.pipe);
  auto o = with_env();
  ASSERT_EQ(kit::run({"/bin/sh", "-c", "printf 'half' > " + t.pipe}, o).exit_code, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(events.wait_for(1, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The condition accepts any line, so an empty result proves that the unfinished "half" is not
  // offered as a line.
  EXPECT_FALSE(events.wait_for_line([](const std::string&) { return true; }, 100ms).has_value());
  ASSERT_EQ(kit::run({"/bin/sh", "-c", "printf ' done\\nnext\\n' > " + t.pipe}, o).exit_code, 0);
  ASSERT_TRUE(events.wait_for(2));
  // The pending text is kept across writers: "half" from the first and " done" from the second
  // make one line.
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"half done", "next"}));
}

// --- LineClient, free_port, eventually -----------------------------------------------------

class TinyServer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // If bind or listen fails, port() gives -1.
  explicit TinyServer(std::string answer) : answer_(std::move(answer)) {
    port_ = kit::free_port();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
      port_ = -1;
    // Serves a single connection and reads from it before answering, so a client gets no answer
    // until it sends something or closes. Declare clients after the server: they are then
    // destroyed first, which ends a read still waiting here and lets the destructor's join return.
    thread_ = std::thread([this] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      peer_ = ip;
      char buf[256];
      ssize_t n = read(c, buf, sizeof buf);  // the request
      if (n > 0) request_.assign(buf, static_cast<size_t>(n));
      // Sent in pieces, so that the client has to put lines together.
      for (size_t i = 0; i < answer_.size(); i += 7) {
        // Seven bytes at a time: the 17 bytes of "__unsupported__\r\n" go out as 7, 7 and 3. The
        // pause after each piece makes it likely that the client receives them separately.
        [[maybe_unused]] auto w =
            write(c, answer_.data() + i, std::min<size_t>(7, answer_.size() - i));
        std::this_thread::sleep_for(2ms);
      }
      close(c);
    });
  }
  ~TinyServer() {
    // shutdown wakes a thread still waiting in accept, which then returns. The descriptor is
    // closed only after the join, so the thread never works on a number that has been given to
    // another file.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Filled in by the thread before it sends the first piece, so tests look at them only after a
  // reply has arrived.
  std::string peer_, request_;

 private:
  std::string answer_;
  int port_ = -1, fd_ = -1;
  std::thread thread_;
};

TEST(KitLineClient, ReplyEndsAtTheTerminatingLine) {
  // Lines starting with "__over__" or "Good-bye." end a reply, while the single underscore of "_x"
  // does not. The first reply is 40 bytes long, so the sixth piece, bytes 35 to 41, also carries
  // the "re" of "rest"; the client must keep that for the next reply.
  TinyServer server("line one\r\n_x not the end\r\n__over__ 0 0\r\nrest\r\nGood-bye.\r\ntail");
  ASSERT_GT(server.port(), 0);
  kit::LineClient c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("status\r\n"));
  EXPECT_EQ(c.reply(), "line one\r\n_x not the end\r\n__over__ 0 0\r\n");
  EXPECT_EQ(c.reply(), "rest\r\nGood-bye.\r\n");
  // The last text has no line feed and ends no reply; read_all returns it once the server closes
  // the connection.
  EXPECT_EQ(c.read_all(), "tail");
  EXPECT_EQ(server.request_, "status\r\n");
  EXPECT_EQ(server.peer_, "127.0.0.1");
}

TEST(KitLineClient, BindsTheLocalAddress) {
  TinyServer server("__unsupported__\r\n");
  kit::LineClient c(server.port(), "127.0.0.2");
  ASSERT_TRUE(c.connected());
  c.send("x\r\n");
  EXPECT_EQ(c.reply(), "__unsupported__\r\n");
  EXPECT_EQ(server.peer_, "127.0.0.2");
}

TEST(KitLineClient, NoServer) {
  kit::LineClient c(kit::free_port());
  EXPECT_FALSE(c.connected());
  EXPECT_FALSE(c.send("x"));
  EXPECT_EQ(c.reply(100ms), "");
}

TEST(KitLineClient, LeavesNoDescriptorBehind) {
  const auto before = kit::descriptors();
  {
    TinyServer server("__over__\r\n");
    kit::LineClient c(server.port());
    ASSERT_TRUE(c.connected());
    // The next two clients fail at different steps, one at connecting and one at its local
    // address. Each must close whatever it had opened, or the final count would differ.
    kit::LineClient refused(kit::free_port());
    kit::LineClient unbindable(server.port(), "not an address");
    EXPECT_FALSE(refused.connected());
    EXPECT_FALSE(unbindable.connected());
    EXPECT_EQ(unbindable.fd(), -1);
  }
  EXPECT_EQ(kit::descriptors(), before);
}

TEST(KitScopedEnv, SetsOrUnsetsAndPutsBackWhatWasThere) {
  ::setenv("QLX_KIT_ENV_A", "old", 1);
  ::unsetenv("QLX_KIT_ENV_B");
  {
    kit::ScopedEnv a("QLX_KIT_ENV_A", "new");
    kit::ScopedEnv b("QLX_KIT_ENV_B", "made");
    EXPECT_STREQ(std::getenv("QLX_KIT_ENV_A"), "new");
    EXPECT_STREQ(std::getenv("QLX_KIT_ENV_B"), "made");
    // No value means unset. However often set() is called, the destructor goes back to what was
    // there when the guard was made.
    a.set(std::nullopt);
    EXPECT_EQ(std::getenv("QLX_KIT_ENV_A"), nullptr);
    b.set("again");
    EXPECT_STREQ(std::getenv("QLX_KIT_ENV_B"), "again");
  }
  EXPECT_STREQ(std::getenv("QLX_KIT_ENV_A"), "old");  // the value it had
  EXPECT_EQ(std::getenv("QLX_KIT_ENV_B"), nullptr);   // and its absence
  {
    kit::ScopedEnv a("QLX_KIT_ENV_A", std::nullopt);
    EXPECT_EQ(std::getenv("QLX_KIT_ENV_A"), nullptr);
  }
  EXPECT_STREQ(std::getenv("QLX_KIT_ENV_A"), "old");
  ::unsetenv("QLX_KIT_ENV_A");
}

TEST(KitScopedEnv, TimeZoneChangesAreSeenAtOnceAndUndone) {
  // localtime_r reads the zone once unless told again: the guard tells it.
  const time_t t = 0;
  auto hour = [&] {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm.tm_hour;
  };
  kit::ScopedEnv outer("TZ", "UTC0");
  EXPECT_EQ(hour(), 0);
  {
    // In a TZ string the number counts hours west of Greenwich, so JST-9 is nine hours ahead and
    // turns hour 0 into 9. EST5 is five behind, which gives 19 on the day before.
    kit::ScopedEnv tz("TZ", "JST-9");
    EXPECT_EQ(hour(), 9);
    tz.set("EST5");
    EXPECT_EQ(hour(), 19);
  }
  // The inner guard puts back the outer one's UTC0, not the zone the test process started with.
  EXPECT_EQ(hour(), 0);
}

TEST(KitWait, EventuallyPollsUntilTrueOrDeadline) {
  int calls = 0;
  EXPECT_TRUE(kit::eventually([&] { return ++calls == 3; }));
  // Exactly three calls: polling stops at the first true result, and the condition is not called
  // again afterwards.
  EXPECT_EQ(calls, 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(kit::eventually([] { return false; }, 200ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 15s);
}

// --- PrivateSyslog -------------------------------------------------------------------------

class KitSyslog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below need no check of
    // their own.
    if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  }
};

TEST_F(KitSyslog, MessagesFileIsSharedBothWays) {
  kit::PrivateSyslog sys;
  // Noted before the run, because the host may or may not have this socket; the test asks only
  // that nothing changes.
  bool host_devlog = kit::exists("/dev/log");
  { std::ofstream(sys.messages, std::ios::app) << "Jan  1 00:00:00 host written by the test\n"; }
  kit::write_file(sys.messages + ".0", "older generation\n");
  auto r = sys.run(
      {"/bin/sh", "-c",
       "cat /var/log/messages /var/log/messages.0; echo 'from inside' >> /var/log/messages; "
       "echo x > /dev/null && test -c /dev/null && test -S /dev/log && echo devs-ok"},
      with_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Jan  1 00:00:00 host written by the test\nolder generation\ndevs-ok\n");
  // An exact comparison: the line appended inside must land in the same file, after the host's
  // line, with nothing else added.
  EXPECT_EQ(kit::read_file(sys.messages),
            "Jan  1 00:00:00 host written by the test\nfrom inside\n");
  // The host's /dev is not touched.
  EXPECT_EQ(kit::exists("/dev/log"), host_devlog);
}

TEST_F(KitSyslog, SyslogReachesTheTestSocket) {
  kit::PrivateSyslog sys;
  auto r = sys.run({QLX_KIT_SYSLOG_PROBE, "probe", "message"}, with_env({}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(sys.wait_for(1));
  auto got = sys.received();
  EXPECT_NE(got[0].find("qlxprobe["), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("probe message"), std::string::npos) << got[0];
  // The priority is the facility plus the level: LOG_USER is 1 << 3 = 8 and LOG_WARNING is 4,
  // together 12.
  EXPECT_EQ(got[0].rfind("<12>", 0), 0u) << got[0];  // LOG_USER | LOG_WARNING

  auto l = sys.run({"/usr/bin/logger", "-t", "qlxtag", "from logger"}, with_env());
  EXPECT_EQ(l.exit_code, 0) << l.err;
  // The count covers everything received since sys was made, so the probe's message is the first
  // and logger's the second.
  ASSERT_TRUE(sys.wait_for(2));
  EXPECT_NE(sys.received()[1].find("qlxtag: from logger"), std::string::npos) << sys.received()[1];
}

TEST_F(KitSyslog, EnvironmentAndExitCodePassThrough) {
  kit::PrivateSyslog sys;
  auto r = sys.run({"/usr/bin/env"}, with_env({{"ONLY", "this"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ONLY=this\n");
  EXPECT_EQ(sys.run({"/bin/sh", "-c", "exit 7"}, with_env()).exit_code, 7);
  // wrap() only builds the command line, so the same namespace also works for a background
  // process. bg is declared after sys and is therefore killed before sys goes away.
  kit::Background bg(sys.wrap({"/bin/sh", "-c", "echo up; exec sleep 100"}), with_env());
  EXPECT_TRUE(kit::eventually([&] { return bg.out() == "up\n"; }));
}

// --- SnmpAgent -----------------------------------------------------------------------------

class KitSnmp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::SnmpAgent::available()) GTEST_SKIP() << "snmpd and the snmp tools are not installed";
  }
  // -On prints object identifiers as numbers, so the expected texts do not depend on installed MIB
  // files. SNMPCONFPATH makes the tools read the agent's own client settings.
  kit::RunResult snmp(const kit::SnmpAgent& agent, const std::string& tool,
                      const std::string& oid) {
    kit::RunOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"SNMPCONFPATH", agent.client_conf_dir()}};
    o.deadline = 10s;
    return kit::run({"/usr/bin/" + tool, "-v2c", "-c", agent.community(), "-On", agent.peer(), oid},
                    o);
  }
};

TEST_F(KitSnmp, AnswersGetAndGetNextFromTheFixture) {
  // The entries are out of order on purpose, with 10 before 9, so the agent has to sort them by
  // number. A string value runs to the end of its line, blanks included.
  kit::SnmpAgent agent(
      ".1.3.6.1.4.1.99999.1.2.0 integer 3\n"
      ".1.3.6.1.4.1.99999.1.10.0 string hello world\n"
      "# a comment\n"
      ".1.3.6.1.4.1.99999.1.9.0 gauge 7\n");
  EXPECT_GT(agent.port(), 0);
  EXPECT_EQ(agent.peer(), "127.0.0.1:" + std::to_string(agent.port()));

  struct Case {
    std::string tool, oid, expect;
  };
  for (const auto& c : std::vector<Case>{
           {"snmpget", ".1.3.6.1.4.1.99999.1.2.0", ".1.3.6.1.4.1.99999.1.2.0 = INTEGER: 3"},
           {"snmpget", ".1.3.6.1.4.1.99999.1.10.0",
            ".1.3.6.1.4.1.99999.1.10.0 = STRING: \"hello world\""},
           {"snmpget", ".1.3.6.1.4.1.99999.1.3.0", "No Such"},
           {"snmpgetnext", ".1.3.6.1.4.1.99999", ".1.3.6.1.4.1.99999.1.2.0 = INTEGER: 3"},
           // numeric order: 9 comes before 10
           {"snmpgetnext", ".1.3.6.1.4.1.99999.1.2.0", ".1.3.6.1.4.1.99999.1.9.0 = Gauge32: 7"},
           {"snmpgetnext", ".1.3.6.1.4.1.99999.1.9.0",
            ".1.3.6.1.4.1.99999.1.10.0 = STRING: \"hello world\""},
       }) {
    auto r = snmp(agent, c.tool, c.oid);
    EXPECT_NE(r.out.find(c.expect), std::string::npos)
        << c.tool << " " << c.oid << ": " << r.out << r.err;
  }
  // What follows the last entry is up to the agent, so the test asks only that no object of the
  // fixture comes back, as it would if the search started again from the top.
  auto past = snmp(agent, "snmpgetnext", ".1.3.6.1.4.1.99999.1.10.0");
  EXPECT_EQ(past.out.find(".1.3.6.1.4.1.99999."), std::string::npos) << past.out;
}

TEST_F(KitSnmp, ClientConfigurationGivesShortTimeouts) {
  // This agent is never queried; it only supplies the client configuration used below.
  kit::SnmpAgent agent(".1.3.6.1.4.1.99999.1.1.0 integer 1\n");
  EXPECT_EQ(kit::read_file(agent.client_conf_dir() + "/snmp.conf").find("timeout 1"), 0u);
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"SNMPCONFPATH", agent.client_conf_dir()}};
  auto start = std::chrono::steady_clock::now();
  // Nobody answers on this port: the client gives up after one second, without retries.
  auto r = kit::run({"/usr/bin/snmpget", "-v2c", "-c", "public",
                     "127.0.0.1:" + std::to_string(kit::free_port()), ".1.3.6.1.4.1.99999.1.1.0"},
                    o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
  EXPECT_LT(took, 20s);
}

}  // namespace
