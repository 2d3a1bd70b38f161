#pragma once
// The shared test kit, all of it: include this, or the topic header a test needs.
//   tree.h            paths of the build and the tests, file helpers, a process's descriptors,
//                     the temporary QLX tree (QlxTree)
//   events.h          the collector of the FIFO's event lines (EventCollector)
//   runs.h            run(), Background, eventually()
//   line_client.h     a line client of qlxd's port (LineClient), free_port()
//   private_syslog.h  a private mount namespace with its own /var/log and /dev/log
//   snmp_agent.h      snmpd on loopback answering from a fixture table (SnmpAgent)
//   scoped_env.h      a variable of this process set or unset for a scope (ScopedEnv)
// Further units with headers of their own: rsyslog.h, scsi_emu.h, tcp_sink.h, shipped.h and
// the live-qlxd fixture qlxd_fixture.h.
#include "tests/kit/events.h"
#include "tests/kit/line_client.h"
#include "tests/kit/private_syslog.h"
#include "tests/kit/runs.h"
#include "tests/kit/scoped_env.h"
#include "tests/kit/snmp_agent.h"
#include "tests/kit/tree.h"
