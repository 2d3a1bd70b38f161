/*
 * Passes the process's arguments to testmenu_main and returns its exit code.
 */
#include "diag/testmenu.h"

int main(int argc, char** argv) { return qlx::diag::testmenu_main(argc, argv); }
