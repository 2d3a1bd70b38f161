// uptimereport: sends qlxd's running time as one monitor message.
#include "monitor/single.h"

int main() { return qlx::mrx::run_uptimereport(); }
