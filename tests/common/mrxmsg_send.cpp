// Test helper: sends one monitor message and exits with the result (0, 255 for -1, 254 for -2).
#include <syslog.h>

#include <cstdio>

#include "common/mrxmsg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mrxmsg_send format argument\n");
    return 2;
  }
  openlog("mrxmsg_send", 0, LOG_USER);
  int rc = qlx::qlx_mrx_msg(argv[1], argv[2]);
  closelog();
  return rc & 0xff;
}
