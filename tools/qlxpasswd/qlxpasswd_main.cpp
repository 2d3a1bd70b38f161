// qlxpasswd [-e] [-u | -s] [-D]: sets the password remote operators must prove to qlxd.
#include "tools/qlxpasswd/passwd.h"

int main(int argc, char** argv) { return qlx::passwd::run(argc, argv); }
