// The SNMP session classes against the kit's snmpd on loopback, and the value conversions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agentpoll/snmp_session.h"
#include "tests/kit/kit.h"

namespace {

// The fixture fills .1 to .10 below this OID. Instances .98.0 and .99.0 stay absent so that tests
// can ask for objects the agent does not have.
const std::string kBase = ".1.3.6.1.4.1.99999.7";

// Each line is an OID, a type and a value. The last two strings sit on either side of the limit of
// a 1024-byte buffer: 1023 characters and the end byte fit, 1024 characters do not.
std::string fixture() {
  return kBase + ".1.0 integer 3\n" + kBase + ".2.0 integer -5\n" + kBase +
         ".3.0 gauge 4294967295\n" + kBase + ".4.0 counter 7\n" + kBase + ".5.0 timeticks 12345\n" +
         kBase + ".6.0 ipaddress 192.168.0.1\n" + kBase + ".7.0 objectid .1.3.6\n" + kBase +
         ".8.0 string two words\n" + kBase + ".9.0 string " + std::string(1024, 'x') + "\n" +
         kBase + ".10.0 string " + std::string(1023, 'y') + "\n";
}

// One agent serves the whole suite, so tests only read from it and each opens its own session.
class SnmpSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without snmpd agent_ stays null, and SetUp turns that into a skip of each test.
    if (!kit::SnmpAgent::available()) return;
    agent_ = new kit::SnmpAgent(fixture());
    agent_->configure_this_process();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  // A skip raised in SetUp keeps the test body from running, so the bodies use agent_ without a
  // null check.
  void SetUp() override {
    if (agent_ == nullptr) GTEST_SKIP() << "snmpd is not installed";
  }

  // Opens, asks and closes in one call, with 3 retries and a time-out of 5000. The size counts the
  // end byte of the text.
  static int get(const std::string& oid, std::string& out, size_t size = 1024) {
    return qlx::get_snmp_str_value(agent_->peer(), agent_->community(), 3, 5000, oid,
                                   qlx::CQlxSnmp::kGet, out, size);
  }

  static kit::SnmpAgent* agent_;
};

kit::SnmpAgent* SnmpSessionTest::agent_ = nullptr;

TEST_F(SnmpSessionTest, ValuesAsText) {
  struct Case {
    std::string oid, text;
  } cases[] = {
      {".1.0", "3"},     {".2.0", "-5"},        {".3.0", "4294967295"},
      {".4.0", "7"},     {".5.0", "12345"},     {".6.0", "C0A80001"},
      {".7.0", "1.3.6"}, {".8.0", "two words"}, {".10.0", std::string(1023, 'y')},
  };
  for (const auto& c : cases) {
    // The old text shows that a successful call replaces the content instead of appending to it.
    std::string out = "stale";
    EXPECT_EQ(get(kBase + c.oid, out), 0) << c.oid;
    EXPECT_EQ(out, c.text) << c.oid;
  }
  // The one-shot calls above must leave no session open behind them.
  EXPECT_EQ(qlx::CQlxSnmp::instance_count(), 0);
}

TEST_F(SnmpSessionTest, TextThatDoesNotFitIsEmpty) {
  std::string out = "stale";
  // A text that is too long is still a successful request. The caller gets 0 and an empty string,
  // so an empty result does not prove that the object is empty.
  EXPECT_EQ(get(kBase + ".9.0", out), 0);
  EXPECT_EQ(out, "");
  // The same value fits a larger buffer.
  EXPECT_EQ(get(kBase + ".9.0", out, 1025), 0);
  EXPECT_EQ(out, std::string(1024, 'x'));
}

