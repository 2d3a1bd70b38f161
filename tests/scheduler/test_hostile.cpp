// What the operator service, the event road and parts set withstand from hostile clients
// and bad files, each tried against a live qlxd.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include "scheduler/hmi.h"
#include "scheduler/sha256.h"
#include "tests/kit/qlxd_fixture.h"
#include "tests/kit/small_tmpfs.h"

namespace {

using namespace std::chrono_literals;
using qlxd::kMaxConnections;
using qlxtest::Qlxd;

bool contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

std::string ask(kit::LineClient& c, const std::string& line,
                std::chrono::milliseconds deadline = 20s) {
  c.send(line + "\r\n");
  return c.reply(deadline);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// ---- parts set takes only request files in QLX_temp ----

class HostileParts : public ::testing::Test {
 protected:
  Qlxd q;
  void SetUp() override { q.module("parts", "exec '" + kit::program("parts") + "' \"$@\"\n", 30); }
  // The store's size in bytes (0 when it does not exist).
  long store_size() const {
    struct stat st {};
    return ::stat((q.tree.data + "/listfile").c_str(), &st) == 0 ? static_cast<long>(st.st_size)
                                                                 : 0;
  }
  std::string request(const std::string& fru) const {
    return "TIME=2026-01-02T03:04:05+00:00\nLEVEL=1st\nTYPE=error\nFRU_NUM=1\nFRU1=" + fru +
           "\nFLAG=analysis\nSUMMARY=disk failed\nDETAIL=detail\nOPERATION=E3890\n";
  }
  size_t details() const {
    std::string d = q.tree.data + "/details";
    size_t n = 0;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (dirent* e = ::readdir(dp))
        if (e->d_name[0] != '.') ++n;
      ::closedir(dp);
    }
    return n;
  }
};

TEST_F(HostileParts, OnlyRegularRequestFilesInTempAreTaken) {
  ASSERT_TRUE(q.start()) << q.diag();
  const std::string fifo = q.tree.temp + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = q.tree.temp + "/link";
  ASSERT_EQ(::symlink((q.tree.config + "/qlxd.conf").c_str(), link.c_str()), 0);
  q.tree.put(q.tree.temp, "big", request("BIG") + std::string(70000, 'x') + "\n");
  q.tree.put(q.tree.config, "outside", request("OUTSIDE"));
  const std::string dotdot = q.tree.temp + "/../config/outside";

  for (const std::string& path :
       {std::string("/dev/zero"), fifo, std::string("/etc/shadow"), link, q.tree.temp + "/big",
        q.tree.config + "/outside", dotdot, std::string("/proc/self/fd/0")}) {
    kit::LineClient c(q.port);
    // Each is refused at once (well inside the module's limit) and stores nothing.
    EXPECT_EQ(ask(c, "parts\tset\t" + path, 15s), "__over__ 0 0\r\n") << path;
    EXPECT_EQ(store_size(), 0) << path;
    EXPECT_EQ(details(), 0u) << path;
  }
  std::string log = kit::read_file(q.tree.log + "/parts_log");
  EXPECT_EQ(count(log, "Error:read_analyse_file:fopen error:errno="), 8u) << log;
  EXPECT_TRUE(contains(log, "is refused: not in QLX_temp")) << log;
  EXPECT_TRUE(contains(log, "is refused: not a regular file")) << log;

  // A real request in QLX_temp is stored, with its detail file.
  q.tree.put(q.tree.temp, "partsdataevt", request("CPU#0"));
  EXPECT_EQ(q.request("parts\tset\t" + q.tree.temp + "/partsdataevt"), "__over__ 0 0\r\n");
  EXPECT_EQ(store_size(), 2480);
  EXPECT_EQ(details(), 1u);
}

// On a full QLX_data (a small tmpfs in a private mount namespace) set fails with exit code 1,
// still announcing the error, and leaves the request for the producer to hand over again.
TEST_F(HostileParts, AFullDataDirectoryMakesSetFail) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  kit::SmallTmpfs disk(q.tree.data, 256 * 1024);
  ASSERT_TRUE(q.start()) << q.diag();
  const std::string req = q.tree.put(q.tree.temp, "partsdataevt", request("CPU#1"));
  disk.fill();
  EXPECT_EQ(q.request("parts\tset\t" + req), "__over__ 1 0\r\n");
  EXPECT_EQ(store_size(), 0);
  EXPECT_TRUE(kit::exists(req)) << "parts never deletes the request";
  EXPECT_TRUE(q.wait_trace("event:qlxmsg:\"E1621:failed to add error information for")) << q.diag();
  EXPECT_TRUE(q.wait_trace("event:qlxmsg:\"E0601:hard error notification.(FRU=<<"));
  // With room again, the same request is stored.
  disk.drop_filler();
  EXPECT_EQ(q.request("parts\tset\t" + req), "__over__ 0 0\r\n");
  EXPECT_EQ(store_size(), 2480);
  q.stop();
}

