// trendcollect's SNMP requests over net-snmp.
#include "trend/trend_snmp.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/qlx_format.h"

namespace qlx::trend {

// Sends single SNMPv1 GET and GETNEXT requests through net-snmp and turns each answer into an OID
// text and a value text. request and request_next open a session if none is open, let get do the
// exchange, and then read the answer that get left in the object, so an answer lasts only until
// the next get. reset closes the session, and the request after it opens one to the peer it names.
// The two OID text functions need no session: one tests whether an OID lies in an area, the other
// orders two OIDs so that a walk can check it moves forward.
bool oid_within(std::string_view oid, std::string_view area) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return s;
  };
  oid = strip(oid);
  area = strip(area);
  if (oid.size() < area.size() || oid.substr(0, area.size()) != area) return false;
  return oid.size() == area.size() || area.empty() || oid[area.size()] == '.';
}

namespace {

// The next sub-identifier of an OID text from `pos` (the digits up to the next "."); false
// when there is none left.
bool next_subid(std::string_view s, size_t& pos, unsigned long long& v) {
  while (pos < s.size() && s[pos] == '.') ++pos;
  if (pos >= s.size()) return false;
  v = 0;
  for (; pos < s.size() && s[pos] != '.'; ++pos) {
    // Characters other than digits are skipped. The cap of 2^40 keeps v * 10 far from overflow on
    // a long run of digits and still lies above every 32-bit sub-identifier.
    if (s[pos] >= '0' && s[pos] <= '9') v = std::min(v * 10 + (s[pos] - '0'), 1ULL << 40);
  }
  return true;
}

}  // namespace

int oid_compare(std::string_view a, std::string_view b) {
  size_t pa = 0, pb = 0;
  for (;;) {
    unsigned long long x = 0, y = 0;
    const bool more_a = next_subid(a, pa, x);
    const bool more_b = next_subid(b, pb, y);
    // The text with something left sorts later: 1.3 against 1.3.6 gives 0 - 1 = -1, and two texts
    // that end together give 0.
    if (!more_a || !more_b) return static_cast<int>(more_a) - static_cast<int>(more_b);
    if (x != y) return x < y ? -1 : 1;
  }
}

namespace {

// TmpOidToStr: each sub-identifier preceded by a full stop, at most 511 characters.
std::string oid_text(const oid* name, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    std::string part = "." + std::to_string(name[i]);
    // Stops before a part that does not fit whole, so a shortened text never ends in half a
    // number.
    if (s.size() + part.size() > 511) break;
    s += part;
  }
  return s;
}

// TmpSnmpValstr: the value of one variable as text; false for a type without a text form.
bool value_text(const netsnmp_variable_list* v, std::string& out) {
  out.clear();
  switch (v->type) {
    case ASN_OCTET_STR:
      for (size_t i = 0; i < v->val_len && v->val.string; ++i) {
        const unsigned char c = v->val.string[i];
        // Only printable ASCII is kept, so the text can be shorter than val_len, or empty.
        if (c >= 32 && c <= 126) out += static_cast<char>(c);
      }
      break;
    case ASN_INTEGER:
      if (!v->val.integer) return false;
      out = std::to_string(static_cast<int32_t>(*v->val.integer));
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      if (!v->val.integer) return false;
      // Unsigned, so a counter of 3000000000 keeps that text instead of turning negative.
      out = std::to_string(static_cast<uint32_t>(*v->val.integer));
      break;
    case ASN_IPADDRESS:
      if (v->val_len != 4 || !v->val.string) return false;
      out = format("%d.%d.%d.%d", v->val.string[0], v->val.string[1], v->val.string[2],
                   v->val.string[3]);
      break;
    case ASN_OBJECT_ID: {
      if (!v->val.objid) return false;
      // val_len counts bytes, not sub-identifiers.
      const size_t n = v->val_len / sizeof(oid);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(v->val.objid[i]);
      }
      break;
    }
    default:
      return false;
  }
  if (out.size() > kSnmpValueMax) out.resize(kSnmpValueMax);
  return true;
}

}  // namespace

// Owns the session handle. close clears the pointer, so calling it again, or destroying the object
// after it, does not close the session twice.
struct NetSnmpAccess::Impl {
  netsnmp_session* session = nullptr;
  void close() {
    if (session) snmp_close(session);
    session = nullptr;
  }
  ~Impl() { close(); }
};

NetSnmpAccess::NetSnmpAccess(ModuleFrame& frame) : f_(frame), impl_(std::make_unique<Impl>()) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
NetSnmpAccess::~NetSnmpAccess() = default;

