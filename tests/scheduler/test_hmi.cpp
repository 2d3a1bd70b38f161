// The operator service: request lines, internal commands, the operator lock, the connection
// table, allowed peers and the salted challenge login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "scheduler/hmi_proto.h"
#include "scheduler/sha256.h"
#include "tests/kit/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::Qlxd;

bool contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// True when the peer closes the connection (end of file) before the deadline; data that
// arrives first makes it false.
bool closed_by_peer(const kit::LineClient& c, std::chrono::milliseconds deadline = 10s) {
  // A poll that times out or fails gives false. The byte is really read, not peeked at, so a
  // caller that gets false may have lost the first byte of a reply. A connection reset makes recv
  // return -1, which does not count as a close either.
  pollfd pf{c.fd(), POLLIN, 0};
  if (::poll(&pf, 1, static_cast<int>(deadline.count())) <= 0) return false;
  char b;
  return ::recv(c.fd(), &b, 1, 0) == 0;
}

// Sends one request and waits up to 20 seconds for its reply. It must not be used while an earlier
// reply is still unread, as it would return that one.
std::string ask(kit::LineClient& c, const std::string& line) {
  c.send(line + "\r\n");
  return c.reply(20s);
}

// ---- pure protocol parts ----

TEST(HmiProto, LineSplitting) {
  qlxd::proto::LineSplitter s;
  std::vector<qlxd::proto::LineSplitter::Item> out;
  // The length is given because a string built from the bare literal would end at the NUL byte.
  s.feed(std::string("sta\0t", 5), out);
  s.feed("us\n\r\nMB\tst", out);
  s.feed("atus\r\r", out);
  // The pieces join to "status", "MB<TAB>status" and an empty line: the carriage return alone ends
  // a line, while NUL and line feed vanish, even in front of the return.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "status");
  EXPECT_EQ(out[1].text, "MB\tstatus");
  EXPECT_EQ(out[2].text, "") << "a second carriage return is an empty request";
  s.feed("tail", out);
  // finish() hands out the unterminated rest once; the second call finds nothing left.
  auto last = s.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "tail");
  EXPECT_FALSE(s.finish());
}

TEST(HmiProto, OverflowIsReportedOnceAndTheRestDiscarded) {
  using Kind = qlxd::proto::LineSplitter::Item::Kind;
  // The lengths lie on both sides of the limit: 16382 is the longest line accepted and 16383
  // already overflows. The last one goes far past it, over many pieces.
  for (size_t len : {16382u, 16383u, 16384u, 40000u}) {
    qlxd::proto::LineSplitter s;
    std::vector<qlxd::proto::LineSplitter::Item> out;
    std::string line(len, 'x');
    // fed in uneven pieces
    for (size_t pos = 0; pos < line.size(); pos += 1000) s.feed(line.substr(pos, 1000), out);
    s.feed("\r\nnext\r\n", out);
    if (len <= 16382) {
      ASSERT_EQ(out.size(), 2u) << len;
      EXPECT_EQ(out[0].kind, Kind::Line);
      EXPECT_EQ(out[0].text.size(), len);
    } else {
      // One overflow item for the whole line, however many pieces followed, and then "next". The
      // discarding has to stop at the carriage return, or the following request would be lost too.
      ASSERT_EQ(out.size(), 2u) << len;
      EXPECT_EQ(out[0].kind, Kind::Overflow);
      // The item keeps the first 16383 characters, whether the line had just that many or 40000.
      EXPECT_EQ(out[0].text.size(), 16383u);
    }
    EXPECT_EQ(out[1].kind, Kind::Line);
    EXPECT_EQ(out[1].text, "next");
  }
}