// ---- the operator service ----

class HostileHmi : public ::testing::Test {
 protected:
  Qlxd q;
  std::string hash;
  void SetUp() override {
    hash = qlx::sha256_hex(std::string("s3cret pass") + ":abcdefgh");
    q.tree.put(q.tree.data, "password", hash + " abcdefgh\n", 0600);
  }
  static std::string bad_login(const std::string& nonce) {
    return "login\t" + std::string(64, '0') + "\t" + nonce + "\t" + std::string(64, '2');
  }
  // The nonce of a connection that has to log in (from its __unauth__ line).
  static std::string nonce_of(kit::LineClient& c) {
    std::string un = ask(c, "status");
    return un.rfind("__unauth__ ", 0) == 0 ? un.substr(11, 64) : std::string();
  }
  // Every generation of a trace file, joined.
  std::string all_generations(const std::string& name) const {
    std::string s;
    for (const char* g : {"", ".0", ".1", ".2", ".3"})
      s += Qlxd::read_or_empty(q.tree.log + "/" + name + g);
    return s;
  }
};

// Hostile local connections that sit idle and remote ones that never log in and reconnect
// whenever they are closed: an operator still gets its status answered.
TEST_F(HostileHmi, ConnectionsWithoutLoginLeaveSlotsForOperators) {
  ASSERT_TRUE(q.start()) << q.diag();
  std::vector<std::unique_ptr<kit::LineClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<kit::LineClient>(q.port));
    ASSERT_TRUE(ask(*idle.back(), "status").ends_with("__over__ 0 0\r\n"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> hostile;
  std::mutex held_mutex;
  std::vector<std::unique_ptr<kit::LineClient>> held;
  for (int a = 2; a <= 7; ++a) {
    hostile.emplace_back([&, a] {
      const std::string addr = "127.0.0." + std::to_string(a);
      while (!stop) {
        auto c = std::make_unique<kit::LineClient>(q.port, addr);
        if (c->connected() && nonce_of(*c).size() == 64) {
          std::lock_guard<std::mutex> g(held_mutex);
          held.push_back(std::move(c));  // held open, never logging in
        } else {
          ++refused;
          std::this_thread::sleep_for(20ms);  // reconnect pace
        }
      }
    });
  }
  ASSERT_TRUE(kit::eventually([&] { return refused >= 50; }, 30s)) << q.diag();
  // The operator is served while the attack goes on.
  kit::LineClient op(q.port);
  std::string st = ask(op, "status");
  EXPECT_TRUE(st.ends_with("__over__ 0 0\r\n")) << st;
  // At most half of the slots wait for a login, at most four from one address; the
  // attackers fill their share. (A newcomer from an address that holds its share takes the
  // place of one of them, which is closed: while they keep reconnecting, the table may also
  // show some of those that are being closed.)
  auto remote_counts = [&] {
    std::string dump = ask(op, "debug\thmi");
    std::vector<int> n;
    for (int a = 2; a <= 7; ++a)
      n.push_back(static_cast<int>(count(dump, "remote:127.0.0." + std::to_string(a) + " ")));
    return n;
  };
  for (int i = 0; i < 20; ++i) {  // operators always find a slot
    auto n = remote_counts();
    EXPECT_LT(std::accumulate(n.begin(), n.end(), 0) + 9, kMaxConnections);
  }
  EXPECT_TRUE(ask(op, "status").ends_with("__over__ 0 0\r\n"));
  stop = true;
  for (auto& t : hostile) t.join();
  EXPECT_TRUE(kit::eventually([&] {
    auto n = remote_counts();
    return std::accumulate(n.begin(), n.end(), 0) == 16 &&
           std::all_of(n.begin(), n.end(), [](int x) { return x <= 4; });
  }));
  EXPECT_TRUE(contains(q.trace(), "Warning:comm:too many connections waiting for their login"));
}

// Guessing the password, on a new connection each time, is slowed per address; other
// connections are answered meanwhile, and the right password still logs in.
TEST_F(HostileHmi, FailedLoginsAreAnsweredLaterAndLater) {
  ASSERT_TRUE(q.start()) << q.diag();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    kit::LineClient c(q.port, "127.0.0.2");
    std::string n = nonce_of(c);
    ASSERT_EQ(n.size(), 64u);
    EXPECT_EQ(ask(c, bad_login(n)), "__over__ 1 0\r\n") << i;
  }
  // 0.5 + 1 + 2 seconds of delay, with slack for a busy machine in the other direction.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);

  // The fourth failure is held for 4 seconds; meanwhile others are served.
  kit::LineClient slow(q.port, "127.0.0.2");
  std::string n = nonce_of(slow);
  ASSERT_EQ(n.size(), 64u);
  slow.send(bad_login(n) + "\r\n");
  ASSERT_TRUE(q.wait_trace("Warning:comm:failed login 4 from 127.0.0.2"));
  EXPECT_TRUE(q.request("status").ends_with("__over__ 0 0\r\n"));
  kit::LineClient other(q.port, "127.0.0.3");
  EXPECT_EQ(nonce_of(other).size(), 64u);
  pollfd pf{slow.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0) << "the failure is not answered yet";
  EXPECT_EQ(slow.reply(20s), "__over__ 1 0\r\n");

  // The right response logs in; afterwards the count of failures starts again.
  kit::LineClient good(q.port, "127.0.0.2");
  n = nonce_of(good);
  const std::string cn(64, 'c');
  std::string resp = qlx::sha256_hex(hash + n + cn);
  EXPECT_EQ(ask(good, "login\t" + resp + "\t" + n + "\t" + cn), "__over__ 0 0\r\n");
  kit::LineClient again(q.port, "127.0.0.2");
  EXPECT_EQ(ask(again, bad_login(nonce_of(again))), "__over__ 1 0\r\n");
  EXPECT_EQ(count(q.trace(), "Warning:comm:failed login 1 from 127.0.0.2"), 2u);
}

