// Fuzzes the parts request-file parser, its detail text and, through the FRU-to-phypath
// table, the bounded scan matcher. The input is a fru2phy.dat text, a NUL byte, and the
// request file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parts/fru2phy.h"
#include "parts/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t split = all.find('\0');
  std::string_view table_text =
      split == std::string_view::npos ? std::string_view() : all.substr(0, split);
  std::string_view request = split == std::string_view::npos ? all : all.substr(split + 1);

  qlx::parts::Fru2PhyTable table;
  table.parse(table_text.empty() ? "CPU#%s /SYSTEM/CPU#%s 1\n%[^;];%s /p/%s/%s 2\n" : table_text);
  auto r = qlx::parts::parse_request(
      request, 0, [&table](std::string_view name) { return table.lookup(name); });
  if (r.fru_list.size() > qlx::parts::kListMax || r.phy_list.size() > qlx::parts::kListMax ||
      r.level.size() > 15 || r.type.size() > 15 || r.flag.size() > 15 || r.operation.size() > 15 ||
      r.reflog.size() > 63 || r.summary.size() > 255)
    std::abort();
  for (const auto& d : qlx::parts::detail_text(request))
    if (d.text.size() > qlx::parts::kRequestLineMax) std::abort();
  return 0;
}
