// snap's qlxd connection against a scripted peer on a socket pair: replies stored whole,
// the time limit per line, and replies that come late never land in the next request's file.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/sys.h"
#include "common/trace.h"
#include "snapshot/snap_client.h"
#include "tests/kit/kit.h"

namespace {

using namespace std::chrono_literals;
using qlx::snapshot::SnapClient;
using Outcome = SnapClient::Outcome;

// The peer's side: reads requests line by line, writes what the test says.
struct Peer {
  int fd = -1;
  std::string pending;
  // The next request line (without CR LF); empty at the end of the stream.
  std::string request() {
    for (;;) {
      if (auto p = pending.find("\r\n"); p != std::string::npos) {
        std::string r = pending.substr(0, p);
        pending.erase(0, p + 2);
        return r;
      }
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  // A client that gave the connection up ends the sending quietly (EPIPE, no SIGPIPE).
  void send(const std::string& s) {
    for (size_t done = 0; done < s.size();) {
      ssize_t n = qlx::sys::retry_eintr(
          [&] { return ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL); });
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

class SnapClientTest : public testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_fd = sv[0];
    peer.fd = sv[1];
  }
  void TearDown() override {
    if (server.joinable()) server.join();
    if (peer.fd >= 0) ::close(peer.fd);
  }
  // The file the reply goes to, and its content after the call.
  std::string out_path() const { return tree.temp + "/reply"; }
  qlx::sys::UniqueFd open_out() const {
    return qlx::sys::UniqueFd(::open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }

  kit::QlxTree tree;
  int client_fd = -1;
  Peer peer;
  std::thread server;
};

TEST_F(SnapClientTest, StoresTheReplyWithLineFeedsAndTheTerminatingLine) {
  server = std::thread([&] {
    EXPECT_EQ(peer.request(), "parts\tlist");
    peer.send(std::string("a\r\nb\0c\r\n", 8) + std::string(2500, 'L') + "\r\n__over__ 0 0\r\n");
  });
  SnapClient c(qlx::sys::UniqueFd(client_fd), 5s);
  auto out = open_out();
  EXPECT_EQ(c.send_command_and_write_file("parts\tlist", out.get(), out_path()), Outcome::done);
  EXPECT_EQ(kit::read_file(out_path()), "a\nbc\n" + std::string(2500, 'L') + "\n__over__ 0 0\n");
}

TEST_F(SnapClientTest, AReplyLargerThanTheBufferIsStoredWhole) {
  // 20 MB of 100-character lines: the buffer is written out as it fills.
  const std::string line = std::string(99, 'x') + "\r\n";
  const size_t count = 20 * 1024 * 1024 / 100;
  server = std::thread([&] {
    peer.request();
    std::string block;
    for (int i = 0; i < 1000; ++i) block += line;
    for (size_t i = 0; i < count / 1000; ++i) peer.send(block);
    peer.send("__over__ 0 0\r\n");
  });
  SnapClient c(qlx::sys::UniqueFd(client_fd), 10s);
  auto out = open_out();
  EXPECT_EQ(c.send_command_and_write_file("big", out.get(), out_path()), Outcome::done);
  const std::string got = kit::read_file(out_path());
  const size_t expected = (count / 1000) * 1000 * 100 + 13;
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(got.substr(0, 100), std::string(99, 'x') + "\n");
  EXPECT_EQ(got.substr(got.size() - 13), "__over__ 0 0\n");
  EXPECT_GT(got.size(), qlx::snapshot::kReplyBuffer * 2);
}

TEST_F(SnapClientTest, ALateReplyIsSkippedAndTheNextRequestGetsItsOwn) {
  server = std::thread([&] {
    EXPECT_EQ(peer.request(), "slow");
    // The client gives up on "slow" and sends the next request before the answer comes.
    EXPECT_EQ(peer.request(), "echo\tnext");
    peer.send("late line\r\n__over__ 0 0\r\n");
    peer.send("next\r\n__over__ 0 0\r\n");
  });
  qlx::trinit(tree.log + "/capturectl_log", qlx::trace_presets::snap());
  SnapClient c(qlx::sys::UniqueFd(client_fd), 1s);
  auto out = open_out();
  EXPECT_EQ(c.send_command_and_write_file("slow", out.get(), out_path()), Outcome::failed);
  EXPECT_EQ(kit::read_file(out_path()), "");
  EXPECT_EQ(c.stale_replies(), 1);
  auto out2 = open_out();
  EXPECT_EQ(c.send_command_and_write_file("echo\tnext", out2.get(), out_path()), Outcome::done);
  EXPECT_EQ(kit::read_file(out_path()), "next\n__over__ 0 0\n");
  EXPECT_EQ(c.stale_replies(), 0);
  const std::string trace = kit::read_file(tree.log + "/capturectl_log");
  EXPECT_NE(trace.find("snap:interruptted while socket reading.\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("snap:read_line fails, size=-1(command=slow)\n"), std::string::npos);
}

TEST_F(SnapClientTest, PlainSendReadsToTheTerminatingLineOrFails) {
  server = std::thread([&] {
    EXPECT_EQ(peer.request(), "status");
    peer.send("flag\r\n__over__ 0 0\r\n");
    EXPECT_EQ(peer.request(), "quit");
    peer.send("half a reply\r\n");
    ::shutdown(peer.fd, SHUT_WR);
  });
  SnapClient c(qlx::sys::UniqueFd(client_fd), 5s);
  EXPECT_EQ(c.send_command("status"), 0);
  EXPECT_EQ(c.send_command("quit"), -1);
}

TEST_F(SnapClientTest, AClosedConnectionCostsOnlyTheRequest) {
  server = std::thread([&] {
    peer.request();
    peer.send("part of it\r\n");
    ::shutdown(peer.fd, SHUT_RDWR);
  });
  SnapClient c(qlx::sys::UniqueFd(client_fd), 5s);
  auto out = open_out();
  EXPECT_EQ(c.send_command_and_write_file("one", out.get(), out_path()), Outcome::failed);
  server.join();
  EXPECT_EQ(kit::read_file(out_path()), "");  // collected lines are dropped
  auto out2 = open_out();
  EXPECT_EQ(c.send_command_and_write_file("two", out2.get(), out_path()), Outcome::failed);
}

// A reply longer than the limit is stored up to it and read to its end (the next request
// gets its own reply); one without end after twice the limit gives the connection up.
TEST_F(SnapClientTest, AReplyIsCutAtTheLimitAndAnEndlessOneEndsTheConnection) {
  const std::string line = std::string(99, 'x') + "\r\n";
  server = std::thread([&] {
    EXPECT_EQ(peer.request(), "long");
    for (int i = 0; i < 15; ++i) peer.send(line);
    peer.send("__over__ 0 0\r\n");
    EXPECT_EQ(peer.request(), "short");
    peer.send("ok\r\n__over__ 0 0\r\n");
    EXPECT_EQ(peer.request(), "endless");
    for (int i = 0; i < 200; ++i) peer.send(line);  // never the terminating line
  });
  qlx::trinit(tree.log + "/capturectl_log", qlx::trace_presets::snap());
  SnapClient c(qlx::sys::UniqueFd(client_fd), 5s);
  c.set_reply_limit(1000);
  auto out = open_out();
  EXPECT_EQ(c.send_command_and_write_file("long", out.get(), out_path()), Outcome::failed);
  std::string first;  // the whole lines that fit
  for (int i = 0; i < 10; ++i) first += std::string(99, 'x') + "\n";
  EXPECT_EQ(kit::read_file(out_path()), first);
  auto out2 = open_out();
  EXPECT_EQ(c.send_command_and_write_file("short", out2.get(), out_path()), Outcome::done);
  EXPECT_EQ(kit::read_file(out_path()), "ok\n__over__ 0 0\n");
  auto out3 = open_out();
  EXPECT_EQ(c.send_command_and_write_file("endless", out3.get(), out_path()), Outcome::fatal);
  EXPECT_EQ(kit::read_file(out_path()), "");  // as after any broken reply: collected, dropped
  const std::string trace = kit::read_file(tree.log + "/capturectl_log");
  EXPECT_NE(trace.find("snap:Warning:the reply of \"long\" is cut at 1000 bytes (file " +
                       out_path() + ")\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("snap:Error:the reply of \"endless\" has no end after 2100 bytes. the "
                       "connection is given up.\n"),
            std::string::npos)
      << trace;
}

}  // namespace
