/*
 * Hands the command line to parts_main and returns its exit code.
 */
#include "parts/app.h"

int main(int argc, char** argv) { return qlx::parts::parts_main(argc, argv); }
