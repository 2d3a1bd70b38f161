// The tools against a real qlxd on loopback: qlxctl and qlxlink exit codes, and a login
// with a password that qlxpasswd stored.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scheduler/sha256.h"
#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/tools/passwd_pty.h"

namespace {

using namespace std::chrono_literals;

// Runs the command-line clients and a raw line connection against a freshly started daemon and
// checks what comes back. The fixture registers small shell modules, then starts the daemon; each
// test sends requests through this helper and compares exit code and output. A module's own exit
// code passes through the client, while 100 stands for a request that ended without one. The
// password test stays outside the fixture because its password must be stored before the daemon
// starts.
kit::RunResult client(const std::string& prog, const qlxtest::Qlxd& q,
                      std::vector<std::string> args) {
  // Program and port go in front, so a case may begin with a client option such as -q or -H.
  args.insert(args.begin(), {kit::program(prog), "-p", std::to_string(q.port)});
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.deadline = 60s;
  return kit::run(args, o);
}

class WithQlxd : public testing::Test {
 protected:
  void SetUp() override {
    if (!kit::exists(kit::program("qlxd"))) GTEST_SKIP() << "qlxd is not built";
    // Modules are registered before start(). This one returns its first argument as both output
    // and exit code, so a case can pick its result.
    q.module("exitcode", qlxtest::record() + "echo \"out $1\"\nexit \"$1\"\n");
    q.module("selfkill", "echo before\nkill -9 $$\n");
    q.module("slow", "sleep 30\n", 1);
    // The pid file lets a test kill the module later; the 10 second sleep leaves time to stop the
    // daemon between the two lines of output.
    q.module("talk", "echo $$ > \"$QLX_temp/talk.pid\"\necho first\nsleep 10\necho late\n", 20);
    ASSERT_TRUE(q.start()) << q.trace();
  }
  // gtest builds a new fixture for each test, so a module switched off or a daemon killed in one
  // test does not affect the next.
  qlxtest::Qlxd q;
};

TEST_F(WithQlxd, ExitCodesOfBothClients) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"exitcode", "2"}, 2, "out 2\n"},
      {{"exitcode", "0"}, 0, "out 0\n"},
      {{"-q", "exitcode", "3"}, 3, ""},
      {{"selfkill"}, 100, "before\n"},  // __over__ 0 9
      {{"slow"}, 100, ""},              // __timeout__
      {{"nosuch", "x"}, 100, ""},       // __unsupported__
      {{"status"}, 0, ""},              // internal command, checked for its code only
  };
  for (const char* prog : {"qlxctl", "qlxlink"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(prog) + " " + c.args.front() +
                   (c.args.size() > 1 ? " " + c.args[1] : ""));
      auto r = client(prog, q, c.args);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, c.code) << r.err;
      if (c.args.front() != "status") {
        EXPECT_EQ(r.out, c.out);
      }
    }
  }
  // the operands arrive as the module's arguments
  auto calls = q.calls();
  ASSERT_FALSE(calls.empty());
  // The oldest call comes from the first table row run through qlxctl: argument 2, an empty field,
  // then the loopback address. Reordering the table changes this value.
  EXPECT_EQ(calls.front(), "2||127.0.0.1");
}

