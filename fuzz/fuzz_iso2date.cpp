// ISO 8601 time strings: the reader on any text, and writer/reader round trips.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/timestr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "JST-9", 1);  // a zone without daylight saving
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qlx::iso2date(text);

  if (size >= sizeof(int64_t)) {
    int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    // Years 1000 to 9999: the text has its fixed 25 characters and reads back.
    constexpr int64_t lo = -30610224000;
    constexpr int64_t hi = 253402300799 - 9 * 3600;
    const int64_t span = hi - lo + 1;
    const time_t t =
        static_cast<time_t>(lo + static_cast<int64_t>(static_cast<uint64_t>(raw) % span));
    const std::string iso = qlx::date2iso8601(t);
    if (iso.size() != 25) __builtin_trap();
    if (qlx::iso2date(iso) != t) __builtin_trap();
    if (qlx::iso2date(qlx::date2iso8601_std(t)) != t) __builtin_trap();
  }
  return 0;
}