TEST(HmiProto, FieldsSideAndGate) {
  // Empty fields count, also the one after a trailing tab, so a field's position can be relied on.
  EXPECT_EQ(qlxd::proto::split_fields("a\t\tb\t"), (std::vector<std::string>{"a", "", "b", ""}));
  // With a limit of 2 the third field is dropped, not joined to the second.
  EXPECT_EQ(qlxd::proto::split_fields("a\tb\tc", 2), (std::vector<std::string>{"a", "b"}));
  // Empty input gives one empty field, so the first field can be read without a check.
  EXPECT_EQ(qlxd::proto::split_fields(""), (std::vector<std::string>{""}));
  auto s = qlxd::proto::strip_side("MB\tstatus");
  EXPECT_EQ(s.side, qlxd::Side::MB);
  EXPECT_EQ(s.rest, "status");
  // Only "MB" followed by a tab selects the side. Without the tab the text belongs to a command,
  // and the side stays SB.
  EXPECT_EQ(qlxd::proto::strip_side("MBstatus").side, qlxd::Side::SB);
  EXPECT_EQ(qlxd::proto::strip_side("MB").side, qlxd::Side::SB);
  // The word must end right there, at a tab or at the end of the line, so "loginx" is refused. A
  // side prefix is not stripped first, so "MB<TAB>login" is refused as well.
  for (const char* ok : {"login\tx", "login", "quit", "quit\tnow"})
    EXPECT_TRUE(qlxd::proto::passes_login_gate(ok)) << ok;
  for (const char* no : {"loginx\ta", "quitx", "MB\tlogin\ta", "status", "", " login"})
    EXPECT_FALSE(qlxd::proto::passes_login_gate(no)) << no;
}

// The owner of a connection's peer socket, from /proc/net/tcp: the entry whose own end is
// the peer's and whose peer is ours, with an inode.
TEST(HmiProto, PeerSocketOwnerFromProcNetTcp) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:2699 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:2699 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 1002 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:2699 01 00000000:00000000 00:00000000 00000000 65534        "
      "0 1003 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:D432 0100007F:2699 06 00000000:00000000 03:00000F9F 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   4: 0200007F:D433 0100007F:2699 01 00000000:00000000 00:00000000 00000000     0        "
      "0 1004 1 0000000000000000 20 4 30 10 -1\n";
  // In network byte order, as a socket address holds them, to agree with the table's form.
  const uint32_t lo = htonl(0x7f000001), lo2 = htonl(0x7f000002);
  using qlxd::proto::tcp_socket_uid;
  // The first endpoint is the socket whose owner is wanted, the second its peer. This finds row 2
  // with uid 65534; the swapped call below finds the other end, row 1 with uid 0.
  EXPECT_EQ(tcp_socket_uid(table, {lo, 0xD431}, {lo, 0x2699}), std::optional<uint32_t>(65534));
  EXPECT_EQ(tcp_socket_uid(table, {lo, 0x2699}, {lo, 0xD431}), std::optional<uint32_t>(0));
  EXPECT_EQ(tcp_socket_uid(table, {lo2, 0xD433}, {lo, 0x2699}), std::optional<uint32_t>(0));
  // No inode any more (time-wait), or no such socket.
  EXPECT_EQ(tcp_socket_uid(table, {lo, 0xD432}, {lo, 0x2699}), std::nullopt);
  // Row 3 above shows uid 0 although no owner is known, so "not found" has to be an empty
  // optional: a plain 0 would read as root.
  EXPECT_EQ(tcp_socket_uid(table, {lo, 0xD434}, {lo, 0x2699}), std::nullopt);
  EXPECT_EQ(tcp_socket_uid("", {lo, 0xD431}, {lo, 0x2699}), std::nullopt);
}

