// HostInventory's readers over arbitrary bytes: the archive MGarchive.txt into its OID tree
// (with look-ups), and the TAB-separated definition tables with every token count, key
// column count and section choice. Malformed input ends in skipped lines, -1 or the line
// reader's int 304, never in a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "inventory/MG_archive.h"
#include "inventory/def_table_reader.h"
#include "inventory/host_inventory.h"

namespace {

bool setup() {
  qlx::inventory::g_ini_data.init_table();
  // Trace lines go nowhere (no size limit, so no rotation of /dev/null).
  qlx::classlib::g_log_trc.open("/dev/null", 0, 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  int fd = memfd_create("fuzz_mg_archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    if (mode & 1) {
      qlx::inventory::MG_archive_list list;
      if (list.read_archive(path) == 0) {
        list.get_obj("1.3.6.1.2.1.1.5.0");
        list.get_node("1.3.6.1.4.1");
        list.get_obj(".1..2.x");
      }
    } else {
      qlx::inventory::def_table_reader table;
      const int tokens = 1 + (mode >> 1) % 4;
      const int keys = (mode >> 3) % 3;
      table.read(path, tokens, keys, (mode & 0x20) ? "VPD_PAGE_CODE" : nullptr);
      for (const auto& row : table.rows()) {
        if (static_cast<int>(row.size()) != tokens) __builtin_trap();
      }
    }
  } catch (int code) {
    if (code != 304) __builtin_trap();
  }
  close(fd);
  return 0;
}
