// qlxd start-up: command line, required environment, configuration, supervisor, pid files,
// the start-up sequence, the daemon trace and the ends of the daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>

#include "scheduler/config.h"
#include "scheduler/modules.h"
#include "tests/kit/kill_at.h"
#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::Qlxd;

bool contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// ---- command line and environment ----

TEST(QlxdStart, VersionAsFirstArgumentNeedsNoEnvironment) {
  kit::RunOptions o;  // empty environment
  auto r = kit::run({kit::program("qlxd"), "-v"}, o);
  EXPECT_EQ(r.exit_code, 0);
  // The whole output must be the version, a dash, twelve digits and a line feed.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(3\.6\.1-\d{12}\n)"))) << r.out;
}

TEST(QlxdStart, VersionElsewhereAfterTheEnvironmentCheck) {
  kit::QlxTree t;
  kit::RunOptions o;
  o.env = t.env();
  auto r = kit::run({kit::program("qlxd"), "-D", "-V"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(3\.6\.1-\d{12}\n)"))) << r.out;
  o.env = {};
  r = kit::run({kit::program("qlxd"), "-D", "-v"}, o);
  EXPECT_EQ(r.exit_code, 1) << "without environment -v elsewhere is not reached";
}

TEST(QlxdStart, EachMissingVariableIsNamed) {
  kit::QlxTree t;
  for (const char* v :
       {"QLX_bin", "QLX_config", "QLX_temp", "QLX_update", "QLX_data", "QLX_log", "QLX_PIPE"}) {
    kit::RunOptions o;
    o.env = t.env();
    // One variable is taken away per round. The error text is compared as a whole, so naming a
    // second variable would fail the test too.
    o.env.erase(v);
    auto r = kit::run({kit::program("qlxd"), "-d", "A"}, o);
    EXPECT_EQ(r.exit_code, 1) << v;
    EXPECT_EQ(r.err, std::string("Error:environment variable ") + v +
                         " does not set.\nQLX scheduler failed.\n");
  }
  kit::RunOptions o;
  // With nothing set, the check must go through the full list before it gives up, naming the
  // variables in a fixed order and ending with one closing line.
  auto r = kit::run({kit::program("qlxd")}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error:environment variable QLX_bin does not set.\n"
            "Error:environment variable QLX_config does not set.\n"
            "Error:environment variable QLX_temp does not set.\n"
            "Error:environment variable QLX_update does not set.\n"
            "Error:environment variable QLX_data does not set.\n"
            "Error:environment variable QLX_log does not set.\n"
            "Error:environment variable QLX_PIPE does not set.\n"
            "QLX scheduler failed.\n");
}

TEST(QlxdStart, BadOptionsPrintTheUsage) {
  kit::QlxTree t;
  // An unknown option, a bad letter for -d, a port that is no number, a pend time that is not
  // positive and a left-over word. The environment is complete, so the usage text cannot be hidden
  // behind the environment check.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-x"}, {"-d", "Q"}, {"-p", "abc"}, {"-t", "0"}, {"extra"}}) {
    std::vector<std::string> argv{kit::program("qlxd")};
    argv.insert(argv.end(), args.begin(), args.end());
    kit::RunOptions o;
    o.env = t.env();
    auto r = kit::run(argv, o);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "Usage: qlxd -c -D -p port -t pendtime -v -N nice\n") << args[0];
  }
}