TEST_F(WithQlxd, SwitchedOffModuleIsBusy) {
  EXPECT_EQ(client("qlxctl", q, {"modcntl", "exitcode", "off"}).exit_code, 0);
  auto r = client("qlxctl", q, {"exitcode", "0"});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(client("qlxctl", q, {"modcntl", "exitcode", "on"}).exit_code, 0);
  EXPECT_EQ(client("qlxctl", q, {"exitcode", "0"}).exit_code, 0);
  // modcntl with a name not in the list: the failure ending, 1
  r = client("qlxlink", q, {"modcntl", "nosuch", "on"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error:modcntl:Invalid module name\n");
}

TEST_F(WithQlxd, HelloStepThenRequest) {
  auto r = client("qlxctl", q, {"-H", "exitcode", "4"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "out 4\n");
}

TEST_F(WithQlxd, DaemonStoppingMidReplyEnds100) {
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  kit::Background c({kit::program("qlxctl"), "-p", std::to_string(q.port), "talk"}, o);
  // Waiting for the first line makes sure the kill lands in the middle of a reply, not before it.
  ASSERT_TRUE(kit::eventually([&] { return c.out().find("first\n") != std::string::npos; }, 20s));
  ASSERT_TRUE(c.running());
  // SIGKILL leaves the daemon no chance to send an ending line, so the client has to notice the
  // lost connection itself.
  q.proc->kill(SIGKILL);
  auto r = c.wait(20s);
  ASSERT_TRUE(r) << "the client hangs after qlxd went away";
  EXPECT_EQ(r->exit_code, 100);
  EXPECT_EQ(r->out, "first\n");
  // the module runs in a session of its own; it goes with its group
  if (pid_t m = qlxtest::Qlxd::read_pid(q.tree.temp + "/talk.pid"); m > 0) ::kill(-m, SIGKILL);
}

TEST(WithQlxdPassword, LoginWithTheStoredPassword) {
  if (!kit::exists(kit::program("qlxd"))) GTEST_SKIP() << "qlxd is not built";
  qlxtest::Qlxd q;
  q.module("exitcode", "echo \"out $1\"\nexit \"$1\"\n");
  const std::string password = "Remote pass #7";
  auto pw = toolstest::run_passwd({"-e"}, q.tree.env(), {password, password});
  ASSERT_EQ(pw.exit_code, 0) << pw.out;
  const std::string file = kit::read_file(q.tree.data + "/password");
  // 64 hash characters, one separator, 8 salt characters from offset 65, and one closing character
  // make 74.
  ASSERT_EQ(file.size(), 74u) << file;
  const std::string salt = file.substr(65, 8);
  ASSERT_TRUE(q.start()) << q.trace();

  kit::LineClient remote(q.port, "127.0.0.2");
  ASSERT_TRUE(remote.connected());
  remote.send("exitcode\t0\r\n");
  const std::string challenge = remote.reply();
  ASSERT_EQ(challenge.rfind("__unauth__ ", 0), 0u) << challenge;
  // The prefix "__unauth__ " is 11 characters long, so the nonce fills offsets 11 to 74 and the
  // salt follows after a space.
  const std::string nonce = challenge.substr(11, 64);
  EXPECT_EQ(challenge.substr(11 + 64), " " + salt + "\r\n");

  const std::string cnonce(64, 'c');
  // a wrong password is refused with the failure ending
  const std::string wrong = qlx::sha256_hex(qlx::sha256_hex("not it:" + salt) + nonce + cnonce);
  remote.send("login\t" + wrong + "\t" + nonce + "\t" + cnonce + "\r\n");
  EXPECT_EQ(remote.reply(), "__over__ 1 0\r\n");
  // the stored password logs in
  const std::string hash = qlx::sha256_hex(password + ":" + salt);
  // The nonce from the first challenge is used again, so this also shows that a refused login does
  // not use it up.
  const std::string response = qlx::sha256_hex(hash + nonce + cnonce);
  remote.send("login\t" + response + "\t" + nonce + "\t" + cnonce + "\r\n");
  EXPECT_EQ(remote.reply(), "__over__ 0 0\r\n");
  remote.send("exitcode\t5\r\n");
  // The login holds for the connection; the module's line feed arrives as CR LF, and its exit code
  // is the first number of the ending.
  EXPECT_EQ(remote.reply(), "out 5\r\n__over__ 5 0\r\n");

  // the local clients need no login
  auto r = client("qlxctl", q, {"exitcode", "6"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.out, "out 6\n");
}

}  // namespace
