// snap against a real qlxd in a temporary tree with stand-in modules (parts, analysis,
// prognosis and a few plain ones) and the stand-in extract_statlist: the tree, the reply
// files, the derived requests, the MB side, the system log, a qlxd that stops answering and
// the failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys.h"
#include "snapshot/snap_client.h"
#include "tests/kit/kit.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/kit/small_tmpfs.h"
#include "tests/snapshot/snapshot_fixture.h"

namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
// terminated even when it is cut. At most 99 characters of it are kept, which limits the directory
// name to 104 with the prefix.
std::string host_id() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return "NOID_" + std::string(buf).substr(0, 99);
}

// A shell script body where $1 is the word after the module name. The doubled backslashes leave \t
// and \n for the shell's printf. The third column of list (E001, E002) is what a later show
// request takes as its argument, and show prints QLX_SVTYPE so a test can tell the MB side from
// the plain one.
const char* const kParts =
    "case \"$1\" in\n"
    "list) printf '1\\t1\\tE001\\t1\\tx\\n2\\t0\\tE002\\t1\\ty\\n' ;;\n"
    "show) printf 'detail %s %s\\n' \"$2\" \"${QLX_SVTYPE:-SB}\" ;;\n"
    "esac\n";
// Rows of list are id;label;features. The three rows cover both features, logsnap alone and no
// feature, and the head line without a comma must lead to no show request. Other sub-commands echo
// their arguments, so a reply proves what the module was given.
const char* const kAnalysis =
    "case \"$1\" in\n"
    "list) printf 'syslog;System log;head,logsnap\\nmessages;Messages;logsnap\\nplain;Plain;\\n' "
    ";;\n"
    "head) printf 'k1,first\\nk2,second\\nnocomma\\n' ;;\n"
    "*) printf '%s\\n' \"$*\" ;;\n"
    "esac\n";
// The names from statlist come back as show requests by way of extract_statlist, and show again
// prints the side it ran for.
const char* const kPrognosis =
    "case \"$1\" in\n"
    "statlist) printf 'cpu\\ndisk\\n' ;;\n"
    "show) printf 'stat %s %s\\n' \"$2\" \"${QLX_SVTYPE:-SB}\" ;;\n"
    "esac\n";

// Two tab-separated times as they appear in a reply's file name: %09 is the tab, %2d the minus,
// %3a the colon and %2b the plus, while letters and digits stay. Decoded, the first is
// 1970-01-01T00:00:00+00:00.
constexpr const char* kTimes =
    "%091970%2d01%2d01T00%3a00%3a00%2b00%3a00%092037%2d12%2d31T23%3a59%3a59%2b00%3a00";

class SnapE2E : public testing::Test {
 protected:
  // A skip here keeps the test body from running. Modules and scripts are put in place now, and
  // the tests start qlxd later, once their command lists are written too.
  void SetUp() override {
    if (!kit::exists(kit::program("qlxd"))) GTEST_SKIP() << "qlxd is not built";
    q.tree.install_script("extract_statlist", snaptest::standin("extract_statlist"));
    q.module("echo", "printf '%s\\n' \"$*\"\n");
    q.module("parts", qlxtest::record() + kParts);
    q.module("analysis", qlxtest::record() + kAnalysis);
    q.module("prognosis", kPrognosis);
    q.module("long", "head -c 3000 /dev/zero | tr '\\0' L; echo\n");
    // The limit of 4 seconds is shorter than the sleep of 8, so the answer is qlxd's time-out and
    // not the script's end.
    q.module("hang", "sleep 8\n", 4);
  }

  // A void function, because ASSERT_TRUE can only be used where a plain return is allowed.
  void start() { ASSERT_TRUE(q.start()) << q.diag(); }