// The one-shot function reports a failed request as -9, while SnmpRequest on an open session
// reports -1 for an unknown object or request type.
TEST_F(SnmpSessionTest, FailedRequests) {
  std::string out;
  // noSuchName to a GET.
  EXPECT_EQ(get(kBase + ".99.0", out), -9);
  // An OID the library cannot read.
  EXPECT_EQ(get("not-an-oid", out), -9);
  // A wrong community: the agent never answers (1 s per try in the kit's client settings).
  EXPECT_EQ(qlx::get_snmp_str_value(agent_->peer(), "wrong", 0, 5000, kBase + ".1.0", 1, out, 1024),
            -9);
  // A request type other than GET and walk.
  qlx::CQlxSnmp s;
  ASSERT_TRUE(s.Open(agent_->peer(), agent_->community(), 0, 5000));
  EXPECT_EQ(s.SnmpRequest(kBase + ".1.0", 3, out, 1024), -1);
  // noSuchName to a GET in an open session.
  EXPECT_EQ(s.SnmpRequest(kBase + ".99.0", 1, out, 1024), -1);
  // The two failures before this leave the session usable, so a caller need not open it again.
  EXPECT_EQ(s.SnmpRequest(kBase + ".1.0", 1, out, 1024), 0);
  EXPECT_EQ(out, "3");
}

TEST_F(SnmpSessionTest, OpenTwiceAndInstanceCount) {
  {
    qlx::CQlxSnmp s;
    // Before the first Open both settings read -1, which tells "not set" from a real 0.
    EXPECT_EQ(s.retries(), -1);
    EXPECT_EQ(s.timeout(), -1);
    ASSERT_TRUE(s.Open(agent_->peer(), agent_->community(), 2, 5000));
    EXPECT_EQ(s.retries(), 2);
    EXPECT_EQ(s.timeout(), 5000);
    EXPECT_EQ(qlx::CQlxSnmp::instance_count(), 1);
    // A second Open is refused while the session is open, and the first connection keeps working,
    // as the next request shows.
    EXPECT_FALSE(s.Open(agent_->peer(), agent_->community(), 2, 5000));
    // The last argument is the fallback. It comes back both for a text that is not a number and
    // for a failed request, so the caller cannot tell the two apart.
    EXPECT_EQ(s.GetIntValue(kBase + ".2.0", 1, 99), -5);
    EXPECT_EQ(s.GetIntValue(kBase + ".8.0", 1, 99), 99);  // not a number
    EXPECT_EQ(s.GetIntValue(kBase + ".98.0", 1, 42), 42);
    std::string text;
    EXPECT_TRUE(s.GetStrValue(kBase + ".8.0", 1, text));
    EXPECT_EQ(text, "two words");
    s.Close();
    EXPECT_EQ(qlx::CQlxSnmp::instance_count(), 0);
    // A request after Close fails cleanly instead of using the old connection.
    EXPECT_FALSE(s.GetStrValue(kBase + ".8.0", 1, text));
    // Open again after Close.
    ASSERT_TRUE(s.Open(agent_->peer(), agent_->community(), 2, 5000));
  }
  // The session was opened again and not closed by hand, so the count of 0 comes from the
  // destructor.
  EXPECT_EQ(qlx::CQlxSnmp::instance_count(), 0);
}

// Request type 2 makes one step per call, and the session remembers the position between calls.
// The result is 0 for a value and -2 once the next object lies outside the base.
TEST_F(SnmpSessionTest, WalkStepsThroughTheSubtree) {
  qlx::CQlxSnmp s;
  ASSERT_TRUE(s.Open(agent_->peer(), agent_->community(), 1, 5000));
  std::string out;
  ASSERT_EQ(s.SnmpRequest(kBase + ".1", 2, out, 1024), 0);
  EXPECT_EQ(out, "3");
  EXPECT_EQ(s.session().walk_position(), kBase + ".1.0");
  // .1 holds one object: the next step leaves the base.
  EXPECT_EQ(s.SnmpRequest(kBase + ".1", 2, out, 1024), -2);

  // A walk over the whole table visits every object in order.
  int n = 0;
  std::string last;
  int rc;
  // The count of 10 shows that this walk starts at .1.0 and not where the ended walk stopped. It
  // includes .9, whose text does not fit but still counts as a step.
  while ((rc = s.SnmpRequest(kBase, 2, out, 1024)) == 0) {
    ++n;
    last = out;
  }
  // Any other code would mean that the loop stopped on an error and not at the end of the subtree.
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(n, 10);
  // OIDs are ordered by number and not as text, so .10 follows .9 and comes last.
  EXPECT_EQ(last, std::string(1023, 'y'));
}

