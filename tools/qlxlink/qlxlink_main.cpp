// qlxlink: sends one request to qlxd's operator service and exits with the code of the reply.
#include "tools/client/client.h"

int main(int argc, char** argv) { return qlx::client::run(argc, argv, qlx::client::Kind::link); }
