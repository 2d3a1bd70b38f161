// qlxctl and qlxlink: request forming, reply reading and exit codes, against a scripted
// server of this test on loopback TCP and on a UNIX socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/kit.h"
#include "tools/client/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Units

TEST(ClientUnit, JoinRequest) {
  EXPECT_EQ(qlx::client::join_request({"parts", "status"}), "parts\tstatus");
  EXPECT_EQ(qlx::client::join_request({"one"}), "one");
  // An empty argument keeps its place as an empty field, hence the two tabs in a row.
  EXPECT_EQ(qlx::client::join_request({"a b", "", "c"}), "a b\t\tc");
  const std::string big(2000, 'x');
  EXPECT_EQ(qlx::client::join_request({big}), std::string(1023, 'x'));
  // The limit of 1023 bytes applies to the joined text, separators included: 1022 bytes and the
  // tab fill it, so the "z" is dropped.
  EXPECT_EQ(qlx::client::join_request({std::string(1022, 'y'), "z"}),
            std::string(1022, 'y') + "\t");
}

// The numbers after __over__ are an exit code and a signal. A code other than 0 wins even when a
// signal is given (3 9 gives 3); code 0 with a signal gives 100, and so does a terminating line of
// another form or with unreadable numbers.
TEST(ClientUnit, ExitCodeOfTerminatingLine) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {
      {"__over__ 0 0", 0}, {"__over__ 2 0", 2},      {"__over__ 0 9", 100},
      {"__over__ 3 9", 3}, {"__over__ 1 0", 1},      {"__timeout__", 100},
      {"__busy__", 100},   {"__unsupported__", 100}, {"__unauth__ abc 12345678", 100},
      {"__over__", 100},   {"__over__ x y", 100},    {"__something", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(qlx::client::exit_code_for(c.line), c.code) << c.line;
  EXPECT_TRUE(qlx::client::is_terminating("__x"));
  EXPECT_FALSE(qlx::client::is_terminating("_x_"));
  EXPECT_FALSE(qlx::client::is_terminating(""));
}

TEST(ClientUnit, LineReaderDropsCrAndNulAndCutsLongLines) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The explicit length of 7 keeps the NUL inside the literal, which would otherwise end the
  // string after "a\rb". The last piece, "no end", has no newline on purpose.
  std::string data = std::string("a\rb\0c\r\n", 7) + std::string(1500, 'L') + "\r\n" + "x\nno end";
  // more than one read block
  data = std::string(5000, 'P') + "\n" + data;
  // Writing from a second thread means the test does not depend on the socket buffer holding all
  // the data. Pieces of 777 bytes do not line up with the lines, so the reader has to join lines
  // across reads; closing the socket afterwards gives it the end of the stream.
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(sv[1], data.data() + done, std::min<size_t>(777, data.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(sv[1]);
  });
  qlx::client::LineReader r(sv[0]);
  std::string line;
  using R = qlx::client::LineReader::Result;
  ASSERT_EQ(r.next(line), R::line);
  // Of the 5000 bytes 999 are kept. The other 4001 are discarded up to the newline and do not come
  // back as a line of their own, as the next result shows.
  EXPECT_EQ(line, std::string(999, 'P'));
  ASSERT_EQ(r.next(line), R::line);
  EXPECT_EQ(line, "abc");
  ASSERT_EQ(r.next(line), R::line);
  EXPECT_EQ(line, std::string(999, 'L'));
  ASSERT_EQ(r.next(line), R::line);
  EXPECT_EQ(line, "x");
  // The unterminated "no end" is not handed out as a line; the reader reports the end instead.
  EXPECT_EQ(r.next(line), R::end);
  writer.join();
  ::close(sv[0]);
}

// ---------------------------------------------------------------------------------------------
// A scripted server: accepts one connection, answers a "hello" line with `hello_reply`
// (when set), the request line with `reply`, then closes.