TEST(QlxdStart, NoPortIsAFailure) {
  // With such an entry the daemon would find a port there, and the failure looked for here could
  // not happen.
  if (getservbyname("qlxport", "tcp")) GTEST_SKIP() << "this host has a qlxport services entry";
  Qlxd q;
  // Zero is not a positive number, so the setting counts as absent and the services entry is the
  // last source left.
  q.qlxd_conf = "[qlxd]\nport_no=0\n";  // 0 is not taken
  q.write_config();
  kit::RunOptions o;
  o.env = q.env();
  auto r = kit::run({kit::program("qlxd"), "-d", "A"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error:QLX: qlxport is not defined in services of tcp.\n");
  EXPECT_TRUE(contains(q.trace(), "Error:QLX: qlxport is not defined in services of tcp."));
}

TEST(QlxdStart, UnreadableModuleListIsAFailure) {
  Qlxd q;
  q.write_config();
  ::unlink((q.tree.config + "/qlx_modules").c_str());
  kit::RunOptions o;
  o.env = q.env();
  auto r = kit::run({kit::program("qlxd"), "-d", "A"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error:failed to read QLX module list. filename=\"" + q.tree.config +
                       "/qlx_modules\"\n");
}

// ---- configuration reader ----

TEST(QlxdConfig, ReaderRules) {
  std::istringstream in(
      "port_no=1\n"  // outside the section
      "[qlxd]\n"
      "# port_no=2\n"
      "; port_no=3\n"
      "  =port_no = 4 5\n"  // leading blanks and equals signs, value with a blank
      "novalue\n"
      "[other]\n"
      "analysis_interval=7\n"
      "[qlxd]\n"
      "analysis_interval\t= 8\n"
      "[qlxd] \n"  // not the whole line: leaves the section
      "syslog_poll_interval=9\n");
  auto lines = qlxd::split_pieces(in, 1022);
  // The name is found behind leading blanks and an equals sign, and the commented lines do not
  // count. Blanks around the value are dropped, but the one inside it stays.
  EXPECT_EQ(qlxd::conf_lookup(lines, "port_no"), std::optional<std::string>("4 5"));
  // A section may be opened again later in the file. The 7 belongs to [other], so the 8 from the
  // second [qlxd] part is the answer.
  EXPECT_EQ(qlxd::conf_lookup(lines, "analysis_interval"), std::optional<std::string>("8"));
  EXPECT_EQ(qlxd::conf_lookup(lines, "syslog_poll_interval"), std::nullopt);
  EXPECT_EQ(qlxd::conf_lookup(lines, "novalue"), std::nullopt);
  EXPECT_EQ(qlxd::conf_lookup(lines, "Port_no"), std::nullopt);

  EXPECT_EQ(qlxd::positive_decimal("60"), 60);
  // The value must consist of digits, be above zero and fit an int: 99999999999 is past 2147483647
  // and is refused rather than cut.
  for (const char* bad : {"0", "-5", "", "12a", " 3", "99999999999"})
    EXPECT_EQ(qlxd::positive_decimal(bad), std::nullopt) << bad;
}

TEST(QlxdConfig, LongLinesAreReadInPieces) {
  // The 1022 letters fill the first piece completely, so the rest of the same line starts a new
  // one. "[x]" then stands as a line of its own, and "b" is the third.
  std::istringstream in(std::string(1022, 'a') + "[x]\nb\n");
  auto lines = qlxd::split_pieces(in, 1022);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[x]");
}

TEST(QlxdConfig, AllowedPeerList) {
  auto l = qlxd::parse_allowed("10.0.0.0/8, 192.168.1.5");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].addr, 0x0a000000u);
  EXPECT_EQ(l[0].mask, 0xff000000u);
  EXPECT_EQ(l[1].addr, 0xc0a80105u);
  EXPECT_EQ(l[1].mask, 0xffffffffu);
  EXPECT_TRUE(qlxd::peer_matches(l, 0x0a010203u));
  EXPECT_TRUE(qlxd::peer_matches(l, 0xc0a80105u));
  EXPECT_FALSE(qlxd::peer_matches(l, 0xc0a80106u));

  // Commas, tabs and blanks all separate entries. A prefix of 0 or 33 is outside 1 to 32 and falls
  // back to the full mask, so "/0" narrows the entry to one address and does not open it to
  // everyone.
  auto p = qlxd::parse_allowed("1.2.3.4/0,1.2.3.4/33\t1.2.3.4/32 1.2.3.4/24 bogus");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].mask, 0xffffffffu);
  EXPECT_EQ(p[1].mask, 0xffffffffu);
  EXPECT_EQ(p[2].mask, 0xffffffffu);
  EXPECT_EQ(p[3].mask, 0xffffff00u);
  EXPECT_EQ(p[4].addr, 0xffffffffu) << "an unparsable address matches no ordinary peer";

  std::string many;
  for (int i = 1; i <= 12; ++i) many += "10.0.0." + std::to_string(i) + " ";
  // Twelve addresses are given and ten are kept.
  EXPECT_EQ(qlxd::parse_allowed(many).size(), 10u);

  // An all-zero first entry lets every peer in; an all-zero entry later is only empty.
  EXPECT_TRUE(qlxd::allows_every_peer({}));
  EXPECT_TRUE(qlxd::allows_every_peer(qlxd::parse_allowed("0.0.0.0 127.0.0.3")));
  EXPECT_FALSE(qlxd::allows_every_peer(qlxd::parse_allowed("127.0.0.3 0.0.0.0")));
  EXPECT_FALSE(qlxd::allows_every_peer(l));
}

