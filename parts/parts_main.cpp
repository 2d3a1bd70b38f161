/*
 * Passes the arguments on unchanged; parts_main's result becomes the exit status.
 */
#include "parts/parts_cmd.h"

int main(int argc, char** argv) { return qlx::parts::parts_main(argc, argv); }
