#pragma once
// SNMP requests of trendcollect: one SNMPv1 session at a time over net-snmp, GET and
// GETNEXT of single OIDs, values given back as text.
#include <memory>
#include <string>
#include <string_view>

#include "modules/frame.h"

namespace qlx::trend {

// Results of the requests.
inline constexpr int kSnmpOk = 0;
inline constexpr int kSnmpFailed = 1;
inline constexpr int kSnmpNoSession = 2;

// Value texts are cut to this many characters (a 512-byte buffer).
inline constexpr size_t kSnmpValueMax = 511;

// The request interface the collector uses (net-snmp in the program, a table in tests).
class SnmpAccess {
 public:
  virtual ~SnmpAccess() = default;
  // Marks no session open: the next request opens a new one.
  virtual void reset() = 0;
  // GET of `oid`; the answer's OID must lie within `area`; its value as text into `out`.
  // kSnmpOk, kSnmpFailed, or kSnmpNoSession when no session could be opened.
  virtual int request(const std::string& peer, const std::string& community, const std::string& oid,
                      const std::string& area, std::string& out) = 0;
  // GETNEXT of `oid`: the answer's OID (".1.3...") and its value.
  virtual int request_next(const std::string& peer, const std::string& community,
                           const std::string& oid, std::string& next_oid, std::string& out) = 0;
};

// True when `oid` is `area` or lies below it (whole sub-identifiers, leading dots ignored).
bool oid_within(std::string_view oid, std::string_view area);
// The order of two OID texts, sub-identifier by sub-identifier as numbers (a prefix comes
// first): <0, 0 or >0. A text that is not an OID sorts as far as it reads as one.
int oid_compare(std::string_view a, std::string_view b);

// The net-snmp implementation. While a session is open, later requests use it whatever peer
// and community they name; time-out and retries are the library's (snmp.conf).
class NetSnmpAccess : public SnmpAccess {
 public:
  explicit NetSnmpAccess(ModuleFrame& frame);
  ~NetSnmpAccess() override;
  void reset() override;
  int request(const std::string& peer, const std::string& community, const std::string& oid,
              const std::string& area, std::string& out) override;
  int request_next(const std::string& peer, const std::string& community, const std::string& oid,
                   std::string& next_oid, std::string& out) override;

  // TmpSnmpOpen: 0, or -1 when the session cannot be opened.
  int open(const std::string& peer, const std::string& community);
  // TmpSnmpGet: 0, -2 (noSuchName), -1 (other error, no answer, unparsable OID). On success
  // the answer's OID and value text are kept for answer_oid() / answer_value().
  int get(const std::string& oid, bool next);
  const std::string& answer_oid() const { return answer_oid_; }
  // The answer's value as text; false for a type that has no text form.
  bool answer_value(std::string& out) const { return answer_ok_ && (out = answer_value_, true); }

 private:
  struct Impl;
  ModuleFrame& f_;
  std::unique_ptr<Impl> impl_;
  std::string answer_oid_;
  std::string answer_value_;
  bool answer_ok_ = false;
};

}  // namespace qlx::trend
