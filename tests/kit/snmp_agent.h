#pragma once
// An SNMP agent on loopback answering from a fixture table.
#include <memory>
#include <string>

namespace kit {

// Debian's snmpd on loopback, answering under 1.3.6.1.4.1.99999 from a fixture table
// (lines "OID TYPE VALUE", e.g. ".1.3.6.1.4.1.99999.1.2.0 integer 3" or "... string two words";
// TYPE is a pass type: integer, gauge, counter, timeticks, ipaddress, objectid, string,
// octet) through its pass directive. GETNEXT walks the fixture in numeric OID order;
// lines starting with "#" are ignored. The constructor returns once the agent answers.
class SnmpAgent {
 public:
  explicit SnmpAgent(const std::string& fixture_table);
  ~SnmpAgent();
  static bool available();
  int port() const;
  std::string peer() const;       // "127.0.0.1:<port>" for net-snmp
  std::string community() const;  // "public"
  // An snmp.conf with "timeout 1", "retries 0" and "mibs :" (numeric OIDs only); point
  // SNMPCONFPATH at this directory.
  std::string client_conf_dir() const;
  // Points this process's SNMP client library at client_conf_dir (SNMPCONFPATH and
  // SNMP_PERSISTENT_DIR). The library reads its configuration once, at the first session:
  // call this before.
  void configure_this_process() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
