// HostInventory: the system-information collector step of the configuration pipeline.
#include "inventory/src/source/host_inventory.h"

int main(int argc, char** argv) { return qlx::inventory::host_inventory_main(argc, argv); }