TEST(HmiProto, LoginShape) {
  using qlxd::proto::LoginCheck;
  // Stand for the server's nonce, the client's nonce and the response. On the line they follow as
  // response, nonce, client nonce.
  std::string n(64, 'a'), c(64, 'b'), r(64, 'c');
  auto check = [&](const std::string& line) {
    return qlxd::proto::check_login_shape(qlxd::proto::parse_login(line), n);
  };
  // The response here is just 64 times the letter c and still gives Ok: this check covers count,
  // lengths and nonce, and says nothing about whether the response is right.
  EXPECT_EQ(check("login\t" + r + "\t" + n + "\t" + c), LoginCheck::Ok);
  EXPECT_EQ(check("login\t" + r + "\t" + n), LoginCheck::BadArgc);
  // The trailing tab adds an empty fifth field, which is one too many.
  EXPECT_EQ(check("login\t" + r + "\t" + n + "\t" + c + "\t"), LoginCheck::BadArgc);
  EXPECT_EQ(check("login\t" + r + "x\t" + n + "\t" + c), LoginCheck::BadLength);
  EXPECT_EQ(check("login\t" + r + "\t" + std::string(64, 'd') + "\t" + c),
            LoginCheck::NonceMismatch);
  EXPECT_EQ(qlxd::proto::check_login_shape(
                qlxd::proto::parse_login("login\t" + r + "\t" + n + "\t" + c), ""),
            LoginCheck::NonceMismatch)
      << "without a nonce nobody logs in";
  EXPECT_TRUE(qlxd::proto::equal_constant_time("abc", "abc"));
  EXPECT_FALSE(qlxd::proto::equal_constant_time("abc", "abd"));
  EXPECT_FALSE(qlxd::proto::equal_constant_time("abc", "ab"));
  // The comparison does not fold case, so a hex digest in capitals is a different value.
  EXPECT_FALSE(qlxd::proto::equal_constant_time("abc", "ABC"));
}

// ---- through qlxd ----

class Hmi : public ::testing::Test {
 protected:
  // Each test has its own instance. The tests put modules, common_ini and the password file in
  // place before they start it.
  Qlxd q;
  // Writes a password file for `password` with salt "abcdefgh"; returns the stored hash.
  std::string set_password(const std::string& password) {
    // The hash covers password, colon and salt. The file holds the hash and the salt on one line,
    // and the tests build their login response from the returned hash.
    std::string hash = qlx::sha256_hex(password + ":abcdefgh");
    q.tree.put(q.tree.data, "password", hash + " abcdefgh\n", 0600);
    return hash;
  }
};

TEST_F(Hmi, RequestLineRules) {
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient c(q.port);
  // Line feeds and NUL bytes are ignored wherever they stand.
  c.send(std::string("mod\0cn\ntl\r\n", 11));
  // With the NUL and the line feed inside it dropped, the request reads "modcntl".
  EXPECT_TRUE(c.reply().ends_with("__over__ 0 0\r\n"));
  EXPECT_EQ(ask(c, "nothing"), "__unsupported__\r\n");
  EXPECT_EQ(ask(c, ""), "__unsupported__\r\n");
  // A line of 16382 characters is handled, one of 16383 or more gets one __busy__ and the
  // rest of it is dropped; the connection goes on.
  EXPECT_EQ(ask(c, std::string(16382, 'x')), "__unsupported__\r\n");
  EXPECT_EQ(ask(c, std::string(16383, 'x')), "__busy__\r\n");
  c.send(std::string(50000, 'y') + "\r\nshow\r\n");
  // Two replies come back for that one send, in order: a single __busy__ for the 50000 characters,
  // then the usage text for show.
  EXPECT_EQ(c.reply(), "__busy__\r\n");
  EXPECT_TRUE(c.reply().starts_with("Usage: show command\r\n"));
  EXPECT_TRUE(q.wait_trace("Error:comm:line overflow (max=16384 soc="));
  // The last line without a carriage return still counts at the end of the stream.
  kit::LineClient d(q.port);
  // No carriage return here. Shutting down only the sending half lets the server see the end of
  // the stream while the reply can still be received.
  d.send("show\tip");
  ::shutdown(d.fd(), SHUT_WR);
  // The line may repeat because the first client is still connected and is listed too. The user is
  // empty, as nobody has logged in.
  EXPECT_TRUE(
      std::regex_match(d.reply(), std::regex("(ip=127\\.0\\.0\\.1 user= login=\\d{4}/\\d\\d/\\d\\d "
                                             "\\d\\d:\\d\\d:\\d\\d \r\n)+__over__ 0 0\r\n")));
  EXPECT_TRUE(closed_by_peer(d));
}

