// The process-wide objects of HostInventory, in the order they must be created (and, in
// reverse, destroyed): the trace log, the error log, the throttle, the settings, the
// records and the options.
#include "common/classes/utility_classes/globals.h"
#include "inventory/host_inventory.h"

namespace qlx::classlib {
tracelog g_log_trc;
}  // namespace qlx::classlib

namespace qlx::inventory {
classlib::tracelog g_log_err;
QLX_sleep g_sleep;
sysinfo_ini_data g_ini_data;
prenode_list g_prenode_list;
}  // namespace qlx::inventory

namespace qlx::classlib {
parameter_analyzer g_param;
}  // namespace qlx::classlib

QLX_CLASSLIB_INI_DATA(qlx::inventory::g_ini_data)

namespace qlx::inventory {

volatile std::sig_atomic_t g_cancel_requested = 0;

void check_cancel() {
  if (g_cancel_requested) throw CancelRun{};
}

EucCheck euc_check(const std::string& text) {
  const char* r = classlib::check_char_code_euc(text.c_str());
  if (!r) return EucCheck::kFailed;
  return r == text.c_str() ? EucCheck::kValid : EucCheck::kInvalid;
}

QLX_sleep make_throttle(int factor) {
  const auto& ini = classlib::program_ini_data();
  return QLX_sleep(factor * static_cast<int>(ini.get_value_num("SLEEP_LOOP_CNT")),
                   static_cast<int>(ini.get_value_num("SLEEP_VALUE")),
                   ini.get_value_num("SLEEP_OPTN") == 1);
}

}  // namespace qlx::inventory
