#pragma once
// SNMPv1 client of agentpoll over net-snmp:
//  - lnxsnmp wraps one session and keeps its last answer until the next request;
//  - CQlxSnmp adds the retry loop and turns an answer's value into text;
//  - auto_snmp_cleanup is the start-up and clean-up hook of the library (it has nothing to do);
//  - get_snmp_str_value runs one GET from open to close.
// Output texts are bounded like C buffers: "size" is the buffer size, so a text must stay
// within size-1 characters to fit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct snmp_session;
struct snmp_pdu;
struct variable_list;

namespace qlx {

// Start-up and clean-up hook, called around the first and the last open session.
class auto_snmp_cleanup {
 public:
  auto_snmp_cleanup() = default;
  virtual ~auto_snmp_cleanup() = default;
  auto_snmp_cleanup(const auto_snmp_cleanup&) = delete;
  auto_snmp_cleanup& operator=(const auto_snmp_cleanup&) = delete;

  void SnmpStartup(int, int) {}
  void SnmpCleanup() {}

 private:
  [[maybe_unused]] int state_ = -1;
};

class lnxsnmp {
 public:
  static constexpr size_t kOidTextSize = 512;  // walk base and position, OID texts
  static constexpr size_t kDetailMessageSize = 1024;

  lnxsnmp();
  virtual ~lnxsnmp();
  lnxsnmp(const lnxsnmp&) = delete;
  lnxsnmp& operator=(const lnxsnmp&) = delete;

  // Opens an SNMPv1 session to `host` (a net-snmp peer name) with `community`; a session
  // still open is closed first. 0, or -1 with the detail message set.
  int open(const std::string& host, const std::string& community);
  // Sends one request of `pdu_type` (SNMP_MSG_GET, SNMP_MSG_GETNEXT, ...) for `oid` and waits
  // for the answer. The answer belongs to this object and lives until the next request or
  // close; null (detail message set) when the PDU, the OID or the exchange failed.
  snmp_pdu* get(const std::string& oid, int pdu_type);
  // GETNEXT walk below `oid`: walk_set starts it (0, or -1 for an OID text too long);
  // walk_get asks for the object after the walk position. code: 0 for an answer inside the
  // base (the position moves to it), -2 when the walk has ended (the answer lies outside the
  // base or says noSuchName), -1 without an answer (null returned).
  int walk_set(const std::string& oid);
  snmp_pdu* walk_get(int& code);
  // Frees the last answer and closes the session: the SNMP library's result of closing (1
  // closed, 0 failed), 0 when no session was open.
  int close();

  // The answer's first object identifier as ".n.n..." text; null when there is none or the
  // text would reach kOidTextSize characters or not fit `size`.
  const char* get_oidstr_from_response(const snmp_pdu* response, std::string& out, size_t size);
  const char* oidtostr(const unsigned long* ids, size_t count, std::string& out, size_t size);
  // Copies an OID text into `to` when it fits kOidTextSize; false otherwise.
  static bool copyoid(std::string& to, std::string_view from);

  // Value to text: 0, or -3 with the detail message set when the text does not fit.
  int conv_numvar_to_str(const variable_list& v, std::string& out, size_t size);
  int conv_unumvar_to_str(const variable_list& v, std::string& out, size_t size);
  int conv_strvar_to_str(const variable_list& v, std::string& out, size_t size);
  int conv_oidvar_to_str(const variable_list& v, std::string& out, size_t size);
  int conv_ipvar_to_str(const variable_list& v, std::string& out, size_t size);
  int dump_var_to_str(const variable_list& v, std::string& out, size_t size);

  const std::string& get_last_detail_message() const { return detail_; }
  bool is_open() const { return session_ != nullptr; }
  const std::string& walk_base() const { return walk_base_; }
  const std::string& walk_position() const { return walk_pos_; }

 private:
  void set_detail(std::string text);
  void free_response();
  // Sends `pdu_type` for the OID given as sub-identifiers.
  snmp_pdu* request(const unsigned long* ids, size_t count, int pdu_type, const char* caller);

  snmp_session* session_ = nullptr;
  snmp_pdu* response_ = nullptr;
  std::string walk_base_;
  std::string walk_pos_;
  std::string detail_;
};

class CQlxSnmp {
 public:
  enum RequestType { kGet = 1, kWalk = 2 };
  static constexpr size_t kValueSize = 1024;  // the string form of GetStrValue

  CQlxSnmp();
  virtual ~CQlxSnmp();
  CQlxSnmp(const CQlxSnmp&) = delete;
  CQlxSnmp& operator=(const CQlxSnmp&) = delete;

  // Opens the session; false when already open or the session cannot be opened. `timeout`
  // is kept for the caller: the exchange uses the SNMP library's own time-out (snmp.conf).
  bool Open(const std::string& host, const std::string& community, int retries, int timeout);
  // One request (kGet, or one kWalk step below `oid`), sent up to retries+1 times until an
  // answer arrives. 0 with the value as text in `out` (empty when the value's type is not
  // converted or its text does not fit `size`); -1 without an answer, for an answer with an
  // error status or a request type other than the two; -2 when a walk has ended.
  int SnmpRequest(const std::string& oid, int type, std::string& out, size_t size);
  bool GetStrValue(const std::string& oid, int type, std::string& out, size_t size);
  // The same, bounded by kValueSize.
  bool GetStrValue(const std::string& oid, int type, std::string& out);
  // The decimal reading of the value, or `def` when there is none.
  long GetIntValue(const std::string& oid, int type, long def);
  void Close();

  bool is_open() const { return open_; }
  int retries() const { return retries_; }
  int timeout() const { return timeout_; }
  const lnxsnmp& session() const { return *snmp_; }
  static int instance_count() { return ms_nInstanceCount; }

 private:
  std::unique_ptr<lnxsnmp> snmp_;
  std::unique_ptr<auto_snmp_cleanup> cleanup_;
  int retries_ = -1;
  int timeout_ = -1;
  bool open_ = false;
  static int ms_nInstanceCount;
};

// One request from open to close: 0 with the value in `out`, -8 when the session could not be
// opened, -9 when the request failed.
int get_snmp_str_value(const std::string& host, const std::string& community, int retries,
                       int timeout, const std::string& oid, int type, std::string& out,
                       size_t size);

}  // namespace qlx