// Each answer is read before the next get() on the session, and the test does not free it.
TEST_F(SnmpSessionTest, SessionKeepsItsLastAnswer) {
  qlx::lnxsnmp s;
  ASSERT_EQ(s.open(agent_->peer(), agent_->community()), 0);
  snmp_pdu* answer = s.get(kBase + ".8.0", SNMP_MSG_GET);
  ASSERT_NE(answer, nullptr) << s.get_last_detail_message();
  std::string text;
  ASSERT_NE(s.get_oidstr_from_response(answer, text, 512), nullptr);
  EXPECT_EQ(text, kBase + ".8.0");
  // The OID text has 24 characters, so 10 bytes are refused with a null return.
  EXPECT_EQ(s.get_oidstr_from_response(answer, text, 10), nullptr);
  ASSERT_NE(answer->variables, nullptr);
  EXPECT_EQ(s.conv_strvar_to_str(*answer->variables, text, 64), 0);
  EXPECT_EQ(text, "two words");
  // A GETNEXT through get.
  answer = s.get(kBase + ".8.0", SNMP_MSG_GETNEXT);
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(s.get_oidstr_from_response(answer, text, 512), nullptr);
  EXPECT_EQ(text, kBase + ".9.0");
  // close() returns 1 for an open session and 0 for one that was never opened, as the unusable
  // peer test shows.
  EXPECT_EQ(s.close(), 1);
  EXPECT_EQ(s.get(kBase + ".8.0", SNMP_MSG_GET), nullptr);
  EXPECT_NE(s.get_last_detail_message().find("lnxsnmp::get()"), std::string::npos);
}

