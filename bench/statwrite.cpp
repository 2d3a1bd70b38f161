// trendcollect's statistics writer in a process of its own, and its yardstick.
//   statwrite write STAMP TEXT-FILE...
//     One module-frame start as trendcollect makes it, then one call of the writer per text
//     file (statistics lines, as one group step of trendcollect hands them over), each
//     stamped STAMP. Exits 0 when every call returned 0.
//   statwrite rewrite FILE FILE [FILE FILE...]
//     The plain rewrite of the same bytes: each file read whole and written back whole
//     through a new file that is synced and renamed over it, in the order given, with one
//     sync of the directory after each pair (a device's data and head file: the least a
//     rewrite that a kill cannot leave half done costs).
// Both run in the QLX tree their QLX_ variables name.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys.h"
#include "modules/frame.h"
#include "trend/statistics.h"

namespace {

int write(int argc, char** argv) {
  qlx::ModuleFrame f({"trendcollect", "-olaunch", "-S2026-01-01T00:00:00+09:00"});
  if (!f.start()) {
    std::fprintf(stderr, "statwrite: the module frame did not start\n");
    return 2;
  }
  const auto stamp = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  for (int i = 3; i < argc; ++i) {
    auto text = qlx::sys::read_file(argv[i]);
    if (!text) {
      std::fprintf(stderr, "statwrite: %s: %s\n", argv[i], text.error().message().c_str());
      return 2;
    }
    if (int rc = qlx::stats::write_statistics_file(f, std::string_view(*text), false, stamp, false);
        rc != 0) {
      std::fprintf(stderr, "statwrite: the writer returned %d for %s\n", rc, argv[i]);
      return 1;
    }
  }
  return 0;
}

int rewrite(int argc, char** argv) {
  qlx::sys::AtomicWrite aw;
  aw.durability = qlx::sys::Durability::File;
  for (int i = 2; i < argc; ++i) {
    auto bytes = qlx::sys::read_file(argv[i]);
    qlx::sys::Status st =
        bytes ? qlx::sys::write_file_atomic(argv[i], *bytes, aw) : qlx::sys::Status(bytes.error());
    if (st && (i - 1) % 2 == 0) st = qlx::sys::sync_parent_dir(argv[i]);
    if (!st) {
      std::fprintf(stderr, "statwrite: %s: %s\n", argv[i], st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc >= 4) return write(argc, argv);
  if (mode == "rewrite" && argc >= 4 && argc % 2 == 0) return rewrite(argc, argv);
  std::fprintf(stderr,
               "usage: statwrite write STAMP TEXT-FILE... | statwrite rewrite FILE FILE...\n");
  return 2;
}