TEST(QlxdConfig, PasswordFileShape) {
  qlxd::PasswordEntry e;
  std::string hash(64, 'a');
  // The accepted form is 64 characters of hash, a blank, 8 characters of salt and a line feed.
  EXPECT_EQ(qlxd::parse_password(hash + " abcdefgh\n", e), qlxd::PasswordStatus::Valid);
  EXPECT_EQ(e.hash, hash);
  EXPECT_EQ(e.salt, "abcdefgh");
  // In turn: an empty file, a salt of seven characters, a hash of 63, a missing salt and two short
  // words.
  for (std::string bad : {std::string(""), hash + " abcdefg\n", hash.substr(1) + " abcdefgh\n",
                          hash + "\n", std::string("x y\n")})
    EXPECT_EQ(qlxd::parse_password(bad, e), qlxd::PasswordStatus::Invalid) << bad;
}

// Scripts and the supervisor read the pid files at any time: a daemon killed while it writes
// one leaves the old number or the new one, never an empty or half file, and the file gets
// mode 0644 whatever the umask.
TEST(QlxdConfig, PidFileIsReplacedWholeNeverCutAndRewritten) {
  kit::QlxTree tree;
  const std::string path = tree.log + "/qlxd.pid";
  // The old number differs from the new one in length and first digit, so an empty, cut or mixed
  // file can be told from both.
  const std::string before = "4194301";
  kit::write_file(path, before);
  int finished = 0;
  // The first function writes the pid file and may be killed at call n; the second looks at what
  // is left. The umask of 077 would turn a plain 0644 into 0600, so the mode check below shows
  // that the mode does not depend on it.
  const long runs = kit::kill_at_each_syscall(
      [&] {
        ::umask(077);
        return qlxd::write_pid_file(path, 17) ? 0 : 1;
      },
      [&](long n, const kit::SyscallStop& r) {
        const std::string now = kit::read_file(path);
        EXPECT_TRUE(now == before || now == "17")
            << "killed at call " << n << ": \"" << now << "\"";
        // The run ended by itself before call n was reached. That is the complete case, where the
        // new number and the mode must be in place.
        if (!r.reached) {
          EXPECT_EQ(r.exit_code, 0);
          EXPECT_EQ(now, "17");
          struct stat sb {};
          ASSERT_EQ(::stat(path.c_str(), &sb), 0);
          EXPECT_EQ(sb.st_mode & 0777, 0644u);
          ++finished;
        }
        // Puts the old file back for the next run. Removing it first gives a new file with a fresh
        // mode, not the one the last run left.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        kit::write_file(path, before);
      });
  EXPECT_EQ(finished, 1);
  // More than three runs show that the writer really was stopped at several different calls, not
  // merely run to its end.
  EXPECT_GT(runs, 3);
}

// ---- running daemon ----

