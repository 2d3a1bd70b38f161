// HostInventory with the FC searches rooted at QLX_TEST_SYSROOT, so the tests never read the
// host's /sys and /proc.
#include <cstdlib>

#include "inventory/host_inventory.h"
#include "inventory/system_info.h"

int main(int argc, char** argv) {
  if (const char* root = std::getenv("QLX_TEST_SYSROOT")) qlx::inventory::set_sysfs_root(root);
  return qlx::inventory::host_inventory_main(argc, argv);
}