TEST_F(Hmi, InternalCommandTexts) {
  q.modules_extra = "hello - - 0\n";
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient c(q.port);
  EXPECT_EQ(ask(c, "debug"),
            "Uage: debug TAB command TAB arg\r\n timer    ... display timer jobs.\r\n"
            " hmi      ... display HMI structure\r\n hmi all  ... display HMI structure\r\n"
            "__over__ 0 0\r\n");
  std::string timer = ask(c, "debug\ttimer");
  // Only the start and the end are compared, since the listed jobs can differ between runs.
  EXPECT_TRUE(timer.starts_with("Timer Jobs (jmax=")) << timer;
  EXPECT_TRUE(timer.ends_with("__over__ 0 0\r\n"));
  EXPECT_TRUE(std::regex_match(
      ask(c, "debug\thmi"),
      std::regex("(-{32}\r\nremote:127\\.0\\.0\\.1 \\(tid=\\d+\\) since [0-9/: ]+\r\n"
                 "in=0 out=0 lost=0 last status [0-9/: ]+\r\n)+__over__ 0 0\r\n")));
  std::string all = ask(c, "debug\thmi\tall");
  // Every record is listed; the one of this connection with its lines.
  EXPECT_TRUE(all.starts_with("hmi#0 flag=")) << all;
  EXPECT_TRUE(contains(all, "\r\nhmi#31 flag=")) << all;
  EXPECT_TRUE(all.ends_with("__over__ 0 0\r\n"));
  // Searched for, not matched at a fixed place: which of the records 0 to 31 this connection got
  // is not known in advance.
  EXPECT_TRUE(std::regex_search(
      all, std::regex("hmi#\\d+ flag=1\r\n-{32}\r\nremote:127\\.0\\.0\\.1 \\(tid=")));
  EXPECT_EQ(ask(c, "show"),
            "Usage: show command\r\n allowed_ip  ... show \"allowed_ip_addres\" setting\r\n"
            " ip          ... connect HMI and login name\r\n__over__ 0 0\r\n");
  EXPECT_EQ(ask(c, "show\tallowed_ip"), "### allowed IP addresses ###\r\n__over__ 0 0\r\n");
  EXPECT_EQ(ask(c, "hello"), "__unsupported__\r\n") << "listed but not an internal command";
  // restart with another argument does nothing and sends nothing
  c.send("restart\tnow\r\n");
  c.send("restart\r\n");
  // Checks both restart lines: had either of them sent anything, that text would be read here in
  // place of the answer to show.
  EXPECT_EQ(ask(c, "show\tallowed_ip"), "### allowed IP addresses ###\r\n__over__ 0 0\r\n");
  EXPECT_EQ(ask(c, "quit"), "Good-bye.\r\n");
  EXPECT_TRUE(closed_by_peer(c));
  EXPECT_TRUE(q.wait_trace("hmi(127.0.0.1) is gone."));
}

TEST_F(Hmi, InternalWordsNeedTheirListEntry) {
  q.write_config();
  // Put in place after write_config(), so that this one line is the list qlxd reads when it is
  // launched below.
  q.tree.put(q.tree.config, "qlx_modules", "status - - 0\n");  // nothing else listed
  q.proc.reset();
  kit::RunOptions o;
  o.env = q.env();
  q.proc = std::make_unique<kit::Background>(
      std::vector<std::string>{kit::program("qlxd"), "-d", "A"}, o);
  // qlxd is launched directly here, so the test itself has to wait until connections are accepted.
  ASSERT_TRUE(q.wait_accepting());
  // A built-in word gets the same answer as an unknown one when the list lacks it. status works
  // because it is listed.
  EXPECT_EQ(q.request("modcntl"), "__unsupported__\r\n");
  EXPECT_EQ(q.request("quit"), "__unsupported__\r\n");
  EXPECT_TRUE(q.request("status").ends_with("__over__ 0 0\r\n"));
}

