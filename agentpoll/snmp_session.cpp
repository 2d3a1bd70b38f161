// SNMPv1 sessions over net-snmp for agentpoll.
#include "agentpoll/snmp_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx {

// snmp_add_null_var, oidtostr and the %lu formats take these arrays without a cast, so a library
// built with another oid type must stop the build here.
static_assert(std::is_same_v<oid, unsigned long>, "sub-identifiers are handed on as unsigned long");

namespace {

// The text fits a buffer of `size` bytes with its terminating NUL.
bool fits(size_t length, size_t size) { return length < size; }

// An OID text as sub-identifiers; false when the SNMP library cannot read it.
bool parse_oid(const std::string& text, std::vector<oid>& ids) {
  // read_objid takes the capacity in len and returns the count there. The vector starts at the
  // library's maximum length and shrinks to the parsed size; for ".1.3.6" that leaves three
  // sub-identifiers.
  ids.assign(MAX_OID_LEN, 0);
  size_t len = ids.size();
  if (read_objid(text.c_str(), ids.data(), &len) == 0) return false;
  ids.resize(len);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// lnxsnmp

lnxsnmp::lnxsnmp() = default;

lnxsnmp::~lnxsnmp() { close(); }

void lnxsnmp::set_detail(std::string text) {
  // Cut to 1023 characters, so the message and its NUL would fill a 1024-byte buffer.
  if (text.size() >= kDetailMessageSize) text.resize(kDetailMessageSize - 1);
  detail_ = std::move(text);
}

// Resetting the pointer makes repeated calls harmless; get and request both call this for the same
// exchange. Pointers handed out earlier are dead afterwards.
void lnxsnmp::free_response() {
  if (response_ != nullptr) snmp_free_pdu(response_);
  response_ = nullptr;
}

int lnxsnmp::open(const std::string& host, const std::string& community) {
  close();
  init_snmp("snmpapp");  // reads the configuration once per process

  netsnmp_session base;
  snmp_sess_init(&base);
  base.version = SNMP_VERSION_1;
  std::string peer = host;
  base.peername = peer.data();
  // The library wants a writable byte pointer. The extra 0 terminates the bytes and keeps the
  // array non-empty for an empty community; community_len leaves it out.
  std::vector<u_char> comm(community.begin(), community.end());
  comm.push_back(0);
  base.community = comm.data();
  base.community_len = community.size();

  session_ = snmp_open(&base);  // copies peer name and community
  if (session_ == nullptr) {
    set_detail(
        format("lnxsnmp::open()  snmp_open() was failed.(%s)", snmp_api_errstring(snmp_errno)));
    return -1;
  }
  return 0;
}

// Shared by get and walk_get; caller only prefixes the detail message. On success response_ owns
// the answer, and the returned pointer merely borrows it.
snmp_pdu* lnxsnmp::request(const unsigned long* ids, size_t count, int pdu_type,
                           const char* caller) {
  free_response();
  if (session_ == nullptr) {
    set_detail(format("%s  The session was not opened.", caller));
    return nullptr;
  }
  netsnmp_pdu* pdu = snmp_pdu_create(pdu_type);
  if (pdu == nullptr) {
    set_detail(format("%s  snmp_pdu_create() was failed.", caller));
    return nullptr;
  }
  if (snmp_add_null_var(pdu, ids, count) == nullptr) {
    // The request has not been handed to snmp_synch_response yet, so it must be freed here. After
    // that call it must not be touched.
    snmp_free_pdu(pdu);
    set_detail(format("%s  snmp_add_null_var() was failed.", caller));
    return nullptr;
  }
  netsnmp_pdu* answer = nullptr;
  int status = snmp_synch_response(session_, pdu, &answer);  // frees the request
  if (status != STAT_SUCCESS || answer == nullptr) {
    // An answer that came with a failing status is not stored in response_, so nothing else would
    // free it.
    if (answer != nullptr) snmp_free_pdu(answer);
    set_detail(format("%s  snmp_synch_response() was return not STAT_SUCCESS.(return %d)", caller,
                      status));
    return nullptr;
  }
  response_ = answer;
  return response_;
}

snmp_pdu* lnxsnmp::get(const std::string& oid_text, int pdu_type) {
  // Done before parsing too, so an unreadable OID leaves no answer from an earlier request behind.
  free_response();
  std::vector<oid> ids;
  if (!parse_oid(oid_text, ids)) {
    set_detail(format("lnxsnmp::get()  read_objid(%s) was failed.", oid_text.c_str()));
    return nullptr;
  }
  return request(ids.data(), ids.size(), pdu_type, "lnxsnmp::get()");
}

int lnxsnmp::walk_set(const std::string& oid_text) {
  walk_base_.clear();
  walk_pos_.clear();
  if (!copyoid(walk_base_, oid_text)) {
    set_detail(format("lnxsnmp::walk_set()  The OID is too long.(%zu)", oid_text.size()));
    return -1;
  }
  // Starting at the base itself makes the first GETNEXT return the first object after it. An empty
  // OID text is accepted here, but walk_get then reports that no walk was set.
  walk_pos_ = walk_base_;
  return 0;
}

// The position moves only when code becomes 0. After a null return the next call therefore asks
// for the same object again, which the retry loop in SnmpRequest relies on.
snmp_pdu* lnxsnmp::walk_get(int& code) {
  code = -1;
  free_response();
  if (walk_base_.empty()) {
    set_detail("lnxsnmp::walk_get()  No walk was set.");
    return nullptr;
  }
  std::vector<oid> base, pos;
  if (!parse_oid(walk_base_, base) || !parse_oid(walk_pos_, pos)) {
    set_detail(format("lnxsnmp::walk_get()  read_objid(%s) was failed.", walk_pos_.c_str()));
    return nullptr;
  }
  netsnmp_pdu* answer = request(pos.data(), pos.size(), SNMP_MSG_GETNEXT, "lnxsnmp::walk_get()");
  if (answer == nullptr) return nullptr;

  // From here an answer exists, so every early return means the end of the walk until code is set
  // to 0 at the bottom.
  code = -2;
  // An SNMPv1 agent answers noSuchName when a GETNEXT finds no further object.
  if (answer->errstat == SNMP_ERR_NOSUCHNAME) return answer;
  const netsnmp_variable_list* v = answer->variables;
  if (v == nullptr || v->name_length <= base.size() ||
      !std::equal(base.begin(), base.end(), v->name))
    return answer;
  std::string next;
  // A name too long for the text limit also ends the walk with -2 and leaves the position where it
  // was.
  if (oidtostr(v->name, v->name_length, next, kOidTextSize) == nullptr) return answer;
  walk_pos_ = next;
  code = 0;
  return answer;
}

int lnxsnmp::close() {
  // The answer is released even without a session. Since session_ is cleared below, open, Close
  // and the destructor can all call this in turn.
  free_response();
  if (session_ == nullptr) return 0;
  int rc = snmp_close(session_);
  session_ = nullptr;
  return rc;
}

const char* lnxsnmp::get_oidstr_from_response(const snmp_pdu* response, std::string& out,
                                              size_t size) {
  out.clear();
  if (response == nullptr || response->variables == nullptr) {
    set_detail("lnxsnmp::get_oidstr_from_response()  The response holds no variable.");
    return nullptr;
  }
  const netsnmp_variable_list* v = response->variables;
  return oidtostr(v->name, v->name_length, out, size);
}

// Returns a pointer into out, valid until out changes. No identifiers give an empty text, not
// null.
const char* lnxsnmp::oidtostr(const unsigned long* ids, size_t count, std::string& out,
                              size_t size) {
  out.clear();
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += format(".%lu", ids[i]);
    // Checked after each part, so an oversized OID stops early. ".1.3.6" has 6 characters and
    // needs a size of at least 7; kOidTextSize caps the text even when size is larger.
    if (text.size() >= kOidTextSize || !fits(text.size(), size)) {
      set_detail("lnxsnmp::oidtostr()  The OID is too long.");
      return nullptr;
    }
  }
  out = std::move(text);
  return out.c_str();
}

bool lnxsnmp::copyoid(std::string& to, std::string_view from) {
  if (from.size() >= kOidTextSize) return false;
  to.assign(from);
  return true;
}

int lnxsnmp::conv_numvar_to_str(const variable_list& v, std::string& out, size_t size) {
  out.clear();
  if (v.val.integer == nullptr) {
    set_detail("lnxsnmp::conv_numvar_to_str()  The variable holds no value.");
    return -3;
  }
  // The value sits in a long; narrowing to 32 bits first restores the sign, so a stored 4294967295
  // is printed as -1.
  std::string text = format("%ld", static_cast<long>(static_cast<int32_t>(*v.val.integer)));
  if (!fits(text.size(), size)) {
    set_detail(format("lnxsnmp::conv_numvar_to_str()  The buffer is too small.(%zu < %zu)", size,
                      text.size() + 1));
    return -3;
  }
  out = std::move(text);
  return 0;
}

int lnxsnmp::conv_unumvar_to_str(const variable_list& v, std::string& out, size_t size) {
  out.clear();
  if (v.val.integer == nullptr) {
    set_detail("lnxsnmp::conv_unumvar_to_str()  The variable holds no value.");
    return -3;
  }
  // The unsigned counterpart: only the low 32 bits count, so a stored -1 is printed as 4294967295.
  std::string text =
      format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(*v.val.integer)));
  if (!fits(text.size(), size)) {
    set_detail(format("lnxsnmp::conv_unumvar_to_str()  The buffer is too small.(%zu < %zu)", size,
                      text.size() + 1));
    return -3;
  }
  out = std::move(text);
  return 0;
}

