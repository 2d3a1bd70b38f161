// devconf_refresh: one configuration update of the side QLX_SVTYPE names. Arguments are
// ignored; SIGTERM cancels the update.
#include <csignal>

#include "refresh/refresh.h"

namespace {

volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_sigterm(int) { g_cancel = 1; }

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  return qlx::devconf::devconf_refresh_main(&g_cancel);
}
