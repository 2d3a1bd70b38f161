// Monitor reporting's readers of outside text: the INI edit of the locking writer (applying
// an edit twice gives what applying it once gave), record times, "df -Pk" output and the
// first line of /proc/stat.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor/mrxlib.h"
#include "monitor/resource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "JST-9", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The value: the input's first line (the writer refuses line breaks in values).
  const std::string_view value = text.substr(0, std::min(text.find_first_of("\r\n"), size_t{40}));
  const auto once = qlx::mrx::edit_ini_text(text, "RESOURCE", "enable", value);
  const auto twice = qlx::mrx::edit_ini_text(once.text, "RESOURCE", "enable", value);
  if (twice.text != once.text || twice.key_added || twice.section_added) std::abort();

  (void)qlx::mrx::record_time(std::string(text));
  (void)qlx::mrx::parse_df(text);
  if (auto t = qlx::mrx::parse_cpu_line(std::string(text))) {
    const int busy = qlx::mrx::cpu_busy_percent({qlx::mrx::CpuTimes{}, *t});
    if (busy < 0 || busy > 100) std::abort();
  }
  return 0;
}