int lnxsnmp::conv_strvar_to_str(const variable_list& v, std::string& out, size_t size) {
  out.clear();
  if (!fits(v.val_len, size)) {
    set_detail(format("lnxsnmp::conv_strvar_to_str()  The buffer is too small.(%zu < %zu)", size,
                      v.val_len + 1));
    return -3;
  }
  // Bytes are copied unchanged, including any NUL, so out may hold more than its c_str() shows. A
  // null pointer gives an empty text and still returns 0.
  if (v.val.string != nullptr) out.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
  return 0;
}

int lnxsnmp::conv_oidvar_to_str(const variable_list& v, std::string& out, size_t size) {
  out.clear();
  std::string text;
  // val_len counts bytes, not identifiers: with 8-byte identifiers, 80 bytes are 10 of them.
  // Unlike oidtostr, the text has no leading dot, as in "1.3.6".
  const size_t count = v.val.objid != nullptr ? v.val_len / sizeof(oid) : 0;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += '.';
    text += format("%lu", v.val.objid[i]);
  }
  if (!fits(text.size(), size)) {
    set_detail(format("lnxsnmp::conv_oidvar_to_str()  The buffer is too small.(%zu < %zu)", size,
                      text.size() + 1));
    return -3;
  }
  out = std::move(text);
  return 0;
}