struct Script {
  std::string hello_reply;          // empty: no hello step expected
  bool refuse_after_hello = false;  // shut the reading side before the hello reply
  std::string reply;
  bool close_after_hello = false;  // end the connection right after the hello reply
};

// The constructor listens and starts a thread that runs serve() for a single connection, so a test
// needs a new object for each client run. Tests run the client first and then call received(),
// which joins the thread; called before a client has connected, it would block until serve() gives
// up after 30 seconds.
class FakeServer {
 public:
  // TCP on 127.0.0.1, an ephemeral port.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind picks a free one and getsockname has to read it back for
    // port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns, even if the thread has not reached accept yet.
    thread_ = std::thread([this] { serve(); });
  }
  // A UNIX stream socket at `path`.
  FakeServer(Script script, const std::string& path) : script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path too long for sun_path is cut to fit, with its terminating NUL kept.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag ends the wait for a client within about 100 ms, which matters where the client is
  // expected never to connect. It is not looked at after accept; from there the deadlines in
  // serve() bound the join. The listening socket is closed after the join because the thread polls
  // it.
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // Everything the client sent, once the connection is over.
  std::string received() {
    // Joining first guarantees that the thread has recorded its last line.
    thread_done_wait();
    std::lock_guard lk(mu_);
    return received_;
  }
  bool accepted() {
    thread_done_wait();
    return accepted_;
  }

 private:
  void thread_done_wait() {
    // A thread can be joined only once, so this check lets received() and the destructor both come
    // here.
    if (thread_.joinable()) thread_.join();
  }

  // Reads up to and including the next CR LF; false at end, error or deadline.
  bool read_line(int c, std::string& pending, std::string& line, Clock::time_point end) {
    for (;;) {
      // The buffer is searched before the socket is polled, because one read may bring two lines.
      // With "hello\r\nstatus\r\n" pending, the first call returns "hello\r\n" and the second
      // finds "status\r\n" without reading.
      size_t p = pending.find("\r\n");
      if (p != std::string::npos) {
        // The CR LF stays in the line, so received() shows the exact bytes and the tests can check
        // the line ending too.
        line = pending.substr(0, p + 2);
        pending.erase(0, p + 2);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pf{c, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  void send_all(int c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // A client may stop reading at the first terminating line and close. MSG_NOSIGNAL turns the
      // resulting SIGPIPE, which would kill the whole test program, into an error return.
      ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void serve() {
    // One deadline covers the wait for the client and the reading of both lines, so a silent
    // client cannot hold the thread for good.
    const auto end = Clock::now() + 30s;
    int c = -1;
    while (!stop_ && Clock::now() < end) {
      pollfd pf{fd_, POLLIN, 0};
      // Short waits of 100 ms let the loop notice stop_ soon.
      if (::poll(&pf, 1, 100) > 0) {
        c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
    }
    // No client came before the stop or the deadline, or accept failed.
    if (c < 0) return;
    accepted_ = true;
    // pending is shared by both read_line calls, so request bytes that arrive together with the
    // hello line are not lost.
    std::string pending, line;
    if (!script_.hello_reply.empty()) {
      if (!read_line(c, pending, line, end)) return finish(c);
      record(line);
      // The shutdown comes before the reply: the client sends its request only after reading the
      // hello reply, and by then its write is bound to fail on a UNIX socket.
      if (script_.refuse_after_hello) ::shutdown(c, SHUT_RD);
      send_all(c, script_.hello_reply);
      if (script_.close_after_hello) return finish(c);
      if (script_.refuse_after_hello) {
        // the client's next write fails; wait until it has gone
        char b;
        pollfd pf{c, POLLIN, 0};
        ::poll(&pf, 1, 20000);
        (void)!::read(c, &b, 1);
        return finish(c);
      }
    }
    if (!read_line(c, pending, line, end)) return finish(c);
    record(line);
    send_all(c, script_.reply);
    finish(c);
  }
  void record(const std::string& s) {
    std::lock_guard lk(mu_);
    received_ += s;
  }
  void finish(int c) { ::close(c); }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  // Assigned in the constructor bodies, when the members declared below it are already
  // initialized, so serve() can use them at once.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::mutex mu_;
  std::string received_;
};

// args is taken by value because the program's path is put in front of it. The 30 second deadline
// turns a client that hangs into a failed test.
kit::RunResult run_client(const std::string& prog, std::vector<std::string> args) {
  args.insert(args.begin(), kit::program(prog));
  kit::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.deadline = 30s;
  return kit::run(args, o);
}

// ---------------------------------------------------------------------------------------------
// Exit codes and output against the scripted server

struct ReplyCase {
  const char* name;
  std::string reply;
  int code;
  std::string out;
};

// The parameter is the program's name. What both clients must do alike is tested here, once for
// each of them.
class ClientReplies : public testing::TestWithParam<const char*> {};

// Replies arrive with CR LF and are printed with LF; the terminating line sets the exit code and
// is not printed. Text after the last line end is dropped, as in "closed mid reply", where only
// "first" comes out and the code is 100.
TEST_P(ClientReplies, ExitCodeAndOutputFollowTheReply) {
  const std::string prog = GetParam();
  const std::vector<ReplyCase> cases = {
      {"over 2", "line one\r\nline\ttwo\r\n__over__ 2 0\r\n", 2, "line one\nline\ttwo\n"},
      {"over 0", "__over__ 0 0\r\n", 0, ""},
      {"killed by signal", "partial\r\n__over__ 0 9\r\n", 100, "partial\n"},
      {"code and signal", "__over__ 5 9\r\n", 5, ""},
      {"timeout", "x\r\n__timeout__\r\n", 100, "x\n"},
      {"busy", "__busy__\r\n", 100, ""},
      {"unsupported", "__unsupported__\r\n", 100, ""},
      {"unauth", "__unauth__ 0123abcd 12345678\r\n", 100, ""},
      {"closed mid reply", "first\r\nsecond without end", 100, "first\n"},
      {"closed at once", "", 100, ""},
      {"cr and nul dropped", std::string("a\rb\0c\r\n__over__ 0 0\r\nafter\r\n", 26), 0, "abc\n"},
      {"only the first terminating line counts", "__over__ 3 0\r\n__over__ 4 0\r\n", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(Script{"", false, c.reply});
    auto r = run_client(prog, {"-p", srv.port_text(), "parts", "status"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    // The arguments travel as one line, joined by a tab and ended by CR LF.
    EXPECT_EQ(srv.received(), "parts\tstatus\r\n");
  }
}

TEST_P(ClientReplies, QuietPrintsNothingButKeepsTheCode) {
  FakeServer srv(Script{"", false, "line one\r\nline two\r\n__over__ 2 0\r\n"});
  auto r = run_client(GetParam(), {"-q", "-p", srv.port_text(), "parts", "status"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The first server has used up its one connection. With both options given, the later -d wins
  // over -q and the line is printed.
  FakeServer srv2(Script{"", false, "shown\r\n__over__ 0 0\r\n"});
  r = run_client(GetParam(), {"-q", "-d", "-p", srv2.port_text(), "x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "shown\n");
}

// The reply lines are what the caller asked for: when standard output cannot take them,
// the run fails (100) whatever the reply said; with -q there is nothing to write.
TEST_P(ClientReplies, OutputThatCannotBeWrittenFails) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "-d");
    FakeServer srv(Script{"", false, "line one\r\nline two\r\n__over__ 0 0\r\n"});
    kit::RunOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.deadline = 30s;
    // Writes to /dev/full fail with ENOSPC. The words after the script become $0, $1 and $2, that
    // is the program, the option and the port; exec replaces the shell, so the exit code seen is
    // the client's own.
    auto r = kit::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" -p \"$2\" parts status >/dev/full",
                       kit::program(GetParam()), quiet ? "-q" : "-d", srv.port_text()},
                      o);
    EXPECT_EQ(r.exit_code, quiet ? 0 : 100);
    // Compares two truth values: the message must be there without -q and must be missing with it.
    EXPECT_EQ(r.err.find("Error:write(stdout)") != std::string::npos, !quiet) << r.err;
  }
}

TEST_P(ClientReplies, LongRequestIsCut) {
  FakeServer srv(Script{"", false, "__over__ 0 0\r\n"});
  auto r = run_client(GetParam(), {"-p", srv.port_text(), std::string(1500, 'r')});
  EXPECT_EQ(r.exit_code, 0);
  // The limit does not count the line ending: 1023 bytes of text and then CR LF, 1025 bytes on the
  // wire.
  EXPECT_EQ(srv.received(), std::string(1023, 'r') + "\r\n");
}

TEST_P(ClientReplies, UnixSocketMode) {
  kit::QlxTree tree;
  const std::string path = tree.temp + "/hmi.sock";
  FakeServer srv(Script{"", false, "via unix\r\n__over__ 7 0\r\n"}, path);
  auto r = run_client(GetParam(), {"-u", path, "MB", "status"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "via unix\n");
  EXPECT_EQ(srv.received(), "MB\tstatus\r\n");

  r = run_client(GetParam(), {"-u", tree.temp + "/nothing.sock", "status"});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_NE(r.err.find("Error:connect(UNIX)"), std::string::npos) << r.err;

  // A name of 200 characters does not fit in sun_path, which has 108 bytes on Linux. It has to
  // fail with the same message as a missing socket, not connect to a shortened path.
  r = run_client(GetParam(), {"-u", tree.temp + "/" + std::string(200, 'n'), "status"});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_NE(r.err.find("Error:connect(UNIX)"), std::string::npos) << r.err;
}

TEST_P(ClientReplies, ConnectFailures) {
  // nothing listens on a port that was just free
  const int port = kit::free_port();
  auto r = run_client(GetParam(), {"-p", std::to_string(port), "status"});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_NE(r.err.find("Error:connect"), std::string::npos) << r.err;

  // The .invalid domain is reserved and never resolves, so the run ends at the name lookup and
  // port 1 is not tried.
  r = run_client(GetParam(), {"-i", "no-such-host.invalid", "-p", "1", "status"});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_EQ(r.err, "Error:hostname no-such-host.invalid is not found\n");
}

TEST_P(ClientReplies, UsageExits100) {
  const std::string prog = GetParam();
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"-h", "x"},
                                        {"-l", "x"},
                                        {"-z", "x"},
                                        {"-p"},
                                        {"-q"},
                                        {"-p", "notaport", "x"}}) {
    auto r = run_client(prog, args);
    EXPECT_EQ(r.exit_code, 100);
    // Only the start of the text is compared, since the usage of the two programs differs after
    // it.
    EXPECT_NE(r.err.find("Usage: " + prog + " [-p port][-u path][-i address][-d] "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Both, ClientReplies, testing::Values("qlxctl", "qlxlink"));

// ---------------------------------------------------------------------------------------------
// What only one of the two does

TEST(Qlxctl, UsageText) {
  auto r = run_client("qlxctl", {});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_EQ(r.err,
            "Usage: qlxctl [-p port][-u path][-i address][-d] command ...\n"
            "  -p port   : specifies port number. (default:getservbyname(\"qlxport\"))\n"
            "  -u path   : specifies unix domain socket.\n"
            "  -i address: specifies host address. (default:localhost)\n"
            "  -d        : output to stdout.(default)\n"
            "  -q        : do not output to stdout.\n"
            "  -t timeout: timeout seconds of connect()\n"
            "  -H        : send hello previously.\n");
}

TEST(Qlxlink, UsageTextAndNoTimeOption) {
  auto r = run_client("qlxlink", {});
  EXPECT_EQ(r.exit_code, 100);
  const std::string usage =
      "Usage: qlxlink [-p port][-u path][-i address][-d] "
      "devconf|analysis|statistics|error|qlx_command\n"
      "  -p port   : specifies port number. (default:derived from qlxport)\n"
      "  -u path   : specifies unix domain socket.\n"
      "  -i address: specifies host address. (default:localhost)\n"
      "  -d        : output to stdout.(default)\n"
      "  -q        : do not output to stdout.\n";
  EXPECT_EQ(r.err, usage);
  for (const char* opt : {"-t", "-H"}) {
    // A server is listening although no connection is expected: if the option were accepted, the
    // run would end with 0 and the check for 100 would catch it.
    FakeServer srv(Script{"", false, "__over__ 0 0\r\n"});
    std::vector<std::string> args = {"-p", srv.port_text(), opt};
    // -t gets a value, so that the refusal cannot come from a missing argument.
    if (std::string(opt) == "-t") args.push_back("5");
    args.push_back("status");
    r = run_client("qlxlink", args);
    EXPECT_EQ(r.exit_code, 100) << opt;
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
  }
}

// The hello reply is read up to its own terminating line and none of it is printed. The exit code
// 4 comes from the second reply, and received() shows that hello goes out as a line of its own
// before the request.
TEST(Qlxctl, HelloStepIsSkipped) {
  FakeServer srv(
      Script{"hello there\r\nversion 3\r\n__over__ 0 0\r\n", false, "answer\r\n__over__ 4 0\r\n"});
  auto r = run_client("qlxctl", {"-H", "-p", srv.port_text(), "status"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "answer\n");
  EXPECT_EQ(srv.received(), "hello\r\nstatus\r\n");
}

TEST(Qlxctl, HelloEndOfStreamExits100) {
  // The hello reply has no terminating line before the stream ends, so the client must give up
  // with 100 rather than go on to the request.
  FakeServer srv(Script{"hello there\r\n", false, "", true});
  // the server closes after an unterminated hello reply
  auto r = run_client("qlxctl", {"-H", "-p", srv.port_text(), "status"});
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_EQ(r.out, "");
}

TEST(Qlxctl, BrokenPipeIsAnErrorNotASignal) {
  // On a UNIX socket whose peer has shut its reading side, the request write fails with
  // EPIPE every time.
  kit::QlxTree tree;
  const std::string path = tree.temp + "/pipe.sock";
  FakeServer srv(Script{"__over__ 0 0\r\n", true, ""}, path);
  auto r = run_client("qlxctl", {"-H", "-u", path, "status"});
  // A client killed by SIGPIPE would show a signal here; 0 means it saw the failed write itself
  // and could report it.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_NE(r.err.find("Error:write"), std::string::npos) << r.err;
}

TEST(Qlxctl, ConnectTimeLimit) {
  // A listener whose accept queue is full drops further SYNs, so a connect hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(lfd, 0), 0);
  std::vector<int> fillers;
  bool hanging = false;
  // Fills the queue with connections that are never accepted. The sockets are nonblocking, so
  // connect returns at once; the first one not writable within 300 ms shows that the queue is
  // full, and the loop stops there.
  for (int i = 0; i < 8 && !hanging; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers.push_back(f);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pf{f, POLLOUT, 0};
    hanging = ::poll(&pf, 1, 300) == 0;
  }
  if (!hanging) {
    for (int f : fillers) ::close(f);
    ::close(lfd);
    // Without a hanging connect there is no time limit to observe, so the test is skipped, not
    // failed.
    GTEST_SKIP() << "this kernel completes connects to a full listener";
  }

  const auto start = Clock::now();
  auto r = run_client("qlxctl", {"-t", "1", "-p", std::to_string(ntohs(a.sin_port)), "status"});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_EQ(r.err, "Error:timeout while connecting to remote host\n");
  // The lower bound shows that the client really waited for its 1 second limit, with 100 ms of
  // slack; the upper one is wide, to allow for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
  // The fillers stay open until the run is over, because they hold the places in the queue that
  // make the client's connect hang.
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

}  // namespace