  // Runs the real program as "snap -p port" followed by args, so {"-d", dir, "snap"} becomes "snap
  // -p port -d dir snap". With ns the run takes place inside the private system log.
  kit::RunResult snap(std::vector<std::string> args, kit::Env extra = {},
                      const kit::PrivateSyslog* ns = nullptr) {
    std::vector<std::string> argv{kit::program("snap"), "-p", std::to_string(q.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = q.env();
    // Assigned after q.env(), so a test's own value wins over the fixture's for the same name.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.deadline = 60s;
    return ns ? ns->run(argv, o) : kit::run(argv, o);
  }

  // The name is the request in its escaped form: the reply to "echo", tab, "one" is in
  // "echo%09one".
  std::string cmd(const std::string& name) const {
    return kit::read_file(dir + "/hosts/" + host_id() + "/cmd/" + name);
  }
  // Tells a request that was not made from one whose reply file is there but empty.
  bool has_cmd(const std::string& name) const {
    return kit::exists(dir + "/hosts/" + host_id() + "/cmd/" + name);
  }
  std::string trace() const { return kit::read_file(q.tree.log + "/capturectl_log"); }

  // q must stay declared before dir, since dir is built from q's tree when the fixture is
  // constructed.
  qlxtest::Qlxd q;
  std::string dir = q.tree.temp + "/snaptree";
};

TEST_F(SnapE2E, FillsTheTreeFromQlxdsAnswers) {
  q.tree.put(q.tree.data, "qlx_version", "QLX 3.6.1\nbuild 7\n");
  // The list mixes lines to run with lines to pass over: a comment, and a line that starts with a
  // blank. The three UTF-8 bytes test the escaping of file names, long gives a line of 3000
  // characters, and nosuch names a module that does not exist.
  q.tree.put(q.tree.data, "capturectl_snap.cmd",
             "# snapshot command list\n"
             "echo\tone\n"
             " echo\tskipped\n"
             "parts\tlist\n"
             "analysis\tlist\n"
             "prognosis\tstatlist\n"
             "echo\t\xe3\x81\x82\n"
             "long\n"
             "nosuch\n");
  // The MB list is present on purpose: that it is not run below must come from the system type,
  // not from a missing file.
  q.tree.put(q.tree.data, "capturectl_snap_mb.cmd", "MB\techo\tmb\n");
  ::mkdir(dir.c_str(), 0755);
  kit::write_file(dir + "/stale", "old snapshot\n");  // the old tree goes
  start();

  auto r = snap({"-d", dir, "snap"});
  ASSERT_EQ(r.exit_code, 0) << trace();
  EXPECT_TRUE(contains(trace(), "snap:complete.\n"));
  EXPECT_FALSE(kit::exists(dir + "/stale"));

  // the tree
  const std::string host = dir + "/hosts/" + host_id();
  EXPECT_TRUE(contains(kit::read_file(dir + "/customers/" + host_id()), "127.0.0.1\n"));
  const std::string index = kit::read_file(host + "/index");
  // regex_match has to cover the whole file, so an extra or missing line fails. Only the date may
  // vary. The product name is the first line of qlx_version, without "build 7".
  EXPECT_TRUE(std::regex_match(
      index,
      std::regex(
          "<\\?xml version=\"1.0\"\\?>\n"
          "<snap version=\"1.0\">\n"
          "  <product name=\"QLX 3.6.1\"/>\n"
          "  <creator name=\"capturectl 3.6.1-100407162353\"/>\n"
          "  <generate date=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d\"/>\n"
          "  <option arg=\"snap\"/>\n"
          "</snap>\n")))
      << index;
  EXPECT_TRUE(kit::exists(host + "/snap"));

  // the list's replies
  EXPECT_EQ(cmd("echo%09one"), "one\n__over__ 0 0\n");
  EXPECT_FALSE(has_cmd("%20echo%09skipped"));
  // Only the file name is escaped, byte by byte in lower-case hex; the content keeps the raw
  // bytes.
  EXPECT_EQ(cmd("echo%09%e3%81%82"), "\xe3\x81\x82\n__over__ 0 0\n");
  EXPECT_EQ(cmd("long"), std::string(3000, 'L') + "\n__over__ 0 0\n");
  // An unknown module ends its reply with this line in place of the __over__ line. It counts as an
  // answer: the run above still ended with exit code 0.
  EXPECT_EQ(cmd("nosuch"), "__unsupported__\n");
  EXPECT_EQ(cmd("parts%09list"), "1\t1\tE001\t1\tx\n2\t0\tE002\t1\ty\n__over__ 0 0\n");

  // statistics: extract_statlist read the statlist reply and its requests were run
  auto calls = qlxtest::split_lines(kit::read_file(q.tree.temp + "/extract_calls.log"));
  // One call, because without a blade there is no MB side that would need a second.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], host + "/cmd/prognosis%09statlist");
  EXPECT_EQ(cmd("prognosis%09show%09cpu"), "stat cpu SB\n__over__ 0 0\n");
  EXPECT_EQ(cmd("prognosis%09show%09disk"), "stat disk SB\n__over__ 0 0\n");

  // parts: one show per listed error, none for the terminating line
  EXPECT_EQ(cmd("parts%09show%09E001"), "detail E001 SB\n__over__ 0 0\n");
  EXPECT_EQ(cmd("parts%09show%09E002"), "detail E002 SB\n__over__ 0 0\n");
  // Split at blanks, the terminating line "__over__ 0 0" has "0" as its third field, so a parser
  // that took it for a row would ask for "parts show 0".
  EXPECT_FALSE(has_cmd("parts%09show%090"));

  // analysis: head, then a show per head line with a comma; show2 for logsnap
  EXPECT_EQ(cmd(std::string("analysis%09head%09syslog") + kTimes),
            "k1,first\nk2,second\nnocomma\n__over__ 0 0\n");
  // The key is the part of the head line before the comma: "k1,first" gives k1. The echoed
  // arguments show that the times reach the module unescaped.
  EXPECT_EQ(cmd(std::string("analysis%09show%09syslog") + kTimes + "%09k1"),
            "show syslog 1970-01-01T00:00:00+00:00 2037-12-31T23:59:59+00:00 k1\n__over__ 0 0\n");
  EXPECT_TRUE(has_cmd(std::string("analysis%09show%09syslog") + kTimes + "%09k2"));
  EXPECT_FALSE(has_cmd(std::string("analysis%09show%09syslog") + kTimes + "%09nocomma"));
  // syslog has both features, so it gets show2 besides the show requests; show2 takes the times
  // but no key.
  EXPECT_EQ(cmd(std::string("analysis%09show2%09syslog") + kTimes),
            "show2 syslog 1970-01-01T00:00:00+00:00 2037-12-31T23:59:59+00:00\n__over__ 0 0\n");
  // the messages are snap's own answer, never a request to qlxd
  const std::string messages = cmd(std::string("analysis%09show2%09messages") + kTimes);
  // 13 is the length of the terminating line with its line feed. The rest is not compared, since
  // it comes from the machine's own system log. The size check comes first because a shorter reply
  // would make the subtraction wrap around.
  ASSERT_GE(messages.size(), 13u);
  EXPECT_EQ(messages.substr(messages.size() - 13), "__over__ 0 0\n");
  for (const auto& c : q.calls()) EXPECT_FALSE(contains(c, "show2 messages")) << c;
  // plain lists no features, so no head request may follow from it.
  EXPECT_FALSE(has_cmd(std::string("analysis%09head%09plain") + kTimes));

  // no blade: the MB list is not read
  EXPECT_FALSE(has_cmd("MB%09echo%09mb"));
  EXPECT_FALSE(contains(trace(), "snap:system is Blade"));
  EXPECT_TRUE(contains(trace(), "snap:issue \"echo\tone\"\n"));
  // 60 seconds is the limit when the test sets no QLX_SNAP_TIMEOUT.
  EXPECT_TRUE(contains(trace(), "snap:timeout 60 secs\n"));
}

TEST_F(SnapE2E, ABladeSystemAlsoRunsTheManagementBoardSide) {
  q.tree.put(q.tree.data, "capturectl_snap.cmd", "parts\tlist\n");
  q.tree.put(q.tree.data, "capturectl_snap_mb.cmd",
             "MB\tparts\tlist\nMB\tanalysis\tlist\nMB\tprognosis\tstatlist\n");
  start();
  // QLX_type is what makes this run a blade; the lists and modules are otherwise used as in a
  // plain run.
  auto r = snap({"-d", dir, "snap"}, {{"QLX_type", "IAbl"}});
  ASSERT_EQ(r.exit_code, 0) << trace();
  EXPECT_TRUE(contains(trace(), "snap:system is Blade\n"));
  EXPECT_EQ(cmd("parts%09show%09E001"), "detail E001 SB\n__over__ 0 0\n");
  EXPECT_EQ(cmd("MB%09parts%09list"), "1\t1\tE001\t1\tx\n2\t0\tE002\t1\ty\n__over__ 0 0\n");
  // The MB prefix stays in the file name but is not passed to the module as an argument: the
  // script still sees show as $1, and the side arrives in QLX_SVTYPE.
  EXPECT_EQ(cmd("MB%09parts%09show%09E002"), "detail E002 MB\n__over__ 0 0\n");
  EXPECT_EQ(cmd("MB%09prognosis%09show%09disk"), "stat disk MB\n__over__ 0 0\n");
  EXPECT_EQ(cmd(std::string("MB%09analysis%09show%09syslog") + kTimes + "%09k2"),
            "show syslog 1970-01-01T00:00:00+00:00 2037-12-31T23:59:59+00:00 k2\n__over__ 0 0\n");
  // the MB side's messages request goes to qlxd like any other
  EXPECT_TRUE(has_cmd(std::string("MB%09analysis%09show2%09messages") + kTimes));
  auto calls = qlxtest::split_lines(kit::read_file(q.tree.temp + "/extract_calls.log"));
  // Two calls are expected although only the MB list asks for a statlist. The MB side's call is
  // the second, and it carries MB as an extra argument.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], dir + "/hosts/" + host_id() + "/cmd/MB%09prognosis%09statlist MB");
}

TEST_F(SnapE2E, TheSystemLogIsCopiedOldestFirst) {
  if (!kit::PrivateSyslog::available()) GTEST_SKIP() << kit::PrivateSyslog::why_not();
  kit::PrivateSyslog ns;
  // The directory part of the private messages file; the rotated files must lie beside it to be
  // found under /var/log inside the run.
  const std::string logdir = ns.messages.substr(0, ns.messages.rfind('/'));
  kit::write_file(ns.messages, "now\n");
  kit::write_file(logdir + "/messages.0", "yesterday\n");
  kit::write_file(logdir + "/messages.1", "before\n");
  // The words from and to are not times, and still the reply below holds all three files whole.
  q.tree.put(q.tree.data, "capturectl_snap.cmd", "analysis\tshow2\tmessages\tfrom\tto\n");
  start();
  auto r = snap({"-d", dir, "snap"}, {}, &ns);
  ASSERT_EQ(r.exit_code, 0) << r.err << trace();
  // A higher number is an older file, so the order is messages.1, messages.0, messages.
  EXPECT_EQ(cmd("analysis%09show2%09messages%09from%09to"),
            "before\nyesterday\nnow\n__over__ 0 0\n");
  // Reading starts at higher numbers than exist here. A missing file (errno 2, ENOENT) is traced
  // and passed over without failing the run.
  EXPECT_TRUE(
      contains(trace(), "snap:Warning:messagelog /var/log/messages.4 can not open. errno=2\n"));
  EXPECT_TRUE(contains(trace(), "snap:msglog:reading /var/log/messages.1...\n"));
  // qlxd's own probes may run parts status; the messages never reach a module
  EXPECT_FALSE(contains(kit::read_file(q.tree.temp + "/calls.log"), "show2"));
}

TEST_F(SnapE2E, AQlxdThatStopsAnsweringCostsEachRequestItsLimit) {
  // hang answers (with qlxd's time-out) after 4 seconds; snap waits 3 seconds for each line.
  q.tree.put(q.tree.data, "capturectl_snap.cmd", "hang\necho\ta\necho\tb\necho\tc\n");
  start();
  // snap gives up on hang after 3 seconds and goes on with "echo a", while the answer to hang is
  // due at about 4 seconds and has to be skipped.
  auto r = snap({"-d", dir, "snap"}, {{"QLX_SNAP_TIMEOUT", "3"}});
  // The replies lost to the time limit make the snapshot incomplete.
  ASSERT_EQ(r.exit_code, 2) << trace();
  EXPECT_TRUE(contains(trace(), "snap:incomplete. "));
  EXPECT_TRUE(contains(trace(), "snap:timeout 3 secs\n"));
  // Trace texts are matched byte for byte, spelling included.
  EXPECT_TRUE(contains(trace(), "snap:interruptted while socket reading.\n"));
  EXPECT_TRUE(contains(trace(), "snap:read_line fails, size=-1(command=hang)\n"));
  EXPECT_EQ(cmd("hang"), "");
  // a late reply never lands in the file of the request after it
  for (const char* w : {"a", "b"}) {
    // Whether a and b get their answers in time depends on how far qlxd lags behind, so an empty
    // file is accepted. Another request's text is not.
    const std::string got = cmd(std::string("echo%09") + w);
    EXPECT_TRUE(got.empty() || got == std::string(w) + "\n__over__ 0 0\n") << w << ": " << got;
  }
  // By the third echo the connection has caught up, so here the reply is required.
  EXPECT_EQ(cmd("echo%09c"), "c\n__over__ 0 0\n");
}

// A listening socket that accepts and never answers: snap gets as far as its tree.
struct SilentServer {
  // port stays 0 when the socket could not be set up; tests check it before they run snap.
  int fd = -1, port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port = kit::free_port();
    a.sin_port = htons(static_cast<uint16_t>(port));
    // There is no accept call: the kernel completes connections from the listen queue, so snap's
    // connect succeeds and then nothing is ever sent.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
      port = 0;
  }
  ~SilentServer() { ::close(fd); }
};

// A peer on the operator port that answers each request as the test says: the reply text, or
// nullopt to close the connection. It serves one connection.
class FakeQlxd {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request, int fd)>;
  // The answer function runs on the serving thread and gets the connection's descriptor, so it can
  // also write by itself. The socket listens before the thread starts, so a client may connect as
  // soon as the constructor returns.
  explicit FakeQlxd(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = kit::free_port();
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
      port_ = 0;
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes an accept4 that still waits, in case no client ever
  // came. A connection being served is not touched by this; its loop ends when the client closes.
  ~FakeQlxd() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, so the thread cannot use a descriptor number that has been given to
    // something else.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // One read may bring part of a request or several, so pending carries the rest over to the next
  // round.
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string pending;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          ::close(c);
          return;
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      const std::string request = pending.substr(0, end);
      // Removes the CR LF as well: for "echo", tab, "one" end is 8 and 10 bytes go.
      pending.erase(0, end + 2);
      auto reply = answer_(request, c);
      // An empty answer is tested first, as only a present one may be dereferenced. A failed write
      // also ends the service, since the client is gone.
      if (!reply || !qlx::sys::write_all(c, *reply)) break;
    }
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// For the tests that bring their own peer: a tree and a snap run without a real qlxd. Command
// lists and scripts have to be put into the tree before run.
struct SnapRun {
  kit::QlxTree tree;
  kit::RunResult run(int port, const std::string& dir) {
    kit::RunOptions o;
    o.env = tree.env();
    o.deadline = 120s;
    return kit::run({kit::program("snap"), "-p", std::to_string(port), "-d", dir, "snap"}, o);
  }
  std::string trace() const { return kit::read_file(tree.log + "/capturectl_log"); }
  std::string cmd(const std::string& dir, const std::string& name) const {
    return kit::read_file(dir + "/hosts/" + host_id() + "/cmd/" + name);
  }
};

// qlxd going away in the middle: the replies lost with it make the run end with exit code 2
// (the snapshot is incomplete), never 0.
TEST(Snap, RepliesLostWithQlxdMakeTheSnapshotIncomplete) {
  SnapRun s;
  s.tree.install_script("extract_statlist", snaptest::standin("extract_statlist"));
  s.tree.put(s.tree.data, "capturectl_snap.cmd", "echo\tone\necho\ttwo\necho\tthree\n");
  // The connection closes on the second request, so "two" is read but not answered and "three"
  // finds no peer any more.
  FakeQlxd peer([](const std::string& request, int) -> std::optional<std::string> {
    if (request == "echo\tone") return std::string("one\r\n__over__ 0 0\r\n");
    return std::nullopt;  // qlxd died
  });
  ASSERT_NE(peer.port(), 0);
  const std::string dir = s.tree.temp + "/tree";
  auto r = s.run(peer.port(), dir);
  EXPECT_EQ(r.exit_code, 2) << s.trace();
  EXPECT_EQ(s.cmd(dir, "echo%09one"), "one\n__over__ 0 0\n");
  // Exactly the two requests after the first are counted, and the reply stored before the break
  // stays whole.
  EXPECT_TRUE(contains(s.trace(), "snap:incomplete. 2 replies or requests were lost.\n"))
      << s.trace();
  EXPECT_FALSE(contains(s.trace(), "snap:complete."));
}

// A reply that does not fit the disk: the snapshot is incomplete (exit code 2).
TEST(Snap, AFullDiskMakesTheSnapshotIncomplete) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  SnapRun s;
  s.tree.install_script("extract_statlist", snaptest::standin("extract_statlist"));
  s.tree.put(s.tree.data, "capturectl_snap.cmd", "echo\tbig\necho\tsmall\n");
  // The small file system is mounted below the temporary directory, because snap takes only a tree
  // below that area.
  const std::string area = s.tree.temp + "/small";
  ASSERT_EQ(::mkdir(area.c_str(), 0755), 0);
  kit::SmallTmpfs disk(area, 256 * 1024);
  FakeQlxd peer([](const std::string& request, int) -> std::optional<std::string> {
    if (request == "echo\tbig") {
      std::string r;
      // Each line is stored as 100 bytes, so 4000 of them make 400,000, more than the 262,144
      // bytes of the disk.
      for (int i = 0; i < 4000; ++i) r += std::string(99, 'b') + "\r\n";
      return r + "__over__ 0 0\r\n";
    }
    return std::string("small\r\n__over__ 0 0\r\n");
  });
  ASSERT_NE(peer.port(), 0);
  const std::string dir = area + "/tree";
  auto r = s.run(peer.port(), dir);
  EXPECT_EQ(r.exit_code, 2) << s.trace();
  EXPECT_TRUE(contains(s.trace(), "errno=28\n")) << s.trace();  // ENOSPC
  EXPECT_TRUE(contains(s.trace(), "snap:incomplete. "));
}

