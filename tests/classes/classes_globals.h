#pragma once
// The class library's program objects for the tests: g_log_trc, g_param and a settings
// object with the common keys (head name "Test"), reachable as test_ini_data().
#include "common/classes/utility_classes/globals.h"

namespace classes_test {

class TestIniData : public qlx::classlib::base_ini_data {
 public:
  TestIniData();
  // Back to the common keys at their defaults.
  void reset();
};

TestIniData& test_ini_data();

}  // namespace classes_test
