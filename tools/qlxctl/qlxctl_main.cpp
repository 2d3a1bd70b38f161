// qlxctl: sends one request to qlxd's operator service (with optional hello step and a
// connect time limit) and exits with the code of the reply.
#include "tools/client/client.h"

int main(int argc, char** argv) { return qlx::client::run(argc, argv, qlx::client::Kind::ctl); }
