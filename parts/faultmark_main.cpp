/*
 * Passes the command line on and returns the result as exit code.
 */
#include "parts/faultmark.h"

int main(int argc, char** argv) { return qlx::parts::faultmark_main(argc, argv); }
