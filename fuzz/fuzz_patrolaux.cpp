// Patrol's auxiliary parsers on any text: the SCSI device list, the log-line summary, the
// system-log stamps and the instance-name order.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "patrol/aux_basic.h"
#include "patrol/aux_inst.h"
#include "patrol/aux_parts.h"
#include "patrol/aux_scsi.h"

// Pins local time before the first input, so that results do not depend on the machine's zone.
// POSIX reverses the sign: JST-9 is nine hours ahead of UTC.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "JST-9", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& d : qlx::patrol::make_scsiid_data(text)) {
    for (int n : {d.host, d.channel, d.id, d.lun})
      if (n < 0 || n > 999) std::abort();
  }
  std::string summary = qlx::patrol::set_summary(std::string(text));
  if (summary.size() > 255 || summary.find('\n') != std::string::npos) std::abort();
  (void)qlx::patrol::set_year_value(text, 1700000000);
  (void)qlx::patrol::conv_date_time(text);
  (void)qlx::patrol::get_systime_messages(text, 1700000000);
  (void)qlx::patrol::c2dec(text.substr(0, 4));
  // With an odd size the second half is the longer: 5 bytes split into 2 and 3. Swapping the
  // arguments must give the exact negative, not merely the opposite sign, so equal names must
  // compare as 0.
  auto half = text.size() / 2;
  int ab = qlx::patrol::cmp_inst_name(text.substr(0, half), text.substr(half));
  int ba = qlx::patrol::cmp_inst_name(text.substr(half), text.substr(0, half));
  if (ab != -ba) std::abort();
  return 0;
}
