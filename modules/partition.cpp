// TmpGetPartitionNumber over net-snmp.
#include "modules/partition.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/qlx_format.h"

namespace qlx {

namespace {

// Asks the local SNMP agent for one value and turns the answer into a non-negative int, or -1
// after a traced error. The two small owners free the response and close the session on every
// return path; the response is declared later and so is released first. An answer must pass the
// transport status, the agent's error status, the place of its OID, its type and its range, in
// that order.
struct Pdu {
  netsnmp_pdu* p = nullptr;
  ~Pdu() {
    if (p) snmp_free_pdu(p);
  }
};

struct Session {
  netsnmp_session* s = nullptr;
  ~Session() {
    if (s) snmp_close(s);
  }
};

}  // namespace

int get_partition_number(const std::string& community,
                         const std::function<void(const std::string&)>& trace) {
  static bool initialised = false;
  if (!initialised) {
    init_snmp("logscan");
    initialised = true;
  }
  auto fail = [&](const std::string& text) {
    trace("[TmpGetPartitionNumber] Error:" + text + "\n");
    return -1;
  };

  netsnmp_session base;
  snmp_sess_init(&base);
  base.version = SNMP_VERSION_1;
  // The session structure takes plain pointers, so this string and the community bytes must stay
  // alive until snmp_open has read them.
  std::string peer = "127.0.0.1";
  base.peername = peer.data();
  std::vector<u_char> comm(community.begin(), community.end());
  // The extra zero gives even an empty community a valid buffer; community_len leaves it out.
  comm.push_back(0);
  base.community = comm.data();
  base.community_len = community.size();

  Session sess;
  sess.s = snmp_open(&base);
  if (!sess.s) return fail("snmp_open() was failure.");

  oid query[MAX_OID_LEN];
  size_t query_len = MAX_OID_LEN;
  if (!read_objid(kPartitionQueryOid, query, &query_len)) return fail("read_objid() was failure.");
  oid table[MAX_OID_LEN];
  size_t table_len = MAX_OID_LEN;
  if (!read_objid(kPartitionTableOid, table, &table_len)) return fail("read_objid() was failure.");

  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
  if (!pdu) return fail("snmp_pdu_create() was failure.");
  snmp_add_null_var(pdu, query, query_len);

  Pdu response;
  int status = snmp_synch_response(sess.s, pdu, &response.p);  // frees pdu
  if (status != STAT_SUCCESS || !response.p) {
    return fail(status == STAT_TIMEOUT ? "snmp_synch_response() timed out."
                                       : "snmp_synch_response() was failure.");
  }
  if (response.p->errstat != SNMP_ERR_NOERROR)
    return fail(format("the agent answered error-status %ld.", response.p->errstat));
  netsnmp_variable_list* v = response.p->variables;
  if (!v) return fail("the answer holds no value.");
  // GETNEXT answers with whatever object follows the query, which may belong to another table. The
  // length test comes first so that memcmp stays within the returned name.
  if (v->name_length < table_len || std::memcmp(v->name, table, table_len * sizeof(oid)) != 0)
    return fail("the answer lies outside the partition table.");
  long long number = 0;
  switch (v->type) {
    case ASN_INTEGER:
      if (!v->val.integer) return fail("the answer holds no value.");
      // The sign follows the SNMP type: the bits 0xffffffff become -1 here but 4294967295 in the
      // unsigned cases below, and the range check refuses both.
      number = static_cast<int32_t>(*v->val.integer);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      if (!v->val.integer) return fail("the answer holds no value.");
      number = static_cast<uint32_t>(*v->val.integer);
      break;
    default:
      return fail(
          format("the answer has the type 0x%02x, not a number.", static_cast<unsigned>(v->type)));
  }
  // A partition number is never negative (-1 stands for "unknown"), and it must fit an int.
  if (number < 0 || number > INT_MAX)
    return fail(format("the partition number %lld is out of range.", number));
  return static_cast<int>(number);
}

}  // namespace qlx
