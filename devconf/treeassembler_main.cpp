// TreeAssembler -I [ini] | TreeAssembler input output
#include "devconf/treeassembler.h"

int main(int argc, char** argv) { return qlx::devconf::treeassembler_main(argc, argv); }
