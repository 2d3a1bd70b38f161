#pragma once
// A hostile SNMPv1 agent on loopback: a UDP peer that answers each request as the test's
// handler says, however wrong the answer is (value types an agent should not send, values
// too long for the reader, OIDs that go backwards in a walk, error statuses, or silence).
// Requests are decoded from their BER form; answers are encoded the same way.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

class SnmpResponder {
 public:
  using Oid = std::vector<uint32_t>;
  // BER tags of the PDUs and values.
  static constexpr uint8_t kGet = 0xA0, kGetNext = 0xA1;
  static constexpr uint8_t kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kObjectId = 0x06,
                           kIpAddress = 0x40, kCounter = 0x41, kGauge = 0x42, kTimeTicks = 0x43,
                           kOpaque = 0x44;

  struct Request {
    uint8_t pdu = 0;  // kGet, kGetNext, ...
    std::string community;
    Oid oid;  // of the first variable
  };
  struct Answer {
    Oid oid;
    uint8_t type = kNull;
    std::string value;     // the value's content bytes as they are sent
    int error_status = 0;  // e.g. 2 noSuchName
  };
  // nullopt: the request is not answered.
  using Handler = std::function<std::optional<Answer>(const Request&)>;

  // Listens on 127.0.0.1 at a free port; the handler runs on the responder's own thread.
  explicit SnmpResponder(Handler handler);
  ~SnmpResponder();
  SnmpResponder(const SnmpResponder&) = delete;
  SnmpResponder& operator=(const SnmpResponder&) = delete;

  int port() const;
  std::string peer() const;  // "127.0.0.1:<port>" for net-snmp
  // Requests received so far.
  int requests() const;

  // ".1.3.6..." as sub-identifiers, and back.
  static Oid oid(const std::string& text);
  static std::string text(const Oid& oid);
  // Answers of the usual kinds.
  static Answer integer(const Oid& oid, int64_t v, uint8_t type = kInteger);
  static Answer octets(const Oid& oid, const std::string& bytes, uint8_t type = kOctetString);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