TEST_F(Hmi, OperatorLock) {
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient a(q.port), b(q.port);
  EXPECT_EQ(ask(a, "lock"), "__over__ 0 0\r\n");
  // The lock does not nest: its own holder is refused as well, and one unlock is enough to release
  // it.
  EXPECT_EQ(ask(a, "lock"), "__busy__\r\n");
  EXPECT_EQ(ask(b, "lock"), "__busy__\r\n");
  EXPECT_EQ(ask(b, "unlock"), "__busy__\r\n");
  std::string ip = ask(b, "show\tip");
  // At least the lines of both clients and the closing __over__ line.
  EXPECT_GE(std::count(ip.begin(), ip.end(), '\n'), 3) << ip;
  EXPECT_EQ(
      std::regex_match(
          ip, std::regex(
                  "(ip=127\\.0\\.0\\.1 user= login=[0-9/: ]+ (locked=1)?\r\n)+__over__ 0 0\r\n")),
      true)
      << ip;
  size_t first = ip.find(" locked=1\r\n");
  ASSERT_NE(first, std::string::npos) << ip;
  EXPECT_EQ(ip.find(" locked=1\r\n", first + 1), std::string::npos) << "one holder";
  EXPECT_EQ(ask(a, "unlock"), "__over__ 0 0\r\n");
  // Unlocking a lock that nobody holds is refused, just like unlocking another operator's.
  EXPECT_EQ(ask(a, "unlock"), "__busy__\r\n");
  EXPECT_EQ(ask(b, "lock"), "__over__ 0 0\r\n");
  // The lock may be released a little after this reply, so the other client asks repeatedly. A
  // refused attempt changes nothing, and the first one that succeeds ends the wait.
  EXPECT_EQ(ask(b, "quit"), "Good-bye.\r\n");
  // The holder's end releases the lock.
  EXPECT_TRUE(kit::eventually([&] { return ask(a, "lock") == "__over__ 0 0\r\n"; }));
}

TEST_F(Hmi, ThirtyThirdConnectionIsClosed) {
  ASSERT_TRUE(q.start()) << q.diag();
  // The start-up probe's connection must be gone, or it holds one of the 32 slots.
  ASSERT_TRUE(q.wait_idle());
  // Holding the clients here keeps all 32 connections open until the test ends.
  std::vector<std::unique_ptr<kit::LineClient>> cs;
  for (int i = 0; i < 32; ++i) {
    cs.push_back(std::make_unique<kit::LineClient>(q.port));
    // A full request and reply shows that the connection has its slot before the next one is
    // opened. Connecting alone would not, because the kernel completes it before the server
    // accepts.
    ASSERT_TRUE(ask(*cs.back(), "show\tallowed_ip").ends_with("__over__ 0 0\r\n")) << i;
  }
  kit::LineClient extra(q.port);
  // The connection is made first and then closed without a byte; a busy text or any other reply
  // would fail here.
  EXPECT_TRUE(closed_by_peer(extra));
  EXPECT_TRUE(q.wait_trace("Error:comm:no resource for hmi(127.0.0.1)"));
  EXPECT_EQ(ask(*cs[5], "quit"), "Good-bye.\r\n");
  // The slot may come free only after the reply to quit, so fresh connections are tried until one
  // is served.
  EXPECT_TRUE(kit::eventually([&] {
    kit::LineClient again(q.port);
    return ask(again, "show\tallowed_ip").ends_with("__over__ 0 0\r\n");
  }));
}