TEST(QlxdStart, ConfigurationValuesAndOverrides) {
  Qlxd q;
  // 70000 is past 65535 and would become 4464 if cut to 16 bits. The -p option supplies the port
  // that is really used.
  q.qlxd_conf = "[qlxd]\nport_no=70000\nanalysis_interval=-4\nsyslog_poll_interval=30\n";
  q.common_ini = "[qlxd]\nallowed_ip_address=10.0.0.0/8, 192.168.1.5 bogus\n";
  ASSERT_TRUE(q.start(false, {"-p", std::to_string(q.port)}));
  std::string r = q.request("show\tallowed_ip");
  // Masks are printed in hexadecimal, and the word that is no address shows as 255.255.255.255.
  // The reply counts entries from 1, whereas the trace counts from 0.
  EXPECT_EQ(r,
            "### allowed IP addresses ###\r\n"
            "1 addr=10.0.0.0 mask=ff000000\r\n"
            "2 addr=192.168.1.5 mask=ffffffff\r\n"
            "3 addr=255.255.255.255 mask=ffffffff\r\n"
            "__over__ 0 0\r\n");
  std::string t = q.trace();
  // A port number beyond 65535 is refused, never wrapped.
  EXPECT_TRUE(contains(t, "Error:qlxd.conf:port_no 70000 is no port number (1 to 65535); ignored"));
  EXPECT_TRUE(contains(t, "allowed ip address 0 = 10.0.0.0 mask ff000000"));
  EXPECT_TRUE(contains(t, "Info:use port " + std::to_string(q.port) + " for HMI connection."));
  EXPECT_TRUE(contains(t, "ini:file=\"" + q.tree.config +
                              "/qlxd.conf\" section=\"qlxd\" key=\"analysis_interval\" "
                              "value=\"-4\""));
  ASSERT_TRUE(q.wait_trace("Info:event:pend time = 60")) << "a negative interval is ignored";
}

TEST(QlxdStart, PendTimeOptionOverridesTheConfiguration) {
  Qlxd q;
  q.qlxd_conf = "[qlxd]\nport_no=" + std::to_string(q.port) + "\nanalysis_interval=100\n";
  ASSERT_TRUE(q.start(false, {"-t", "7"}));
  EXPECT_TRUE(q.wait_trace("Info:event:pend time = 7"));
}

TEST(QlxdStart, SequenceOrderFlagsAndPidFiles) {
  Qlxd q;
  // The probes answer "condition present"; allmodcall takes a moment, and nothing may be
  // accepted before the whole sequence has run.
  q.module("allmodcall", qlxtest::record() + "sleep 1\n");
  // Exit code 2 is how a probe reports that its condition is present, which later raises the
  // matching line in the status reply.
  q.module("parts", qlxtest::record() + "exit 2\n");
  q.module("prognosis", qlxtest::record() + "exit 2\n");
  q.module("diag", qlxtest::record() + "exit 2\n");
  q.tree.put(q.tree.config, "timer_jobs", "0 3 * * * patrol\tstart\n");
  ASSERT_TRUE(q.start(true)) << q.diag();

  auto calls = q.calls();
  // One call each for allmodcall, parts, prognosis and diag. The log can be read at once because
  // connections are accepted after the sequence.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "start||");
  EXPECT_EQ(calls[1], "status||");
  EXPECT_EQ(calls[2], "prevstatus||");
  EXPECT_EQ(calls[3], "status||");

  std::string t = q.trace();
  size_t ready = t.find("Info:event:qlx_pipe is ready now");
  size_t qstart = t.find("Info:calling QLXstart");
  size_t allmod = t.find("command:\"allmodcall start\"");
  // The trace prints the wait status in hexadecimal: exit code 2 is 2 * 256 = 512, written as 200.
  size_t diag_end = t.find("command:\"diag status\" end. status=200");
  size_t bind = t.find("binding to 0.0.0.0 (port " + std::to_string(q.port) + ") ...");
  size_t accepting = t.find("Info:qlxd:accepting socket = ");
  // find() gives npos for a missing line, and npos is the largest size_t, so it would pass as
  // later than everything else. These three are therefore checked before the order is compared.
  ASSERT_NE(ready, std::string::npos);
  ASSERT_NE(diag_end, std::string::npos);
  ASSERT_NE(accepting, std::string::npos);
  EXPECT_LT(t.find("Info:qlxd:started"), ready);
  EXPECT_LT(t.find("Info:qlxd:waiting qlxpipe ready"), qstart);
  EXPECT_LT(ready, qstart);
  EXPECT_LT(qstart, allmod);
  EXPECT_LT(diag_end, bind);
  EXPECT_LT(bind, accepting);

  std::string st = q.request("status");
  EXPECT_TRUE(std::regex_search(st, std::regex("^confdate  \\d{4}-\\d\\d-\\d\\dT")));
  for (const char* f : {"\r\nerror     ", "\r\nprevent   ", "\r\ndiag      ", "\r\npatrol    "})
    EXPECT_TRUE(contains(st, f)) << f << " in " << st;
  EXPECT_FALSE(contains(st, "padiag"));
  EXPECT_TRUE(st.ends_with("__over__ 0 0\r\n"));
  // The management-board side has only confdate (no blade mode).
  std::string mb = q.request("MB\tstatus");
  // The pattern must match the full reply, so a flag line next to confdate would fail it.
  EXPECT_TRUE(std::regex_match(mb, std::regex("confdate  [-0-9T:+]+\r\n__over__ 0 0\r\n"))) << mb;

  // pid files: "%u" without a line feed, mode 0644
  for (auto [file, pid] :
       {std::pair{"/qlxd.pid", q.daemon_pid()}, std::pair{"/alivechk.pid", q.supervisor_pid()}}) {
    std::string path = q.tree.log + file;
    // An exact comparison, so a line feed after the number would fail.
    EXPECT_EQ(Qlxd::read_or_empty(path), std::to_string(pid));
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u) << file;
  }
  // The trace and the event log are for the maintainers only.
  ASSERT_TRUE(q.send_event("I0000:mode check"));
  ASSERT_TRUE(kit::eventually([&] { return kit::exists(q.tree.log + "/event_log"); }));
  for (const char* file : {"/qlxd_log", "/event_log"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((q.tree.log + file).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u) << file;
  }
  EXPECT_EQ(q.supervisor_pid(), q.proc->pid());
  EXPECT_NE(q.daemon_pid(), q.proc->pid());
}

