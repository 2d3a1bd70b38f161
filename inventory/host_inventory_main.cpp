// HostInventory: the system-information collector step of the configuration pipeline.
#include "inventory/host_inventory.h"

int main(int argc, char** argv) { return qlx::inventory::host_inventory_main(argc, argv); }
