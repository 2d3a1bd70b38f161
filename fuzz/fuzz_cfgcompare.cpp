// Fuzzes cfgcompare's inputs: the master and the current configuration and the exclusion
// file, cut from the input at the lines "@@@". Whatever the input, every current device
// line reaches the merged configuration, and a configuration whose devices all have a path
// compares equal to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cfgcompare/cfgcompare.h"

namespace cc = qlx::devconf::cfgcompare;

namespace {

size_t dev_lines(std::string_view text) {
  size_t n = 0;
  for (size_t p = text.find("<dev "); p != std::string_view::npos; p = text.find("<dev ", p + 1)) {
    ++n;
    size_t lf = text.find('\n', p);
    if (lf == std::string_view::npos) break;
    p = lf;
  }
  return n;
}

// The line table as the plain rule reads it: lines end at line feeds, a carriage return
// ends a line's text, text after the last line feed is no line.
void check_lines(std::string_view text) {
  cc::LineTable t(text);
  size_t n = 0, start = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    std::string_view line = text.substr(start, lf - start);
    line = line.substr(0, line.find('\r'));
    if (n >= t.size() || t[n] != line || t.kind(n) != cc::line_kind(line)) std::abort();
    ++n;
    start = lf + 1;
  }
  if (n != t.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    size_t cut = in.find("\n@@@\n");
    if (cut == std::string_view::npos) break;
    parts[i] = in.substr(0, cut + 1);
    in.remove_prefix(cut + 5);
  }
  parts[parts[0].empty() ? 0 : parts[1].empty() ? 1 : 2] = in;
  cc::Log log;  // no trace, nothing on standard error
  check_lines(parts[0]);

  auto ex = cc::Exclusions::parse(parts[2], log);
  auto master = cc::index_config(cc::LineTable(parts[0]));
  auto current = cc::index_config(cc::LineTable(parts[1]));
  cc::pair_devices(master, current, log);
  (void)cc::dump_pairs(master, current);
  (void)cc::qlx_version(master.lines);
  for (size_t i = 0; i < current.lines.size(); ++i) {
    (void)ex.attr_excluded(current.lines[i]);
    (void)cc::dev_depth(current.lines[i]);
  }
  if (master.devs.empty() || current.devs.empty()) return 0;

  auto merged = cc::merge(master, current, ex, "2026-01-01T00:00:00+00:00", log);
  if (dev_lines(merged.out) < current.devs.size()) std::abort();
  std::string pieces;
  auto streamed = cc::merge(master, current, ex, "2026-01-01T00:00:00+00:00", log,
                            [&](std::string_view p) { pieces.append(p); });
  if (pieces != merged.out || streamed.changed != merged.changed) std::abort();

  auto again = cc::index_config(cc::LineTable(parts[1]));
  auto same = cc::index_config(cc::LineTable(parts[1]));
  cc::pair_devices(again, same, log);
  bool all_paths = true;
  for (const auto& d : same.devs) all_paths = all_paths && d.path.has_value();
  if (all_paths && cc::merge(again, same, ex, "now", log).changed) std::abort();
  return 0;
}
