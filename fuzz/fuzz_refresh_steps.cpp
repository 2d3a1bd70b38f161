// Fuzzes the update controller's readers of configuration text: step table lines and step INI
// copies. A step record's type keeps at most 29 characters; an INI copy has one line per
// input line, each ending in a line feed, and every output it deletes lies below one of the
// directories its tokens name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "refresh/refresh.h"

using namespace qlx::devconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kTypes[] = {"COLLECTOR",   "ANALYZER", "PKGLISTER", "TREECREATOR",
                                       "COORDINATOR", "",         "C",         "CFGCOMPARE"};
  const std::string_view type = kTypes[data[0] % 8];
  const bool mb = data[1] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (auto s = parse_step_line(in)) {
    if (s->type.size() > 29) std::abort();
    if (s->timeout < 0 || s->weight < 0 || s->cancel_wait < 0) std::abort();
  }

  CopyDirs dirs{"/b", "/c", "/d", "/t", "/l", std::string("/u"), mb};
  if (data[1] & 2) dirs.update.reset();
  IniCopy copy = make_ini_copy(in, type, dirs);
  size_t lines = 0;
  for (size_t p = 0; p < in.size();) {
    size_t nl = in.find('\n', p);
    ++lines;
    p = nl == std::string_view::npos ? in.size() : nl + 1;
  }
  size_t out_lines = 0;
  for (char c : copy.text) out_lines += c == '\n';
  if (out_lines != lines) std::abort();
  if (!copy.text.empty() && copy.text.back() != '\n') std::abort();
  for (const std::string& path : copy.delete_paths) {
    bool below = false;
    for (std::string_view dir : {"/b", "/c", "/d", "/t", "/l", "/u"})
      below = below || path.compare(0, dir.size(), dir) == 0;
    if (!below) std::abort();
  }
  return 0;
}
