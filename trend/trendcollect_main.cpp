// trendcollect -olaunch -S<time>: one statistics sample of the sensors and error counters.
#include "modules/frame.h"
#include "trend/trend_snmp.h"
#include "trend/trendcollect.h"

int main(int argc, char** argv) {
  qlx::ModuleFrame f(argc, argv);
  qlx::trend::NetSnmpAccess snmp(f);
  return qlx::trend::trendcollect_main(f, snmp);
}
