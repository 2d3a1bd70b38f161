// qlxsetup's settings texts: any file content is listed and rewritten without harm, a
// rewrite without values changes nothing, and a rewrite is stable (applying the same values
// again changes nothing more). Any argument text is checked without harm.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qlxsetup/settings.h"

using namespace qlx::setup;

namespace {

Values sample_values(size_t size) {
  std::vector<std::string> args = {"period/patrol=0_3_*_*_*",
                                   "period/padiag=#",
                                   "period/prognosis=*/5_1-3_*_*_0",
                                   "patrol/cpu=1",
                                   "patrol/mem=0",
                                   "patrol/timeout=20",
                                   "padiag/cpu=1",
                                   "padiag/year=2027",
                                   "padiag/runtime=7200",
                                   "mrx/report=0",
                                   "thermal/threshold=12"};
  // a different subset for different inputs
  std::vector<std::string> chosen;
  for (size_t i = 0; i < args.size(); ++i)
    if ((size >> (i % 8)) & 1 || i % 3 == size % 3) chosen.push_back(args[i]);
  return parse_set(chosen).values;
}

void check_file(std::string_view text, const Values& v,
                std::string (*rewrite)(std::string_view, const Values&)) {
  if (rewrite(text, Values{}) != text) abort();
  const std::string once = rewrite(text, v);
  if (rewrite(once, v) != once) abort();
}

std::string timer(std::string_view c, const Values& v) { return rewrite_timer_jobs(c, v); }
std::string pat_env(std::string_view c, const Values& v) {
  return rewrite_line_pairs(c, File::PatEnv, v);
}
std::string padiag(std::string_view c, const Values& v) {
  return rewrite_line_pairs(c, File::Padiag, v);
}
std::string common(std::string_view c, const Values& v) { return rewrite_common_ini(c, v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Values listed;
  list_timer_jobs(text, listed);
  list_line_pairs(text, File::PatEnv, listed);
  list_line_pairs(text, File::Padiag, listed);
  list_thermal(text, listed);
  list_common_ini(text, listed);
  (void)format_list(listed);

  const Values v = sample_values(size);
  check_file(text, v, timer);
  check_file(text, v, pat_env);
  check_file(text, v, padiag);
  check_file(text, v, common);

  // The input's lines as set arguments: what is taken is a checked value.
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string_view::npos) e = text.size();
    args.emplace_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  Request req = parse_set(args);
  for (size_t r = 0; r < kRowCount; ++r) {
    if (!req.values[r]) continue;
    const std::string& val = *req.values[r];
    if (val.size() > kValueMax) abort();
    for (unsigned char c : val)
      if (c < 0x20 || c == 0x7f) abort();
  }
  if (auto t = thermal_content(text)) {
    if (t->empty()) abort();
  }
  return 0;
}