int lnxsnmp::conv_ipvar_to_str(const variable_list& v, std::string& out, size_t size) {
  out.clear();
  // Needs 16 bytes of room although the result is 8 digits and a NUL. Bytes after the fourth are
  // ignored.
  if (v.val.string == nullptr || v.val_len < 4 || size <= 15) {
    set_detail(
        format("lnxsnmp::conv_ipvar_to_str()  The address or the buffer is too small.(%zu, %zu)",
               v.val_len, size));
    return -3;
  }
  for (size_t i = 0; i < 4; ++i) out += format("%02X", static_cast<unsigned>(v.val.string[i]));
  return 0;
}

int lnxsnmp::dump_var_to_str(const variable_list& v, std::string& out, size_t size) {
  out.clear();
  // Each byte takes two digits, so 10 bytes need a size of at least 21.
  if (!fits(v.val_len * 2, size)) {
    set_detail(format("lnxsnmp::dump_var_to_str()  The buffer is too small.(%zu < %zu)", size,
                      v.val_len * 2 + 1));
    return -3;
  }
  for (size_t i = 0; i < v.val_len && v.val.string != nullptr; ++i)
    out += format("%02X", static_cast<unsigned>(v.val.string[i]));
  return 0;
}

// ---------------------------------------------------------------------------------------
// CQlxSnmp

int CQlxSnmp::ms_nInstanceCount = 0;

CQlxSnmp::CQlxSnmp()
    : snmp_(std::make_unique<lnxsnmp>()), cleanup_(std::make_unique<auto_snmp_cleanup>()) {}

CQlxSnmp::~CQlxSnmp() { Close(); }

