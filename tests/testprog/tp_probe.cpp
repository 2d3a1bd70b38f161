// A small test program on the test-program runtime, for the runtime's end-to-end tests.
// Besides the common options it takes:
//   -units N    units of work (default 0), each followed by progress_complete_cnt(1)
//   -unit_ms M  milliseconds of work per unit (an interruptible sleep)
//   -say TEXT   one free-text message to the records, trace and debug files
//   -msg NO     one table message (the module name as argument) to the same places
//   -ng         ends with an NG report after the units
#include <string>
#include <vector>

#include "testprog/runtime.h"
#include "testprog/util.h"

using namespace qlx::testprog;

int main(int argc, char** argv) {
  ensure_std_descriptors();
  std::vector<std::string> args(argv, argv + argc);
  Runtime rt;
  rt.tp_init(args, "hdd_env0.txt", "onl_msge.txt", "pat_msge.txt");
  unsigned long long units = 0, unit_ms = 0;
  bool ng = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string* v = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (args[i] == "-units" && v) {
      units = strtolx(*v).value_or(0);
    } else if (args[i] == "-unit_ms" && v) {
      unit_ms = strtolx(*v).value_or(0);
    } else if (args[i] == "-say" && v) {
      rt.printfx(kFreeText | kLog1 | kTrace | kDebug, "%s\n", v->c_str());
    } else if (args[i] == "-msg" && v) {
      rt.printfx_msg(kTableMsg | kLog1 | kTrace | kDebug, *v, {rt.module_name});
    } else if (args[i] == "-ng") {
      ng = true;
    }
  }
  rt.progress_phase(2);
  rt.progress_total_cnt(units);
  for (unsigned long long u = 0; u < units; ++u) {
    rt.status_flags = kFlagNextLbaValid;
    rt.next_lba = static_cast<uint32_t>(u + 1);
    rt.hooks().sleep_us(static_cast<int64_t>(unit_ms) * 1000);
    rt.progress_complete_cnt(1);
  }
  int end = kEndOk;
  if (ng) {
    rt.eset_etitle("Probe Error");
    rt.eset_action(0, "Exx90", {rt.dev_name});
    rt.put_error_list(1);
    end = kEndNg;
  }
  return rt.tp_term(end);
}
