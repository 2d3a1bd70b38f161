// PkgLister -i ini
#include "devconf/pkglister.h"

int main(int argc, char** argv) { return qlx::devconf::pkglister_main(argc, argv); }