TEST_F(Hmi, StatusBySideAndTheSpareQueue) {
  ASSERT_TRUE(q.start()) << q.diag();
  ASSERT_TRUE(q.wait_idle());
  // With nobody connected, E and W messages wait in the spare queue; others are not kept.
  ASSERT_TRUE(q.send_event("E0109:first"));
  ASSERT_TRUE(q.send_event("I0109:info"));
  ASSERT_TRUE(q.send_event("W0110:second"));
  ASSERT_TRUE(q.send_event("MB;E0601:hard error notification.(FRU=<<CPU#0>>)"));
  // The event sent last is the one waited for: the FIFO delivers in order, so the three before it
  // have been read by then. Connecting earlier could miss the spare queue.
  ASSERT_TRUE(q.wait_trace("hard error notification"));
  kit::LineClient c(q.port);
  std::string sb = ask(c, "status");
  auto lines = qlxtest::split_lines(sb, "\r\n");
  // The confdate line, the two kept messages and the closing line. Neither I0109 nor the MB
  // message may add a fifth.
  ASSERT_EQ(lines.size(), 4u) << sb;
  EXPECT_TRUE(lines[0].starts_with("confdate  "));
  // The 25 characters are the length of a time such as 1970-01-01T09:00:00+09:00.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("[-0-9T:+]{25};E0109:first"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("[-0-9T:+]{25};W0110:second"))) << lines[2];
  EXPECT_EQ(lines[3], "__over__ 0 0");
  // The management-board message stayed queued for its side, with its flag.
  std::string mb = ask(c, "MB\tstatus");
  EXPECT_TRUE(std::regex_search(mb, std::regex("\r\nerror     [-0-9T:+]{25}\r\n"))) << mb;
  EXPECT_TRUE(contains(mb, ";E0601:hard error notification.(FRU=<<CPU#0>>)\r\n")) << mb;
  EXPECT_FALSE(contains(ask(c, "status"), "error")) << "the default side has no error";
  // The first MB status took the message out of the queue, so the second one must no longer show
  // it.
  EXPECT_FALSE(contains(ask(c, "MB\tstatus"), "E0601")) << "a message is shown once";
}

