#pragma once
// The partition number from the server agent's SNMP service on 127.0.0.1.
#include <functional>
#include <string>

namespace qlx {

inline constexpr const char* kPartitionQueryOid = ".1.3.6.1.4.1.99999.1.31.1.2.100.7.5.6";
inline constexpr const char* kPartitionTableOid = ".1.3.6.1.4.1.99999.1.31.1.2.100.7.5";

// One GETNEXT of kPartitionQueryOid in an SNMPv1 session with `community`; the answer must
// lie below kPartitionTableOid and be a number from 0 to INT_MAX (a negative or larger one is
// refused like any other unreadable answer). -1 on any failure, each traced through
// `trace` with a "[TmpGetPartitionNumber] Error:" line. Time-out and retries are the SNMP
// library's (snmp.conf).
int get_partition_number(const std::string& community,
                         const std::function<void(const std::string&)>& trace);

}  // namespace qlx
