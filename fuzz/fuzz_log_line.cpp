// System-log lines as logscan and logview read them: both stamp forms, the token parse, the
// repeated-message form, the summary and the window key, over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "logscan/logscan_core.h"
#include "logscan/logstamp.h"

using namespace qlx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const time_t now = 1797500000;
  std::tm tm{};
  ::gmtime_r(&now, &tm);

  logscan::StoreResult r = logscan::store_line(line, now, tm);
  if (r.line && !r.error.empty()) std::abort();
  if (r.malformed && r.line) std::abort();
  // A malformed line is always one of the agent's with a stamp in neither form.
  if (r.malformed && !logstamp::is_malformed_agent_line(line)) std::abort();
  if (auto rep = logscan::repeated_line(line)) {
    if (rep->times <= 0 || rep->line.size() > line.size()) std::abort();
    if (!logscan::needs_parse(line)) std::abort();
  }
  // A line the pre-filter passes over leaves no trace in the parse.
  if (!logscan::needs_parse(line) && (r.line || r.malformed || r.conv_failed || !r.error.empty()))
    std::abort();
  if (auto s = logscan::summary_of(line); s && s->size() > 79) std::abort();
  if (auto k = logstamp::line_key(line); k && *k < 0) std::abort();
  if (auto t = logstamp::parse_rfc3339(line)) {
    if (t->month < 0 || t->month > 11 || t->day < 1 || t->day > 31 || t->hour > 23 ||
        t->minute > 59 || t->second > 59)
      std::abort();
    (void)t->instant();
  }
  return 0;
}