void NetSnmpAccess::reset() { impl_->close(); }

int NetSnmpAccess::open(const std::string& peer, const std::string& community) {
  if (impl_->session) return 0;
  // Static, so the library is set up once per process, however often a session is reopened.
  static bool initialised = false;
  if (!initialised) {
    init_snmp("snmpapp");
    initialised = true;
  }
  netsnmp_session base;
  snmp_sess_init(&base);
  base.version = SNMP_VERSION_1;
  // The session structure takes writable pointers into these local copies. They need to live only
  // until snmp_open returns, as it makes its own copy.
  std::string peername = peer;
  base.peername = peername.data();
  std::vector<u_char> comm(community.begin(), community.end());
  comm.push_back(0);
  base.community = comm.data();
  // Leaves out the terminator appended above, which is not part of the community.
  base.community_len = community.size();
  impl_->session = snmp_open(&base);
  if (!impl_->session) {
    f_.tr("[TmpSnmpOpen] Error:snmp_open() was failure.\n");
    return -1;
  }
  return 0;
}

int NetSnmpAccess::get(const std::string& text, bool next) {
  // Cleared first, so a failed request cannot leave the previous answer to be read as its own.
  answer_oid_.clear();
  answer_value_.clear();
  answer_ok_ = false;
  if (!impl_->session) return -1;
  oid name[MAX_OID_LEN];
  // Goes in as the capacity of name and comes back as the number of sub-identifiers parsed.
  size_t len = MAX_OID_LEN;
  if (!read_objid(text.c_str(), name, &len)) {
    f_.tr("[TmpSnmpGet] Error:read_objid() was failure. (oid:%s)\n", text.c_str());
    return -1;
  }
  netsnmp_pdu* pdu = snmp_pdu_create(next ? SNMP_MSG_GETNEXT : SNMP_MSG_GET);
  if (!pdu) return -1;
  snmp_add_null_var(pdu, name, len);
  netsnmp_pdu* response = nullptr;
  const int status = snmp_synch_response(impl_->session, pdu, &response);  // frees pdu
  // Holds a reference to response, so whatever the call stored there is freed on each return
  // below.
  struct Free {
    netsnmp_pdu*& p;
    ~Free() {
      if (p) snmp_free_pdu(p);
    }
  } free_response{response};
  if (status != STAT_SUCCESS || !response) {
    f_.tr("[TmpSnmpGet] Error:%s (oid:%s)\n",
          status == STAT_TIMEOUT ? "snmp_synch_response() timed out."
                                 : "snmp_synch_response() was failure.",
          text.c_str());
    return -1;
  }
  if (response->errstat == SNMP_ERR_NOSUCHNAME) return -2;
  if (response->errstat != SNMP_ERR_NOERROR || !response->variables) {
    f_.tr("[TmpSnmpGet] Error:error-status %ld (oid:%s)\n", response->errstat, text.c_str());
    return -1;
  }
  const netsnmp_variable_list* v = response->variables;
  answer_oid_ = oid_text(v->name, v->name_length);
  // A value without a text form still counts as a successful get; answer_value then returns false.
  answer_ok_ = value_text(v, answer_value_);
  return 0;
}

int NetSnmpAccess::request(const std::string& peer, const std::string& community,
                           const std::string& oid_str, const std::string& area, std::string& out) {
  out.clear();
  if (open(peer, community) != 0) return kSnmpNoSession;
  if (get(oid_str, false) != 0) return kSnmpFailed;
  if (!oid_within(answer_oid_, area)) {
    f_.tr("[TmpSnmpRequest] Info:Oid Area was over.\n");
    return kSnmpFailed;
  }
  if (!answer_value(out)) {
    f_.tr("[TmpSnmpRequest] Error:The value type cannot be read. (oid:%s)\n", answer_oid_.c_str());
    return kSnmpFailed;
  }
  return kSnmpOk;
}

int NetSnmpAccess::request_next(const std::string& peer, const std::string& community,
                                const std::string& oid_str, std::string& next_oid,
                                std::string& out) {
  out.clear();
  next_oid.clear();
  if (open(peer, community) != 0) return kSnmpNoSession;
  if (get(oid_str, true) != 0) return kSnmpFailed;
  // Set before the value is checked, so the caller gets the OID even when the value has no text
  // form.
  next_oid = answer_oid_;
  if (!answer_value(out)) return kSnmpFailed;
  return kSnmpOk;
}

}  // namespace qlx::trend