// A flood of refused requests leaves what was traced before it in the trace and its side
// file, and never writes the clients' text beyond their words (and those only into the
// trace, never into the side file).
TEST_F(HostileHmi, RefusedRequestFloodKeepsTheTrace) {
  ASSERT_TRUE(q.start()) << q.diag();
  const std::string started = "Info:qlxd:started(pid=" + std::to_string(q.proc->pid()) + ")";
  EXPECT_EQ(q.request("marker_before_the_flood"), "__unsupported__\r\n");
  const std::string junk = "Error:flood " + std::string(450, 'z');
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += junk + "\t" + std::to_string(i) + "\r\n";
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<kit::LineClient>> cs;
    for (int i = 0; i < 4; ++i) {
      cs.push_back(std::make_unique<kit::LineClient>(q.port, i % 2 ? "127.0.0.2" : ""));
      ASSERT_TRUE(cs.back()->send(burst));
    }
    for (auto& c : cs) {
      std::string got;
      ASSERT_TRUE(kit::eventually(
          [&] {
            got += c->read_all(200ms);
            return count(got, "\r\n") >= 100;
          },
          30s));
    }
  }
  ASSERT_TRUE(q.wait_idle()) << q.diag();
  const std::string trace = all_generations("qlxd_log");
  const std::string err = all_generations("qlxd_logerr");
  EXPECT_TRUE(contains(trace, "marker_before_the_flood"));
  EXPECT_TRUE(contains(err, started));
  EXPECT_FALSE(contains(err, "marker_before_the_flood"));
  EXPECT_FALSE(contains(err, "Error:flood"));
  EXPECT_FALSE(contains(trace, std::string(100, 'z'))) << "the text is cut to its word";
  EXPECT_TRUE(contains(trace, "Warning:comm:unsupported(\"Error:flood zzzz"));
  EXPECT_TRUE(contains(
      trace, "refused requests of hmi(127.0.0.2) are not traced for the rest of the minute"));
  EXPECT_LE(count(trace, "Warning:comm:unsupported(\"Error:flood"), 20u);
}

