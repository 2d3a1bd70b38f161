// capturectl: snapshot control module.
#include "snapshot/capturectl.h"

int main(int argc, char** argv) { return qlx::snapshot::capturectl_main(argc, argv); }