TEST_F(Hmi, NotAllowedPeersAreClosed) {
  q.common_ini = "[qlxd]\nallowed_ip_address=10.0.0.1\n";
  q.module("who", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient remote(q.port, "127.0.0.2");
  // The TCP connection succeeds even for a refused peer; qlxd looks at the address afterwards and
  // then closes.
  ASSERT_TRUE(remote.connected());
  EXPECT_TRUE(closed_by_peer(remote));
  EXPECT_TRUE(q.wait_trace("Warning: the ip address is not allowed to connect."));
  EXPECT_EQ(q.request("who"), "__over__ 0 0\r\n") << "127.0.0.1 is never compared";
}

TEST_F(Hmi, AllZeroFirstEntryAllowsEveryPeer) {
  q.common_ini = "[qlxd]\nallowed_ip_address=0.0.0.0 127.0.0.3\n";
  q.module("who", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("who", "127.0.0.2"), "__over__ 0 0\r\n");
  EXPECT_FALSE(contains(q.trace(), "not allowed to connect"));
}

TEST_F(Hmi, AllowedPeerMatchesItsNetwork) {
  q.common_ini = "[qlxd]\nallowed_ip_address=192.168.0.0/16 127.0.0.0/8\n";
  q.module("who", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("who", "127.0.0.2"), "__over__ 0 0\r\n");
  // The first network does not fit. For the second, 7f000002 masked with ff000000 gives 7f000000,
  // the network's own address.
  EXPECT_TRUE(q.wait_trace("hmi 7f000002 matched to 7f000000(ff000000)"));
}

TEST_F(Hmi, LoginWithTheSaltedChallenge) {
  std::string hash = set_password("s3cret pass");
  q.module("who", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_TRUE(contains(q.trace(), "salt=abcdefgh"));

  // Local operators need no login.
  EXPECT_EQ(q.request("who\tlocal"), "__over__ 0 0\r\n");

  kit::LineClient c(q.port, "127.0.0.2");
  std::string un = ask(c, "who\tremote");
  std::smatch m;
  // The refusal carries what a client needs to log in: a nonce of 64 hex digits and the salt.
  ASSERT_TRUE(std::regex_match(un, m, std::regex("__unauth__ ([0-9a-f]{64}) abcdefgh\r\n"))) << un;
  const std::string nonce = m[1];
  // Equal to the first refusal down to the nonce: refused requests do not change it, so a client
  // may go on with the challenge it already has.
  EXPECT_EQ(ask(c, "MB\tstatus"), un) << "the side prefix does not pass the gate";
  EXPECT_EQ(ask(c, "loginx"), un);

  const std::string cnonce = qlx::sha256_hex("client side");
  // The password itself is never sent. The client hashes the stored hash, the server's nonce and
  // its own nonce joined together, and qlxd can do the same from its file.
  const std::string response = qlx::sha256_hex(hash + nonce + cnonce);
  std::string upper = response;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other_nonce = qlx::sha256_hex("another");
  // A login line that does not pass the gate: only its command word reaches the trace.
  EXPECT_EQ(ask(c, "Login\t" + response + "\t" + nonce + "\t" + cnonce), un);

  // The right digest in capitals fails: the response must be in lower case.
  EXPECT_EQ(ask(c, "login\t" + upper + "\t" + nonce + "\t" + cnonce), "__over__ 1 0\r\n");
  // The response fits the real nonce, but the line names another one, so it is refused for the
  // nonce. The next line lacks the client nonce. These three failures stay below the five that
  // close a connection.
  EXPECT_EQ(ask(c, "login\t" + response + "\t" + other_nonce + "\t" + cnonce), "__over__ 1 0\r\n");
  EXPECT_EQ(ask(c, "login\t" + response + "\t" + nonce), "__over__ 1 0\r\n");
  // Still the same challenge after three failures, which is why the response computed above can be
  // used in the next step.
  EXPECT_EQ(ask(c, "who\tstill-not"), un);
  EXPECT_EQ(ask(c, "login\t" + response + "\t" + nonce + "\t" + cnonce), "__over__ 0 0\r\n");
  EXPECT_EQ(ask(c, "who\tremote"), "__over__ 0 0\r\n");

  auto calls = q.calls();
  // The module ran for the local operator and after the login. A third call would mean that a
  // refused request had reached it. Each entry is arguments, side and remote host.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "local||127.0.0.1");
  EXPECT_EQ(calls[1], "remote||127.0.0.2");

  std::string t = q.trace();
  EXPECT_TRUE(contains(t, "ERROR: response mismatch"));
  EXPECT_TRUE(contains(t, "ERROR: nonce mismatch"));
  EXPECT_TRUE(contains(t, "ERROR: invalid login argument(argc=3)"));
  EXPECT_TRUE(contains(t, "succeed authentication."));
  // Of a refused request only its command word is traced.
  EXPECT_TRUE(contains(t, "auth required (command=who, hmi=127.0.0.2)"));
  EXPECT_TRUE(contains(t, "auth required (command=Login, hmi=127.0.0.2)"));
  EXPECT_FALSE(contains(t, "still-not"));
  // The nonce may be traced, while the response is replaced by a fixed text, as the checks below
  // require.
  EXPECT_TRUE(contains(t, "nonce = \"" + nonce + "\""));
  EXPECT_TRUE(contains(t, "calculated response = \"<hidden>\""));
  // Nothing from which a login could be completed reaches the trace.
  EXPECT_FALSE(contains(t, response));
  EXPECT_FALSE(contains(t, upper));
  EXPECT_FALSE(contains(t, hash));
}

TEST_F(Hmi, QuitPassesTheLoginGate) {
  set_password("s3cret pass");
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient c(q.port, "127.0.0.2");
  // Shows that this peer really has to log in, so quit below is answered to somebody who has not.
  EXPECT_TRUE(ask(c, "status").starts_with("__unauth__ "));
  EXPECT_EQ(ask(c, "quit"), "Good-bye.\r\n");
  EXPECT_TRUE(closed_by_peer(c));
}

TEST_F(Hmi, FiveFailedLoginsCloseTheConnection) {
  set_password("s3cret pass");
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient c(q.port, "127.0.0.2");
  // All three fields have the right length, so each try fails at the nonce and not at the line's
  // shape. It counts as a failed login all the same.
  std::string bad =
      "login\t" + std::string(64, '0') + "\t" + std::string(64, '1') + "\t" + std::string(64, '2');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(c, bad), "__over__ 1 0\r\n") << i;
  // A request refused for want of a login is not counted as a failed login, so one more bad try is
  // still answered.
  EXPECT_TRUE(ask(c, "status").starts_with("__unauth__ ")) << "still open after four";
  // The fifth failure gets its normal reply first; the connection is closed after that.
  EXPECT_EQ(ask(c, bad), "__over__ 1 0\r\n");
  EXPECT_TRUE(closed_by_peer(c));
  EXPECT_TRUE(q.wait_trace("Warning:comm:5 failed logins, hmi(127.0.0.2) is closed."));
}

TEST_F(Hmi, InvalidPasswordFileFailsClosed) {
  q.tree.put(q.tree.data, "password", "not a valid entry\n", 0600);
  q.module("who", qlxtest::record());
  ASSERT_TRUE(q.start()) << q.diag();
  EXPECT_EQ(q.request("who"), "__over__ 0 0\r\n") << "local operators are not affected";
  kit::LineClient c(q.port, "127.0.0.2");
  std::string un = ask(c, "who");
  // A nonce is still issued, but a dash stands where the salt would be.
  ASSERT_TRUE(std::regex_match(un, std::regex("__unauth__ [0-9a-f]{64} -\r\n"))) << un;
  // "__unauth__ " is 11 characters long, and the nonce is the 64 after it.
  std::string nonce = un.substr(11, 64);
  // Not even a response computed from the file's words logs in.
  std::string resp = qlx::sha256_hex("not" + nonce + std::string(64, 'c'));
  // The line has the right shape and the current nonce, so only the missing password entry can
  // make it fail. A file that cannot be used refuses every remote login instead of lifting the
  // need for one.
  EXPECT_EQ(ask(c, "login\t" + resp + "\t" + nonce + "\t" + std::string(64, 'c')),
            "__over__ 1 0\r\n");
  std::string t = q.trace();
  EXPECT_TRUE(contains(t, "Error:password file format is invalid"));
  EXPECT_FALSE(contains(t, "not a valid entry"));
  // Only the local operator's call; the remote one never reached the module.
  EXPECT_EQ(q.calls().size(), 1u);
}

TEST_F(Hmi, NoLoginWithinAMinuteClosesTheConnection) {
  set_password("s3cret pass");
  ASSERT_TRUE(q.start()) << q.diag();
  kit::LineClient c(q.port, "127.0.0.2");
  auto t0 = std::chrono::steady_clock::now();
  // The reply has to be read before the wait below, since unread data would make closed_by_peer()
  // return false at once.
  EXPECT_TRUE(ask(c, "status").starts_with("__unauth__ "));
  // The default wait of 10 seconds would end long before the limit of 60, so 75 are allowed.
  EXPECT_TRUE(closed_by_peer(c, 75s));
  // 59 and not 60, because t0 is taken after the connection was made and qlxd's minute may have
  // begun slightly earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 59s);
  EXPECT_TRUE(q.wait_trace("Warning:comm:no login within 60 seconds, hmi(127.0.0.2) is closed."));
}

}  // namespace