// A peer that does not log in and reconnects for every request cannot push what was traced
// before out of the trace or its side file: what is traced about it is counted per address
// (and for all such peers together), and its words never reach the side file.
TEST_F(HostileHmi, AReconnectingPeerKeepsTheTrace) {
  ASSERT_TRUE(q.start()) << q.diag();
  const std::string started = "Info:qlxd:started(pid=" + std::to_string(q.proc->pid()) + ")";
  const std::string word = "Error:junk" + std::string(50, 'j');
  int answered = 0;  // (the others found the address's share of slots still held, and were closed)
  for (int i = 0; i < 1500; ++i) {
    kit::LineClient c(q.port, "127.0.0.2");
    ASSERT_TRUE(c.connected()) << i;
    if (ask(c, word + "\targ").rfind("__unauth__ ", 0) == 0) ++answered;
  }
  EXPECT_GT(answered, 300);
  const std::string trace = all_generations("qlxd_log");
  const std::string err = all_generations("qlxd_logerr");
  EXPECT_TRUE(contains(trace, started));
  EXPECT_TRUE(contains(err, started));
  EXPECT_FALSE(contains(err, "junk"));
  EXPECT_LT(count(trace, "127.0.0.2"), 300u);
  EXPECT_LT(count(trace, "nonce = "), 100u);
}

// A right login gets through while other connections from its address guess the password:
// once it holds its nonce it is not closed to make room for them, and its login is not
// held behind their failures. (While every place of the address is held by a guesser that
// has only just connected and not yet failed, a newcomer is refused like any other: the
// operator's client connects again.)
TEST_F(HostileHmi, ARightLoginGetsThroughWhileItsAddressGuesses) {
  ASSERT_TRUE(q.start()) << q.diag();
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  struct Joiner {  // the guessers end with the test, also when an assertion ends it early
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } joiner{stop, guessers};
  for (int g = 0; g < 4; ++g) {
    guessers.emplace_back([&] {
      while (!stop) {
        kit::LineClient c(q.port, "127.0.0.2");
        const std::string n = c.connected() ? nonce_of(c) : std::string();
        if (n.empty()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        while (!stop && ask(c, bad_login(n), 5s) == "__over__ 1 0\r\n") {
        }
      }
    });
  }
  EXPECT_TRUE(q.wait_trace("Warning:comm:failed login 3 from 127.0.0.2", 30s)) << q.diag();
  for (int i = 0; i < 3 && !HasFailure(); ++i) {
    std::unique_ptr<kit::LineClient> good;
    std::string n;
    ASSERT_TRUE(kit::eventually(
        [&] {
          good = std::make_unique<kit::LineClient>(q.port, "127.0.0.2");
          n = good->connected() ? nonce_of(*good) : std::string();
          return n.size() == 64;
        },
        10s))
        << "never let in (" << i << ")";
    const std::string cn(64, 'c');
    EXPECT_EQ(ask(*good, "login\t" + qlx::sha256_hex(hash + n + cn) + "\t" + n + "\t" + cn, 5s),
              "__over__ 0 0\r\n")
        << i;
    EXPECT_TRUE(ask(*good, "status").ends_with("__over__ 0 0\r\n")) << i;
  }
}

// ---- local users other than root ----

bool can_run_as_nobody() { return ::geteuid() == 0 && kit::exists("/usr/bin/setpriv"); }

// argv to run as the unprivileged user nobody.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// qlxctl against q on 127.0.0.1, run as root or as nobody.
kit::RunResult ctl(const Qlxd& q, bool nobody, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kit::program("qlxctl"), "-i", "127.0.0.1", "-p",
                                std::to_string(q.port)};
  argv.insert(argv.end(), args.begin(), args.end());
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.deadline = 30s;
  return kit::run(nobody ? as_nobody(argv) : argv, o);
}