// A peer that sends without end: snap stores at most the reply limit, traces the cut, and
// gives the connection up after twice the limit (exit code 1) instead of filling the disk.
TEST(Snap, AnEndlessReplyIsCutAndTheConnectionGivenUp) {
  SnapRun s;
  s.tree.put(s.tree.data, "capturectl_snap.cmd", "echo\tflood\n");
  FakeQlxd peer([](const std::string&, int fd) -> std::optional<std::string> {
    std::string block;
    // 998 characters and CR LF make 1000 bytes a line, so one block is 1,000,000 bytes.
    for (int i = 0; i < 1000; ++i) block += std::string(998, 'f') + "\r\n";
    // Runs until a write fails, which happens once snap has closed its end; the test would hang if
    // snap kept reading.
    while (qlx::sys::write_all(fd, block)) {
    }
    return std::nullopt;
  });
  ASSERT_NE(peer.port(), 0);
  const std::string dir = s.tree.temp + "/tree";
  auto r = s.run(peer.port(), dir);
  // Giving the connection up ends with 1, unlike the 2 of a run that finished with replies lost.
  EXPECT_EQ(r.exit_code, 1) << s.trace();
  EXPECT_TRUE(contains(s.trace(), "snap:Warning:the reply of \"echo\tflood\" is cut at "))
      << s.trace();
  EXPECT_TRUE(contains(s.trace(), "has no end after "));
  // The size is taken from stat, so a file that may be as large as the limit need not be read into
  // memory.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/hosts/" + host_id() + "/cmd/echo%09flood").c_str(), &st), 0);
  EXPECT_LE(static_cast<size_t>(st.st_size), qlx::snapshot::kReplyFileMax);
}

