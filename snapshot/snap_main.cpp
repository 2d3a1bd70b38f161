// snap: snapshot client of qlxd.
#include "snapshot/snap.h"

int main(int argc, char** argv) { return qlx::snapshot::snap_main(argc, argv); }
