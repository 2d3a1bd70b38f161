// SnmpResponder: SNMPv1 over UDP on loopback, answered by a handler.
#include "tests/kit/snmp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/sys.h"
#include "tests/kit/detail.h"

namespace kit {

namespace {

// One BER element: its tag and content.
struct Tlv {
  // The whole identifier octet, class and constructed bits included, so it compares directly with
  // values such as 0x30.
  uint8_t tag = 0;
  std::string_view content;
};

// Reads the element at the front of `in` and removes it; false when it is not whole.
bool take(std::string_view& in, Tlv& out) {
  if (in.size() < 2) return false;
  out.tag = static_cast<uint8_t>(in[0]);
  size_t len = static_cast<uint8_t>(in[1]);
  size_t at = 2;
  // Long form: the low seven bits count the length octets that follow. 82 01 2C gives n = 2, len =
  // 300 and content at offset 4.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // A count of zero is the indefinite form, which is refused; at most four octets keep len
    // within 32 bits.
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(in[2 + i]);
    at += n;
  }
  // The checks above keep at within in.size(), so the subtraction cannot wrap, whereas at + len
  // might on a 32-bit size_t.
  if (in.size() - at < len) return false;
  out.content = in.substr(at, len);
  in.remove_prefix(at + len);
  return true;
}

// Each number is base 128, with the top bit set on all octets but its last: 88 37 is 8 * 128 + 55
// = 1079. A number cut off at the end is dropped.
SnmpResponder::Oid oid_of(std::string_view c) {
  SnmpResponder::Oid o;
  uint32_t v = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    v = v << 7 | (static_cast<uint8_t>(c[i]) & 0x7f);
    if (static_cast<uint8_t>(c[i]) & 0x80) continue;
    if (o.empty()) {
      // The first number packs two arcs: 43 gives 1 and 3, 1079 gives 2 and 999.
      o.push_back(v < 80 ? v / 40 : 2);
      o.push_back(v < 80 ? v % 40 : v - 80);
    } else {
      o.push_back(v);
    }
    v = 0;
  }
  return o;
}

std::string element(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    // Big-endian without leading zeros: 300 becomes 01 2C, preceded by 82.
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}

std::string integer_content(int64_t v) {
  std::string c;
  for (;;) {
    c.insert(c.begin(), static_cast<char>(v & 0xff));
    const int64_t rest = v >> 8;
    const bool sign = (c.front() & 0x80) != 0;
    // Stops once the remaining bits merely repeat the sign of the front octet. 127 is 7F, but 128
    // needs 00 80, or it would read as negative; -1 is a single FF.
    if ((rest == 0 && !sign) || (rest == -1 && sign)) break;
    v = rest;
  }
  return c;
}

std::string oid_content(const SnmpResponder::Oid& o) {
  std::string c;
  auto put = [&c](uint32_t v) {
    std::string part(1, static_cast<char>(v & 0x7f));
    // Built from the low end, so only the octets put in front carry the continuation bit.
    for (v >>= 7; v > 0; v >>= 7) part.insert(part.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    c += part;
  };
  if (o.size() >= 2) put(o[0] * 40 + o[1]);
  for (size_t i = 2; i < o.size(); ++i) put(o[i]);
  return c;
}

}  // namespace

struct SnmpResponder::Impl {
  Handler handler;
  qlx::sys::UniqueFd sock;
  int port = 0;
  // Counted on the server thread and read from the test's thread, hence atomic.
  std::atomic<int> requests{0};
  std::optional<detail::PollThread> server;

