/*
 * Passes the process's arguments to testgate_main and returns its exit code.
 */
#include "diag/testgate.h"

int main(int argc, char** argv) { return qlx::diag::testgate_main(argc, argv); }
