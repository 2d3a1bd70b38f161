// Fuzzes the pipeline's CSV splitter: every field is a piece of the line, no field is longer
// than its limit and the field count is always the one asked for.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devconf/devconf_utl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t count = size > 0 ? data[0] % 12 : 0;
  for (bool cr : {true, false}) {
    auto fields = qlx::devconf::get_csv_data(in, count, 16, cr);
    if (fields.size() != count) std::abort();
    for (const auto& f : fields) {
      if (f.size() > 16) std::abort();
      if (!f.empty() && in.find(f) == std::string_view::npos) std::abort();
      if (f.find('\n') != std::string::npos) std::abort();
    }
  }
  return 0;
}