// Only root's connections from 127.0.0.1 need no login and pass the allowed-peer list; a
// connection of another local user is treated as a remote one.
TEST(HostileLocalUser, IsTreatedAsARemotePeer) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    const char* name;
    bool password;
    const char* common_ini;
  } cases[] = {
      {"password file", true, ""},
      {"allowed peers", false, "[qlxd]\nallowed_ip_address=10.9.9.9\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Qlxd q;
    if (k.password)
      q.tree.put(q.tree.data, "password",
                 qlx::sha256_hex(std::string("s3cret pass") + ":abcdefgh") + " abcdefgh\n", 0600);
    q.common_ini = k.common_ini;
    q.module("echo", "echo \"run $*\" >> \"$QLX_temp/echo.calls\"\n");
    ASSERT_TRUE(q.start()) << q.diag();
    EXPECT_EQ(ctl(q, true, {"echo", "by nobody"}).exit_code, 100);
    EXPECT_EQ(ctl(q, true, {"restart", "qlxd"}).exit_code, 100);
    auto r = ctl(q, false, {"echo", "by root"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(q.proc->running()) << "restart qlxd by nobody was refused";
    EXPECT_EQ(Qlxd::read_or_empty(q.tree.temp + "/echo.calls"), "run by root\n");
    EXPECT_TRUE(contains(q.trace(), "belongs to user 65534: treated as a remote peer")) << q.diag();
  }
}

// Idle connections of another local user, with a password file, are connections waiting for
// their login: they hold at most the share of one address, however many there are.
TEST(HostileLocalUser, IdleConnectionsHoldOneAddressShare) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv";
  Qlxd q;
  q.tree.put(q.tree.data, "password",
             qlx::sha256_hex(std::string("s3cret pass") + ":abcdefgh") + " abcdefgh\n", 0600);
  ASSERT_TRUE(q.start()) << q.diag();
  char dir[] = "/tmp/qlxholdXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(::chmod(dir, 0777), 0);
  const std::string done = std::string(dir) + "/done";
  const std::string script = "for i in $(seq 10 29); do eval \"exec $i<>/dev/tcp/127.0.0.1/" +
                             std::to_string(q.port) + "\" || exit 1; done; : > " + done +
                             "; sleep 120";
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  kit::Background holder(as_nobody({"/bin/bash", "-c", script}), o);
  EXPECT_TRUE(kit::eventually([&] { return kit::exists(done); }, 20s)) << holder.err();
  kit::LineClient op(q.port);
  auto local = [&] { return count(ask(op, "debug\thmi"), "remote:127.0.0.1 "); };
  // The operator's own connection and at most four of nobody's.
  EXPECT_TRUE(kit::eventually([&] { return local() <= 5; }, 20s)) << local();
  EXPECT_TRUE(ask(op, "status").ends_with("__over__ 0 0\r\n"));
  holder.kill(SIGKILL);
  holder.wait(10s);
  ::unlink(done.c_str());
  ::rmdir(dir);
}

// A client that takes none of its module's output loses its connection after a few seconds
// instead of holding every other run until the module's limit.
TEST(HostileRunner, AClientThatDoesNotReadIsDropped) {
  Qlxd q;
  q.module("flood", "head -c 50000000 /dev/zero\n", 60);
  q.module("who", qlxtest::record(), 10);
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient stalled(q.port);
  {
    // A small receive buffer, and nothing read from it.
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ASSERT_TRUE(stalled.send("flood\r\n"));
  ASSERT_TRUE(q.wait_trace("command:\"flood\""));
  // Another operator's run is served well before the flood's 60 s limit.
  EXPECT_EQ(q.request("who\tnext", "", 40s), "__over__ 0 0\r\n") << q.diag();
  EXPECT_TRUE(
      q.wait_trace("Warning:comm:hmi(127.0.0.1) takes no output, the connection is dropped."));
  // The flood was drained to its end, not cut at its limit.
  EXPECT_TRUE(q.wait_trace("command:\"flood\" end. status=0"));
  EXPECT_FALSE(
      contains(q.trace(), "Error:command:timeout or error:path=" + q.tree.bin + "/flood.sh"));
}

// ---- the event road ----

// An event longer than the atomic pipe size never swallows the next writer's event.
TEST(HostileEvents, ALongEventLeavesTheNextIntact) {
  Qlxd q;
  ASSERT_TRUE(q.start()) << q.diag();
  // An operator connected before the events come gets them queued; its first answer shows
  // that qlxd has taken the connection.
  kit::LineClient op(q.port);
  ASSERT_TRUE(op.connected());
  ASSERT_TRUE(op.send("status\r\n"));
  ASSERT_TRUE(op.reply().ends_with("__over__ 0 0\r\n"));
  kit::RunOptions o;
  o.env = q.env();
  auto notify = [&](const std::string& text) {
    return kit::run({kit::program("qlxnotify"), text}, o).exit_code;
  };
  EXPECT_EQ(notify("W0998:" + std::string(5000, 'L')), 0);
  EXPECT_EQ(notify("E0601:hard error notification.(FRU=<<CPU#0>>)"), 0);
  ASSERT_TRUE(q.wait_trace("event:qlxmsg:\"E0601:hard error notification.(FRU=<<CPU#0>>)\""))
      << q.diag();
  // The message is traced before it is queued, and each status takes the queue: collect the
  // answers until the message has come.
  std::string st;
  EXPECT_TRUE(kit::eventually([&] {
    if (!op.send("status\r\n")) return false;
    st += op.reply();
    return contains(st, ";E0601:hard error notification.(FRU=<<CPU#0>>)\r\n");
  })) << st;
  EXPECT_TRUE(std::regex_search(st, std::regex("\r\nerror     [-0-9T:+]{25}\r\n"))) << st;
}

// ---- start-up: the FIFO and the configuration files ----

// Starts q's qlxd (no supervisor, port by option) on the configuration as it stands, after
// `prepare` has changed what write_config() wrote.
bool start_as_is(Qlxd& q, const std::function<void()>& prepare) {
  q.write_config();
  prepare();
  kit::RunOptions o;
  o.env = q.env();
  o.cwd = q.tree.temp;
  q.proc = std::make_unique<kit::Background>(
      std::vector<std::string>{kit::program("qlxd"), "-d", "A", "-p", std::to_string(q.port)}, o);
  return q.wait_accepting();
}

// The event FIFO is made root's alone at start-up, whatever its mode and owner were.
TEST(HostileStart, TheEventFifoIsMadeRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {{0666, 0, 0}, {0620, 0, 4}, {0600, 65534, 65534}, {0600, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    Qlxd q;
    ASSERT_EQ(::chown(q.tree.pipe.c_str(), k.uid, k.gid), 0);
    ASSERT_EQ(::chmod(q.tree.pipe.c_str(), k.mode), 0);
    ASSERT_TRUE(q.start()) << q.diag();
    struct stat st {};
    ASSERT_EQ(::stat(q.tree.pipe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    const bool changed = k.mode != 0600 || k.uid != 0 || k.gid != 0;
    EXPECT_EQ(contains(q.trace_err(), "Warning:qlxd:the event FIFO \"" + q.tree.pipe +
                                          "\" was set to mode 0600, owner 0:0"),
              changed);
    EXPECT_TRUE(q.send_event("E0601:hard error notification.(FRU=<<x>>)"));
    EXPECT_TRUE(q.wait_trace("event:qlxmsg:\"E0601:hard error notification.(FRU=<<x>>)\""));
  }
}

// A qlxd that cannot make the event FIFO its own (here: one running as another user than the
// FIFO's owner) does not start.
TEST(HostileStart, AnEventFifoThatCannotBeMadePrivateEndsTheStart) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv";
  Qlxd q;
  q.write_config();
  ASSERT_EQ(::chmod(q.tree.root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(q.tree.pipe.c_str(), 0666), 0);
  kit::RunOptions o;
  o.env = q.env();
  o.cwd = "/";
  o.deadline = 30s;
  auto r = kit::run(as_nobody({kit::program("qlxd"), "-d", "A", "-p", std::to_string(q.port)}), o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "Error:qlxd:the event FIFO \"" + q.tree.pipe +
                                  "\" cannot be made private to user 65534"))
      << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(q.tree.pipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A FIFO (or any other special file) as the password or the up-time file does not hold up
// the start; a password file that cannot be read refuses remote logins.
TEST(HostileStart, SpecialPasswordAndUptimeFilesDoNotHoldTheStart) {
  for (const char* name : {"password", "up_time"}) {
    SCOPED_TRACE(name);
    Qlxd q;
    const std::string path = q.tree.data + "/" + name;
    ASSERT_TRUE(start_as_is(q, [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); })) << q.diag();
    EXPECT_TRUE(q.wait_trace("Error:config:\"" + path + "\" is not a regular file, not read."))
        << q.diag();
    EXPECT_TRUE(q.request("status").ends_with("__over__ 0 0\r\n"));
    if (std::string(name) == "password") {
      EXPECT_TRUE(contains(q.trace(), "remote logins refused"));
      EXPECT_EQ(q.request("status", "127.0.0.2").rfind("__unauth__ ", 0), 0u);
    } else {
      EXPECT_TRUE(q.wait_trace("Info:uptime open fails (path=" + path));
      EXPECT_TRUE(kit::exists(q.tree.data + "/up_time_start"));
    }
  }
}

// The daemon ends with its supervisor: killing the supervisor leaves no daemon behind.
TEST(HostileStart, TheDaemonEndsWithItsSupervisor) {
  Qlxd q;
  ASSERT_TRUE(q.start(true)) << q.diag();
  pid_t daemon = 0;
  ASSERT_TRUE(kit::eventually([&] { return (daemon = q.daemon_pid()) > 0; }, 10s));
  ASSERT_NE(daemon, q.proc->pid());
  q.proc->kill(SIGKILL);
  q.proc->wait(10s);
  auto ended = [&] {
    std::string st = Qlxd::read_or_empty("/proc/" + std::to_string(daemon) + "/stat");
    const size_t paren = st.rfind(')');
    return st.empty() || (paren != std::string::npos && paren + 2 < st.size() &&
                          (st[paren + 2] == 'Z' || st[paren + 2] == 'X'));
  };
  EXPECT_TRUE(kit::eventually(ended, 20s)) << "the daemon outlived its supervisor";
}

TEST(HostileStart, ConfigurationFilesThatAreNoRegularFilesAreRefused) {
  Qlxd q;
  const std::string conf = q.tree.config + "/qlxd.conf";
  const std::string ini = q.tree.config + "/common.ini";
  const std::string words = q.tree.config + "/harderr_words";
  const std::string jobs = q.tree.config + "/timer_jobs";
  auto replace = [](const std::string& path, const std::function<int()>& make) {
    ::unlink(path.c_str());
    ASSERT_EQ(make(), 0) << path;
  };
  ASSERT_TRUE(start_as_is(q, [&] {
    replace(conf, [&] { return ::symlink("/dev/zero", conf.c_str()); });
    replace(ini, [&] { return ::mkfifo(ini.c_str(), 0600); });
    replace(words, [&] { return ::symlink("/dev/zero", words.c_str()); });
    replace(jobs, [&] { return ::mkfifo(jobs.c_str(), 0600); });
  })) << q.diag();
  EXPECT_TRUE(q.request("status").ends_with("__over__ 0 0\r\n"));
  for (const std::string& p : {conf, ini, words, jobs})
    EXPECT_TRUE(q.wait_trace("Error:config:\"" + p + "\" is not a regular file, not read."))
        << p << "\n"
        << q.diag();
}

TEST(HostileStart, OversizedConfigurationIsRefused) {
  Qlxd q;
  ASSERT_TRUE(start_as_is(q, [&] {
    q.tree.put(q.tree.config, "qlxd.conf",
               "[qlxd]\nanalysis_interval=7\n" + std::string(2 * 1024 * 1024, '#') + "\n");
  })) << q.diag();
  EXPECT_TRUE(contains(q.trace(), "Error:config:\"" + q.tree.config +
                                      "/qlxd.conf\" is larger than 1048576 bytes, not read."));
  EXPECT_FALSE(contains(q.trace(), "key=\"analysis_interval\""));
}

TEST(HostileStart, AModuleListThatIsADirectoryEndsTheStart) {
  Qlxd q;
  q.write_config();
  const std::string list = q.tree.config + "/qlx_modules";
  ASSERT_EQ(::unlink(list.c_str()), 0);
  ASSERT_EQ(::mkdir(list.c_str(), 0755), 0);
  kit::RunOptions o;
  o.env = q.env();
  o.deadline = 20s;
  auto r = kit::run({kit::program("qlxd"), "-d", "A", "-p", std::to_string(q.port)}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "Error:failed to read QLX module list. filename=\"" + list + "\""))
      << r.err;
}

TEST(HostileStart, AMistypedBoundAddressIsWarned) {
  Qlxd q;
  q.common_ini = "[qlxd]\nbound_ip_address=127.0.0.l\n";
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_TRUE(contains(q.trace_err(),
                       "Warning:bound_ip_address \"127.0.0.l\" is not an IPv4 address, every "
                       "local address is bound."));
  EXPECT_TRUE(contains(q.trace(), "binding to 0.0.0.0 (port "));
  EXPECT_TRUE(q.request("status").ends_with("__over__ 0 0\r\n"));
}

// Control bytes from a sender or a client are written escaped, never raw.
TEST(HostileStart, ControlCharactersAreEscapedInTheLogs) {
  Qlxd q;
  ASSERT_TRUE(q.start()) << q.diag();
  ASSERT_TRUE(q.send_event("I0109:a\rb\x1b[2Jc"));
  EXPECT_EQ(q.request("bad\x1b]0;x\x07word"), "__unsupported__\r\n");
  const std::string event_log = q.tree.log + "/event_log";
  ASSERT_TRUE(kit::eventually([&] {
    return contains(Qlxd::read_or_empty(event_log), "I0109:a\\x0db\\x1b[2Jc\n");
  })) << Qlxd::read_or_empty(event_log);
  ASSERT_TRUE(q.wait_trace("Warning:comm:unsupported(\"bad\\x1b]0;x\\x07word\")")) << q.diag();
  for (const std::string& text : {Qlxd::read_or_empty(event_log), q.trace(), q.trace_err()}) {
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
  }
}

// With its descriptors used up, qlxd still traces why it cannot accept.
TEST(HostileStart, ADescriptorShortageIsTraced) {
  Qlxd q;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by qlxd
  const bool up = q.start();
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(up) << q.diag();
  std::vector<std::unique_ptr<kit::LineClient>> cs;
  for (int i = 0; i < 30; ++i) cs.push_back(std::make_unique<kit::LineClient>(q.port));
  EXPECT_TRUE(q.wait_trace("accept failed. errno=24")) << q.diag();
  cs.clear();
  EXPECT_TRUE(
      kit::eventually([&] { return q.request("status").ends_with("__over__ 0 0\r\n"); }, 30s));
}

}  // namespace
