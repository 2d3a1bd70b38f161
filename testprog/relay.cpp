#include "testprog/relay.h"

namespace qlx::testprog {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool relayable_event_number(std::string_view no) {
  if (no.size() != 5) return false;
  if (std::string_view("DEIMW").find(no[0]) == std::string_view::npos) return false;
  for (size_t i = 1; i < 5; ++i) {
    if (!is_digit(no[i])) return false;
  }
  if (no == "I0199") return false;  // ends qlxd
  const char d4 = no[3], d5 = no[4];
  // 01-08: error, prevent, conf, the configuration date and its follow-up runs, diag and the
  // diag status probe.
  if (d4 == '0') return !(d5 >= '1' && d5 <= '8');
  // 11: the parts status probe; 12: the configuration date; 14, 15: snap; 17, 18: vorma.
  if (d4 == '1') return std::string_view("124578").find(d5) == std::string_view::npos;
  return true;
}

}  // namespace qlx::testprog