TEST(QlxdStart, BladeModeRunsTheProbesForBothSides) {
  Qlxd q;
  // This variable switches the daemon to blade mode, which gives the start-up module side ALL and
  // has some probes run once per side.
  q.extra_env["QLX_SVNO"] = "3";
  q.module("allmodcall", qlxtest::record());
  // parts reports its condition for MB alone and prognosis below for the other side alone. The
  // crossed answers show whether a result is stored under the wrong side.
  q.module("parts", qlxtest::record() + "[ \"$QLX_SVTYPE\" = MB ] && exit 2\nexit 0\n");
  q.module("prognosis", qlxtest::record() + "[ \"$QLX_SVTYPE\" = MB ] && exit 0\nexit 2\n");
  q.module("diag", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  auto calls = q.calls();
  // allmodcall once, parts and prognosis twice each and diag once: 1 + 2 + 2 + 1. The run without
  // a side value comes before the MB one.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "start|ALL|");
  EXPECT_EQ(calls[1], "status||");
  EXPECT_EQ(calls[2], "status|MB|");
  EXPECT_EQ(calls[3], "prevstatus||");
  EXPECT_EQ(calls[4], "prevstatus|MB|");
  EXPECT_EQ(calls[5], "status||");
  EXPECT_TRUE(contains(q.trace(), "Info:this is blade server: svno=3"));
  std::string sb = q.request("status"), mb = q.request("MB\tstatus");
  EXPECT_FALSE(contains(sb, "error")) << sb;
  EXPECT_TRUE(contains(sb, "prevent")) << sb;
  EXPECT_TRUE(contains(mb, "error")) << mb;
  EXPECT_FALSE(contains(mb, "prevent")) << mb;
}

TEST(QlxdStart, TraceFilesAndTheirSideFile) {
  Qlxd q;
  q.module("parts", "exit 0\n");
  ASSERT_TRUE(q.start()) << q.diag();
  // The wait line is the sample for the difference between the two files: it goes to the main
  // trace and must be absent from the side file, while the start line is in both.
  ASSERT_TRUE(q.wait_trace("command:wait pid="));
  std::string t = q.trace(), e = q.trace_err();
  EXPECT_TRUE(std::regex_search(
      t, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thr:[0-9a-f]{8} Info:qlxd:started\(pid=)")));
  EXPECT_TRUE(contains(e, "Info:qlxd:started(pid="));
  EXPECT_TRUE(contains(t, "command:\"parts status\" "));  // the tab became a blank
  EXPECT_FALSE(contains(t, "parts\tstatus"));
  EXPECT_FALSE(contains(e, "command:wait pid="));
  EXPECT_TRUE(contains(t, "*** QLX scheduler *** version.3.6.1-"));
  for (const char* f : {"/qlxd_log", "/qlxd_logerr"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((q.tree.log + f).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0007, 0u) << f << " is not world-readable";
  }
}

TEST(QlxdStart, DebugSendsTheTraceToStandardOutput) {
  Qlxd q;
  q.write_config();
  kit::RunOptions o;
  o.env = q.env();
  // Started directly and not through the fixture's start(), so that the test can read the daemon's
  // standard output.
  kit::Background bg({kit::program("qlxd"), "-D"}, o);
  ASSERT_TRUE(q.wait_accepting());
  EXPECT_TRUE(kit::eventually([&] { return contains(bg.out(), "Info:qlxd:accepting socket"); }));
  EXPECT_TRUE(contains(bg.out(), "*** QLX scheduler *** version."));
  EXPECT_FALSE(kit::exists(q.tree.log + "/qlxd_log"));
  EXPECT_FALSE(kit::exists(q.tree.log + "/alivechk.pid")) << "no supervisor with -D";
}

TEST(QlxdSupervisor, PortInUseEndsWithoutRetry) {
  // Something else holds the port on every address.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  Qlxd q;
  // The fixture chooses the port, so it has to exist before the socket can be bound to it.
  a.sin_port = htons(static_cast<uint16_t>(q.port));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  q.write_config();
  kit::RunOptions o;
  o.env = q.env();
  // No retry shows as one start in the trace, however long the run took.
  auto r = kit::run({kit::program("qlxd")}, o);
  ::close(s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: the specified port is already in use. (port " + std::to_string(q.port) + ")\n");
  std::string t = q.trace();
  // 98 is EADDRINUSE on Linux.
  EXPECT_TRUE(contains(t, "Error: bind failed. portno=" + std::to_string(q.port) + " errno=98"));
  EXPECT_TRUE(contains(t, "alive_check:waitpid(pid="));
  // 0x200 is a wait status for exit code 2. The supervisor reads this code as a port in use and
  // ends instead of starting the daemon again; its own exit code is 1.
  EXPECT_TRUE(contains(t, ") returns 0x200(errno=0)"));
  EXPECT_TRUE(contains(t,
                       "alive_check:qlx scheduler abnormally terminated for the specified "
                       "address is already in use."));
  // The second search begins one character after the first hit, so npos means a single start.
  size_t first = t.find("Info:qlxd:started");
  EXPECT_EQ(t.find("Info:qlxd:started", first + 1), std::string::npos);
}

TEST(QlxdSupervisor, RestartsAKilledDaemonAfterThreeSeconds) {
  Qlxd q;
  q.module("allmodcall", qlxtest::record());
  ASSERT_TRUE(q.start(true)) << q.diag();
  pid_t first = q.daemon_pid();
  // kill() with 0 or a negative number would signal a whole group or more, so the pid must be
  // positive before it is used.
  ASSERT_GT(first, 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(kit::eventually(
      [&] {
        pid_t p = q.daemon_pid();
        // A new pid alone is not enough: the daemon writes it before it takes connections, so a
        // connection must succeed as well.
        return p > 0 && p != first && kit::LineClient(q.port).connected();
      },
      20s));
  auto took = std::chrono::steady_clock::now() - t0;
  // The pause is three seconds; 100 ms of slack covers the difference between the two clocks'
  // starting points.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s);
  std::string t = q.trace();
  // A wait status of 9 is death by signal 9, with no exit code.
  EXPECT_TRUE(
      contains(t, "alive_check:waitpid(pid=" + std::to_string(first) + ") returns 0x9(errno=0)"));
  EXPECT_EQ(q.calls().size(), 2u) << "the new daemon ran the start-up sequence again";
  EXPECT_EQ(q.supervisor_pid(), q.proc->pid());
  EXPECT_TRUE(q.proc->running());
}

TEST(QlxdSupervisor, RestartCommandEndsDaemonAndSupervisorWithZero) {
  Qlxd q;
  q.module("allmodcall", qlxtest::record());
  ASSERT_TRUE(q.start(true)) << q.diag();
  kit::LineClient c(q.port);
  c.send("restart\tqlxd\r\n");
  // Reads until the daemon closes the connection; an empty text means that not even a terminating
  // line was sent.
  EXPECT_EQ(c.read_all(10s), "") << "no reply";
  auto r = q.proc->wait(15s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  std::string t = q.trace();
  EXPECT_TRUE(contains(t, "\"restart qlxd\" is issued by HMI(127.0.0.1)."));
  EXPECT_TRUE(contains(t, "alive_check:qlx scheduler ends normally."));
  EXPECT_FALSE(contains(t, "Info:calling QLXend")) << "restart skips QLXend";
  // The single call is the one from start-up. A stop call would have made it two.
  EXPECT_EQ(q.calls().size(), 1u);
}

TEST(QlxdSupervisor, StopMessageRunsQlxEnd) {
  Qlxd q;
  q.module("allmodcall", qlxtest::record());
  ASSERT_TRUE(q.start(true)) << q.diag();
  ASSERT_TRUE(q.send_event("I0199:stop"));
  auto r = q.proc->wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  auto calls = q.calls();
  // The start call and the stop call. The exit code of 0 comes from the supervisor, which must not
  // start the daemon again after an ordered end.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "stop||");
  EXPECT_TRUE(contains(q.trace(), "Info:calling QLXend"));
}

// Module list unit: reading rules.
TEST(ModuleList, ReadingRules) {
  qlxd::ModuleList m;
  std::vector<std::string> lines{
      "# comment",
      "",
      " indented x x 1",
      "Upper x x 1",
      "status - - 0",
      "parts parts parts 30",
      "hidden hidden.sh -hidden -5",
      "short entry word",
      "bad entry word x",
      "parts other other 9",  // the first entry of a name wins
      "zero zero.sh zero 0 trailing words",
  };
  m.load(lines);
  // status, both parts lines, hidden and zero are kept. The indented line, the one with a capital,
  // the one with three fields and the one whose limit is no number are dropped. A repeated name
  // still takes up an entry.
  EXPECT_EQ(m.size(), 5u);
  EXPECT_TRUE(m.is_internal("status"));
  EXPECT_FALSE(m.is_external("status"));
  EXPECT_TRUE(m.is_external("parts"));
  EXPECT_FALSE(m.is_external("Upper"));
  EXPECT_FALSE(m.is_external("short"));
  EXPECT_EQ(m.get_entrypath("parts"), std::optional<std::string>("parts"));
  EXPECT_EQ(m.get_entrypath("status"), std::nullopt);
  EXPECT_EQ(m.get_timeout("parts"), 30);
  // Limits of -5 and 0 are not usable and become 60 seconds.
  EXPECT_EQ(m.get_timeout("hidden"), 60);
  EXPECT_EQ(m.get_timeout("zero"), 60);
  // The first field is what gets listed, so the second parts entry shows up as well. Entries whose
  // third field begins with a dash are left out, which hides status and hidden.
  EXPECT_EQ(m.display_modules(), "parts on\r\nparts on\r\nzero on\r\n");
  // The result is 1 when the call changes the module's state, 0 when it was off already and -1 for
  // an unknown name.
  EXPECT_EQ(m.set_module("parts", false), 1);
  EXPECT_EQ(m.set_module("parts", false), 0);
  EXPECT_EQ(m.set_module("nothing", false), -1);
  EXPECT_TRUE(m.is_modulebusy("parts"));
  // 2 means switched off and 1 unknown. With 0 the module may run, and its script name is stored
  // in the optional string.
  EXPECT_EQ(m.check_module("parts"), 2);
  EXPECT_EQ(m.check_module("nothing"), 1);
  std::string entry;
  EXPECT_EQ(m.check_module("hidden", &entry), 0);
  EXPECT_EQ(entry, "hidden.sh");
}

TEST(ModuleList, AtMostOneHundredEntries) {
  qlxd::ModuleList m;
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) lines.push_back("m" + std::to_string(i) + " e w 1");
  m.load(lines);
  // 120 lines are offered and the first hundred stay, m0 to m99; the rest are dropped without
  // disturbing those already read.
  EXPECT_EQ(m.size(), 100u);
  EXPECT_TRUE(m.is_external("m99"));
  EXPECT_FALSE(m.is_external("m100"));
}

}  // namespace
