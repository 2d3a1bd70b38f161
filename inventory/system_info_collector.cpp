/*
 * Runs the live collectors one after another between two trace lines; a collector that returns -1
 * does not stop the next.
 */
#include "inventory/inv_log.h"
#include "inventory/scsi_info.h"
#include "inventory/system_info.h"

namespace qlx::inventory {

int system_info_collector::collect() {
  INV_INFO(0, "**** Get for System Information Start. ****");
  get_kestrel_info().get_info();
  get_wwname_info().get_info();
  get_scsicdb_info().get_info();
  INV_INFO(0, "**** Get for System Information End. ****");
  return 0;
}

}  // namespace qlx::inventory
