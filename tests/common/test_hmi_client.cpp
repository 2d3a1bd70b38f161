// The client side of the operator protocol: line pieces, the time limit per line and the
// connect failures.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/hmi_client.h"
#include "tests/kit/kit.h"

namespace {

using namespace std::chrono_literals;
using qlx::hmi::LineReader;
using R = LineReader::Result;

// Two connected sockets: the code under test gets a, and b plays the peer. -1 marks an end that is
// not open; a test that closes an end itself must set it to -1, or the destructor closes that
// number again.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) a = sv[0], b = sv[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(HmiLineReader, SplitModeDeliversALongLineInPieces) {
  Pair p;
  const std::string data =
      std::string(999, 'a') + "\r\n" + std::string(2000, 'b') + "\r\n" + std::string(5, 'c') + "\r";
  ASSERT_TRUE(qlx::sys::write_all(p.b, data));
  ::shutdown(p.b, SHUT_WR);
  LineReader r(p.a, {.max_line = 999, .split = true});
  std::string s;
  ASSERT_EQ(r.next(s), R::line);  // exactly 999: one line, no empty piece after it
  EXPECT_EQ(s, std::string(999, 'a'));
  // 2000 bytes at a limit of 999 arrive as 999 + 999 + 2; piece means the line goes on, line that
  // it is complete.
  ASSERT_EQ(r.next(s), R::piece);
  EXPECT_EQ(s, std::string(999, 'b'));
  ASSERT_EQ(r.next(s), R::piece);
  EXPECT_EQ(s, std::string(999, 'b'));
  ASSERT_EQ(r.next(s), R::line);
  EXPECT_EQ(s, "bb");
  // The peer has shut down its side, so the text without a line feed comes with end, its trailing
  // CR removed.
  ASSERT_EQ(r.next(s), R::end);
  EXPECT_EQ(s, "ccccc");
}

TEST(HmiLineReader, DropModeCutsALongLine) {
  Pair p;
  ASSERT_TRUE(qlx::sys::write_all(p.b, std::string(1500, 'x') + "\nnext\n"));
  LineReader r(p.a);
  std::string s;
  ASSERT_EQ(r.next(s), R::line);
  EXPECT_EQ(s, std::string(qlx::hmi::kMaxReplyLine, 'x'));
  // The rest of the 1500 bytes was discarded up to the line feed, otherwise more x's would come
  // here.
  ASSERT_EQ(r.next(s), R::line);
  EXPECT_EQ(s, "next");
}

TEST(HmiLineReader, TheLimitCountsForEachLine) {
  Pair p;
  LineReader r(p.a, {.limit = 200ms});
  std::string s;
  ASSERT_TRUE(qlx::sys::write_all(p.b, "first\npart"));
  ASSERT_EQ(r.next(s), R::line);
  EXPECT_EQ(s, "first");
  ASSERT_EQ(r.next(s), R::timeout);
  EXPECT_EQ(s, "part");
  // what comes after a time-out is read by the next call
  ASSERT_TRUE(qlx::sys::write_all(p.b, "second\n"));
  EXPECT_EQ(r.next(s), R::line);
  // "part" was handed out with the time-out, so it is not joined to this line.
  EXPECT_EQ(s, "second");
}

TEST(HmiConnect, FailuresNameTheirStep) {
  // a port nobody listens on
  const int port = kit::free_port();
  auto fd = qlx::hmi::connect_tcp("127.0.0.1", port);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().step, qlx::hmi::kStepConnect);
  EXPECT_EQ(fd.error().code, ECONNREFUSED);
  auto limited = qlx::hmi::connect_tcp("127.0.0.1", port, 3);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().step, qlx::hmi::kStepConnect);

  // A Unix socket path must fit sun_path, 108 bytes on Linux; 200 characters do not.
  auto unix_fd = qlx::hmi::connect_unix(std::string(200, 'p'));
  ASSERT_FALSE(unix_fd);
  EXPECT_EQ(unix_fd.error().code, ENAMETOOLONG);
}

TEST(HmiSend, AVanishedPeerIsAnErrorNotASignal) {
  Pair p;
  ::close(p.b);
  p.b = -1;
  // By default, writing to a closed peer raises SIGPIPE, which would end the test process;
  // send_all must return EPIPE instead.
  auto st = qlx::hmi::send_all(p.a, "request\r\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, EPIPE);
}

}  // namespace