bool CQlxSnmp::Open(const std::string& host, const std::string& community, int retries,
                    int timeout) {
  // A second Open leaves the running session and the instance count untouched.
  if (open_) return false;
  // The count rises only after a successful open, so a failed first attempt makes the next Open
  // call the start-up hook again.
  if (ms_nInstanceCount == 0) cleanup_->SnmpStartup(1, 1);
  const int rc = snmp_->open(host, community);
  retries_ = retries;
  timeout_ = timeout;
  if (rc != 0) return false;
  // Counted up here and down by Close, so the clean-up hook runs after the last session.
  ++ms_nInstanceCount;
  open_ = true;
  return true;
}

int CQlxSnmp::SnmpRequest(const std::string& oid_text, int type, std::string& out, size_t size) {
  if (!open_ || (type != kGet && type != kWalk)) return -1;
  // Repeating the same OID text continues the walk from its position; a different text starts a
  // new one.
  if (type == kWalk && snmp_->walk_base() != oid_text && snmp_->walk_set(oid_text) != 0) return -1;

  netsnmp_pdu* answer = nullptr;
  int code = 0;
  // With retries 2 there are three tries; a negative value still gives one.
  const int tries = std::max(retries_, 0) + 1;
  for (int i = 0; i < tries && answer == nullptr; ++i)
    answer = type == kGet ? snmp_->get(oid_text, SNMP_MSG_GET) : snmp_->walk_get(code);
  if (answer == nullptr) return -1;
  // Must come before the errstat test: noSuchName at the end of a walk is an error status too and
  // would turn into -1. For a GET, code stays 0.
  if (type == kWalk && code == -2) return -2;
  if (answer->errstat != SNMP_ERR_NOERROR) return -1;

  // Only from here on is out changed; the returns above leave the caller's text as it was.
  out.clear();
  const netsnmp_variable_list* v = answer->variables;
  if (v == nullptr) return 0;
  // A value whose text does not fit leaves the text empty; the request still succeeded.
  switch (v->type) {
    case ASN_INTEGER:
      snmp_->conv_numvar_to_str(*v, out, size);
      break;
    case ASN_OCTET_STR:
      snmp_->conv_strvar_to_str(*v, out, size);
      break;
    case ASN_OBJECT_ID:
      snmp_->conv_oidvar_to_str(*v, out, size);
      break;
    case ASN_IPADDRESS:
      snmp_->conv_ipvar_to_str(*v, out, size);
      break;
    // These three types are unsigned 32-bit values; the signed conversion would print those from
    // 2147483648 upwards as negative.
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      snmp_->conv_unumvar_to_str(*v, out, size);
      break;
    default:
      break;
  }
  return 0;
}

// Folds -1 and -2 into false, so a caller that must tell the end of a walk from a failure needs
// SnmpRequest.
bool CQlxSnmp::GetStrValue(const std::string& oid_text, int type, std::string& out, size_t size) {
  return SnmpRequest(oid_text, type, out, size) == 0;
}

bool CQlxSnmp::GetStrValue(const std::string& oid_text, int type, std::string& out) {
  return GetStrValue(oid_text, type, out, kValueSize);
}

// A failed request, an ended walk and a text without a number all give def, so the caller cannot
// tell def from an equal real value.
long CQlxSnmp::GetIntValue(const std::string& oid_text, int type, long def) {
  std::string text;
  if (!GetStrValue(oid_text, type, text)) return def;
  auto n = sys::parse_leading_int(text, std::numeric_limits<long>::min(),
                                  std::numeric_limits<long>::max());
  return n ? static_cast<long>(n->value) : def;
}

void CQlxSnmp::Close() {
  snmp_->close();
  // The destructor calls Close again after an explicit one; this test keeps the instance from
  // being counted down twice.
  if (!open_) return;
  open_ = false;
  if (--ms_nInstanceCount == 0) cleanup_->SnmpCleanup();
}

// ---------------------------------------------------------------------------------------

int get_snmp_str_value(const std::string& host, const std::string& community, int retries,
                       int timeout, const std::string& oid_text, int type, std::string& out,
                       size_t size) {
  // The destructor closes the session on each return path. As the object is new on each call, a
  // kWalk request always yields the first step below the OID.
  CQlxSnmp snmp;
  if (!snmp.Open(host, community, retries, timeout)) return -8;
  if (!snmp.GetStrValue(oid_text, type, out, size)) return -9;
  return 0;
}

}  // namespace qlx
