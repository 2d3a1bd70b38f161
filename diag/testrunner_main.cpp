/*
 * Hands the arguments to testrunner_main and returns its exit code.
 */
#include "diag/testrunner.h"

int main(int argc, char** argv) { return qlx::diag::testrunner_main(argc, argv); }
