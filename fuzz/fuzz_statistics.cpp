// Statistics files over arbitrary bytes: the statistics line parser, the value reading, the
// configuration templates, and the head and data images as the writer and reader index them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trend/statistics.h"

using namespace qlx::stats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Line parsing: the parts never hold their separators.
  StatisticsLine l = parse_statistics_line(in.substr(0, in.find('\n')));
  if (l.fields < 0 || l.fields > 3) std::abort();
  if (l.dev.find(';') != std::string::npos || l.position.find(',') != std::string::npos)
    std::abort();
  if (l.fields >= 2 && (l.dev.empty() || l.position.empty())) std::abort();
  Sample s = sample_of(l.value);
  if (s.kind != kKindValue && s.value != 0) std::abort();

  // Templates: at most as long as the template plus the arguments.
  const std::string arg(in.substr(0, 16));
  if (auto t = fill_template(in, {arg, arg, arg}); t && t->size() > size + 3 * arg.size())
    std::abort();

  // Images: a head that passes the layout check indexes only inside the ring and the table.
  HeadImage h = HeadImage::from_bytes(in);
  if (h.bytes().size() != kHeadSize) std::abort();
  if (h.layout_ok()) {
    const uint32_t slot = h.current_slot();
    if (slot < 1 || slot > kSlots || h.entries_in_use() > kMaxEntries) std::abort();
    DataImage d = DataImage::from_bytes(in.substr(in.size() / 2));
    for (uint32_t i = 0; i < h.entries_in_use(); ++i) {
      Entry e = h.entry(i);
      if (e.position.empty()) break;
      if (e.index >= kMaxEntries || e.position.size() > kPositionField) std::abort();
      (void)d.sample(e.index, slot);
      d.set_sample(e.index, slot, {kKindValue, 1});
      if (d.sample(e.index, slot).value != 1) std::abort();
    }
    h.set_stamp(slot, 1);
    if (h.stamp(slot) != 1) std::abort();
  }
  return 0;
}
