/*
 * Defines the log, parameter and settings objects that the class tests share.
 */
#include "tests/classes/classes_globals.h"

namespace qlx::classlib {
tracelog g_log_trc;
parameter_analyzer g_param;
}  // namespace qlx::classlib

namespace classes_test {

TestIniData::TestIniData() { reset(); }

void TestIniData::reset() {
  // Old items must go first, since adding an existing key throws, and the tables need the head
  // name.
  ini().clear();
  set_loghead_name("Test");
  add_table_common();
}

TestIniData g_ini_data;

TestIniData& test_ini_data() { return g_ini_data; }

}  // namespace classes_test

QLX_CLASSLIB_INI_DATA(classes_test::g_ini_data)