  // Answers the request waiting on the socket.
  void serve() {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = qlx::sys::retry_eintr([&] {
      // MSG_DONTWAIT makes a wake-up with no datagram left return instead of blocking the server
      // thread.
      return ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &len);
    });
    if (n <= 0) return;
    // Counted before decoding, so malformed and unanswered requests count too.
    ++requests;
    std::string reply = answer(std::string_view(buf, static_cast<size_t>(n)));
    if (!reply.empty())
      ::sendto(sock.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  // The reply to one message; empty for none.
  std::string answer(std::string_view msg) {
    // Elements are views into msg, nested as message, PDU, binding list, binding. Only the message
    // and name tags are checked.
    Tlv seq, version, community, pdu, id, status, index, binds, bind, name;
    if (!take(msg, seq) || seq.tag != 0x30) return {};
    std::string_view in = seq.content;
    if (!take(in, version) || !take(in, community) || !take(in, pdu)) return {};
    std::string_view p = pdu.content;
    if (!take(p, id) || !take(p, status) || !take(p, index) || !take(p, binds)) return {};
    // Only the first binding is decoded, and the reply carries just one.
    std::string_view b = binds.content;
    if (!take(b, bind)) return {};
    std::string_view v = bind.content;
    if (!take(v, name) || name.tag != kObjectId) return {};
    Request r{pdu.tag, std::string(community.content), oid_of(name.content)};
    std::optional<Answer> a = handler(r);
    if (!a) return {};
    // An error answer may leave its OID empty; the requested one is then sent back.
    const Oid& answer_oid = a->error_status != 0 && a->oid.empty() ? r.oid : a->oid;
    const std::string var =
        element(0x30, element(kObjectId, oid_content(answer_oid)) + element(a->type, a->value));
    // The request id goes back octet for octet, so the client can match the reply. The error index
    // is 1, the sole binding, on an error and 0 otherwise.
    const std::string body = element(kInteger, std::string(id.content)) +
                             element(kInteger, integer_content(a->error_status)) +
                             element(kInteger, integer_content(a->error_status != 0 ? 1 : 0)) +
                             element(0x30, var);
    // 0xA2 is the tag of a GetResponse PDU.
    return element(0x30, element(kInteger, std::string(version.content)) +
                             element(kOctetString, std::string(community.content)) +
                             element(0xA2, body));
  }
};

SnmpResponder::SnmpResponder(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->sock.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!impl_->sock) throw std::runtime_error("kit: socket");
  const int fd = impl_->sock.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("kit: bind");
  impl_->port = ntohs(a.sin_port);
  // Started last, because its callbacks use the handler and the bound socket set above.
  impl_->server.emplace([this] { return std::vector<int>{impl_->sock.get()}; },
                        [this](int) { impl_->serve(); });
}

// The server goes first, while the socket and handler its callbacks use still exist.
SnmpResponder::~SnmpResponder() { impl_->server.reset(); }

int SnmpResponder::port() const { return impl_->port; }

std::string SnmpResponder::peer() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int SnmpResponder::requests() const { return impl_->requests; }

// Dots only separate, so ".1.3.6" and "1.3.6" both give {1, 3, 6}. A part that does not start with
// a number makes std::stoul throw.
SnmpResponder::Oid SnmpResponder::oid(const std::string& text) {
  Oid o;
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] == '.') {
      ++p;
      continue;
    }
    size_t e = text.find('.', p);
    if (e == std::string::npos) e = text.size();
    o.push_back(static_cast<uint32_t>(std::stoul(text.substr(p, e - p))));
    p = e;
  }
  return o;
}

std::string SnmpResponder::text(const Oid& oid) {
  std::string s;
  for (uint32_t v : oid) s += "." + std::to_string(v);
  return s;
}

// The type changes only the tag, not the encoding, so -1 as kCounter goes out as the single octet
// FF.
SnmpResponder::Answer SnmpResponder::integer(const Oid& oid, int64_t v, uint8_t type) {
  return {oid, type, integer_content(v)};
}

// The bytes are not checked against the type, so a test can send an address of the wrong length.
SnmpResponder::Answer SnmpResponder::octets(const Oid& oid, const std::string& bytes,
                                            uint8_t type) {
  return {oid, type, bytes};
}

}  // namespace kit