// Only a directory below the snapshot area (QLX_temp) is taken as the tree: anything else
// is refused before anything is removed.
TEST(Snap, ADirectoryOutsideTheSnapshotAreaIsNeverRemoved) {
  SnapRun s;
  // The connection has to succeed here: a refused one also ends with exit code 1, before the
  // directory is looked at.
  SilentServer server;
  ASSERT_NE(server.port, 0);
  const std::string precious = s.tree.data + "/precious";
  ASSERT_EQ(::mkdir(precious.c_str(), 0755), 0);
  kit::write_file(precious + "/keep", "mine\n");
  // A directory beside the area, the area itself, and a path that starts with the area's name but
  // leaves it through "..". The last one shows that comparing the text of the paths is not enough.
  for (const std::string& dir : {precious, s.tree.temp, s.tree.temp + "/../data/precious"}) {
    SCOPED_TRACE(dir);
    auto r = s.run(server.port, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(s.trace(), " is not below the snapshot area ")) << s.trace();
    EXPECT_EQ(kit::read_file(precious + "/keep"), "mine\n");
  }
  EXPECT_TRUE(kit::exists(s.tree.temp));
}

TEST(Snap, OptionsAndFailures) {
  kit::QlxTree tree;
  tree.install_script("extract_statlist", snaptest::standin("extract_statlist"));
  // Only the program name is put in front, so each case sets the port and all other options
  // itself.
  auto run = [&](std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), kit::program("snap"));
    kit::RunOptions o;
    o.env = tree.env();
    o.cwd = cwd;
    return kit::run(args, o);
  };
  auto trace = [&] { return kit::read_file(tree.log + "/capturectl_log"); };
  const std::string usage =
      "Usage: snap.aout [-p port][-i address][-q] devconf|analysis|statistics|error\n";
  // No command, -h, an unknown option and two commands all lead to the usage text. The first set
  // spells out its type because the compiler deduces the element type of the whole list from it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-h", "snap"}, {"-x", "snap"}, {"snap", "snap"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, usage)) << r.err;
  }
  EXPECT_TRUE(contains(trace(), "snap:invalid paramter. usage output\n"));

  auto r = run({"devconf"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(trace(), "snap: unknown option was specified. \"devconf\"\n"));

  // A port number nobody listens on, so the connect is refused (errno 111, ECONNREFUSED).
  const int closed = kit::free_port();
  r = run({"-p", std::to_string(closed), "-d", tree.temp + "/t", "-q", "-f", "x", "snap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(trace(), "[snap] host=\"localhost\" port=" + std::to_string(closed) + "\n"));
  EXPECT_TRUE(contains(trace(), "snap:connect error. errno=111\n")) << trace();
  // The connection comes before the tree, so a failed connect leaves no directory behind.
  EXPECT_FALSE(kit::exists(tree.temp + "/t"));

  SilentServer server;
  ASSERT_NE(server.port, 0);
  const std::string port = std::to_string(server.port);
  // A plain file in the middle of the path makes mkdir fail with errno 20 (ENOTDIR), although the
  // path is below the area.
  kit::write_file(tree.temp + "/file", "x");
  r = run({"-p", port, "-d", tree.temp + "/file/sub", "snap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(trace(), "snap:Error:mkdir " + tree.temp + "/file/sub error. errno=20\n"));

  // No command lists: each is traced and skipped. The working directory is never removed:
  // the tree is made inside it.
  const std::string work = tree.temp + "/work";
  ::mkdir(work.c_str(), 0755);
  kit::write_file(work + "/keep", "mine\n");
  r = run({"-p", port, "-d", ".", "snap"}, work);
  // With no lists no request is sent, so a server that stays silent is enough and nothing counts
  // as lost.
  EXPECT_EQ(r.exit_code, 0) << trace();
  EXPECT_EQ(kit::read_file(work + "/keep"), "mine\n");
  EXPECT_TRUE(kit::exists(work + "/hosts/" + host_id() + "/index"));
  EXPECT_TRUE(contains(
      trace(), "snap:failed to open file=\"" + tree.data + "/capturectl_snap.cmd\" errno=2\n"));
  // The steps that derive requests still run without their list replies and trace the missing
  // file. The path starts with "./" because the directory is used as given.
  EXPECT_TRUE(contains(
      trace(), "run_partslist: ./hosts/" + host_id() + "/cmd/parts%09list open error, errno=2\n"));
  EXPECT_TRUE(contains(trace(), "run_analysislist: ./hosts/" + host_id() +
                                    "/cmd/analysis%09list open error, errno=2\n"));
}

}  // namespace
