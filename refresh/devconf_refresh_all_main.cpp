// devconf_refresh_all [-b]: runs devconf_refresh for the server's own side and hands its
// result on; a SIGTERM is forwarded to it.
#include <csignal>

#include "refresh/refresh.h"

namespace {

volatile std::sig_atomic_t g_term = 0;

extern "C" void on_sigterm(int) { g_term = 1; }

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  return qlx::devconf::devconf_refresh_all_main(argc, argv, &g_term);
}