// A UDP socket on loopback that receives and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel choose a free one, and getsockname reads it back
    // below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure port_ keeps its 0, which the test checks before it sends anything.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }
  // Datagrams received so far.
  int received() {
    // Each recv takes one datagram off the queue, and MSG_DONTWAIT makes it fail instead of block
    // once the queue is empty. A second call therefore counts only what came in since.
    int n = 0;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// No thread is needed to receive: the kernel queues the datagrams while the request blocks, and
// they are counted afterwards. Three retries and the first try make 4.
TEST_F(SnmpSessionTest, SilentAgentGetsRetriesPlusOneRequests) {
  SilentPeer peer;
  ASSERT_GT(peer.port(), 0);
  std::string out = "stale";
  // The library's own time-out and retries (1 s, none, from the kit's snmp.conf) apply to
  // each of the four sends.
  EXPECT_EQ(qlx::get_snmp_str_value("127.0.0.1:" + std::to_string(peer.port()), "public", 3, 5000,
                                    kBase + ".1.0", 1, out, 1024),
            -9);
  EXPECT_EQ(peer.received(), 4);
  // A failed request leaves the caller's text alone, unlike a value that does not fit, which
  // empties it.
  EXPECT_EQ(out, "stale");
}

// Failure to open gives -8 and so differs from the -9 of a request that failed in an open session.
TEST_F(SnmpSessionTest, UnusablePeerFailsToOpen) {
  std::string out;
  EXPECT_EQ(qlx::get_snmp_str_value("nosuchtransport:127.0.0.1:1", "public", 0, 5000,
                                    kBase + ".1.0", 1, out, 1024),
            -8);
  qlx::lnxsnmp s;
  EXPECT_EQ(s.open("nosuchtransport:127.0.0.1:1", "public"), -1);
  EXPECT_NE(s.get_last_detail_message().find("lnxsnmp::open()"), std::string::npos);
  // After a failed open, get() returns null, so the caller needs no separate check before asking.
  EXPECT_EQ(s.get(kBase + ".1.0", SNMP_MSG_GET), nullptr);
  EXPECT_EQ(s.close(), 0);
}

// ---------------------------------------------------------------------------------------
// Conversions on hand-made values.

struct Var {
  netsnmp_variable_list v{};
  Var(u_char type, const void* data, size_t len) {
    // The type has to be set first, because snmp_set_var_value looks at it to decide how to store
    // the data.
    v.type = type;
    snmp_set_var_value(&v, data, len);
  }
  // The value was copied into v, perhaps into allocated memory, and this releases it.
  ~Var() { snmp_free_var_internals(&v); }
};

TEST(SnmpConversion, Numbers) {
  qlx::lnxsnmp s;
  std::string out;
  long minus = -2147483648L;
  Var n(ASN_INTEGER, &minus, sizeof minus);
  EXPECT_EQ(s.conv_numvar_to_str(n.v, out, 12), 0);
  EXPECT_EQ(out, "-2147483648");
  EXPECT_EQ(s.conv_numvar_to_str(n.v, out, 11), -3);  // 11 characters need 12 bytes
  // A conversion that fails also empties the output, so no cut number can be taken for a real one.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(s.get_last_detail_message().empty());
  // The largest 32-bit value would show a signed conversion, which could print -1. Its 10 digits
  // need 11 bytes.
  unsigned long big = 4294967295UL;
  Var u(ASN_GAUGE, &big, sizeof big);
  EXPECT_EQ(s.conv_unumvar_to_str(u.v, out, 11), 0);
  EXPECT_EQ(out, "4294967295");
}

TEST(SnmpConversion, IpAddressNeedsSixteenBytes) {
  qlx::lnxsnmp s;
  std::string out;
  const unsigned char ip[4] = {192, 168, 0, 1};
  Var v(ASN_IPADDRESS, ip, 4);
  EXPECT_EQ(s.conv_ipvar_to_str(v.v, out, 16), 0);
  EXPECT_EQ(out, "C0A80001");
  // The limit is fixed at 16 bytes, although the 8 hex digits and the end byte would fit in 9.
  EXPECT_EQ(s.conv_ipvar_to_str(v.v, out, 15), -3);
  EXPECT_EQ(out, "");
  // An address that is not 4 bytes long is refused even when the buffer is large enough.
  Var short_ip(ASN_IPADDRESS, ip, 3);
  EXPECT_EQ(s.conv_ipvar_to_str(short_ip.v, out, 64), -3);
}

TEST(SnmpConversion, StringsObjectIdsAndDumps) {
  qlx::lnxsnmp s;
  std::string out;
  // The length is given because the data is binary: a, tab, b and the byte 1.
  const std::string raw("a\tb\x01", 4);
  Var str(ASN_OCTET_STR, raw.data(), raw.size());
  EXPECT_EQ(s.conv_strvar_to_str(str.v, out, 5), 0);
  EXPECT_EQ(out, raw);  // no filtering
  EXPECT_EQ(s.conv_strvar_to_str(str.v, out, 4), -3);
  // The dump writes two hex digits per byte, so 4 bytes give 8 digits and need 9 bytes with the
  // end byte.
  EXPECT_EQ(s.dump_var_to_str(str.v, out, 9), 0);
  EXPECT_EQ(out, "61096201");
  EXPECT_EQ(s.dump_var_to_str(str.v, out, 8), -3);

  const oid ids[] = {1, 3, 6};
  // The value's length is in bytes, while oidtostr below takes the number of ids.
  Var o(ASN_OBJECT_ID, ids, sizeof ids);
  EXPECT_EQ(s.conv_oidvar_to_str(o.v, out, 6), 0);
  EXPECT_EQ(out, "1.3.6");
  EXPECT_EQ(s.conv_oidvar_to_str(o.v, out, 5), -3);

  // oidtostr writes a leading dot and conv_oidvar_to_str does not. The same id therefore needs 7
  // bytes here and 6 there.
  ASSERT_NE(s.oidtostr(ids, 3, out, 64), nullptr);
  EXPECT_EQ(out, ".1.3.6");
  EXPECT_EQ(s.oidtostr(ids, 3, out, 6), nullptr);
  // An OID text reaching 512 characters is refused whatever the buffer.
  std::vector<oid> many(256, 1);  // ".1" x 256 = 512 characters
  EXPECT_EQ(s.oidtostr(many.data(), many.size(), out, 4096), nullptr);
  // One id fewer gives 255 x 2 = 510 characters, which is below the limit.
  EXPECT_NE(s.oidtostr(many.data(), 255, out, 4096), nullptr);
  EXPECT_EQ(out.size(), 510u);

  std::string copy;
  EXPECT_TRUE(qlx::lnxsnmp::copyoid(copy, ".1.3"));
  EXPECT_EQ(copy, ".1.3");
  EXPECT_FALSE(qlx::lnxsnmp::copyoid(copy, std::string(512, '1')));
}

}  // namespace
