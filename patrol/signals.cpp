// Signal handlers of patrol: flags and kill() only.
#include "patrol/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace qlx::patrol::sig {

namespace {

constexpr int kSlots = 64;
struct Slot {
  std::atomic<int> kind{0};
  std::atomic<pid_t> pid{0};
  std::atomic<int> cancelled{0};
};
Slot g_slots[kSlots];
volatile std::sig_atomic_t g_signal = 0;

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int signo) {
  if (g_signal != 0) return;  // held after the first one
  int saved = errno;
  g_signal = signo == SIGHUP ? 1 : 2;
  for (auto& s : g_slots) {
    pid_t pid = s.pid.load();
    if (pid > 0) {
      ::kill(pid, SIGINT);
      s.cancelled.store(1);
    }
  }
  errno = saved;
}

}  // namespace

int cleanup_signal() { return g_signal; }

bool register_test(int kind, pid_t pid) {
  for (auto& s : g_slots) {
    pid_t expected = 0;
    if (s.pid.load() == 0) {
      s.kind.store(kind);
      s.cancelled.store(0);
      if (s.pid.compare_exchange_strong(expected, pid)) return true;
    }
  }
  return false;
}

void unregister_test(pid_t pid) {
  for (auto& s : g_slots) {
    if (s.pid.load() == pid) {
      s.pid.store(0);
      s.cancelled.store(0);
    }
  }
}

void clear_tests() {
  for (auto& s : g_slots) {
    s.pid.store(0);
    s.cancelled.store(0);
  }
}

std::vector<Cancelled> cancelled_tests() {
  std::vector<Cancelled> out;
  for (auto& s : g_slots) {
    pid_t pid = s.pid.load();
    if (pid > 0 && s.cancelled.exchange(0) != 0) out.push_back({s.kind.load(), pid});
  }
  return out;
}

int install(int signo) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGHUP);
  sa.sa_flags = 0;
  if (::sigaction(signo, &sa, nullptr) != 0) return errno;
  return 0;
}

void reset() { g_signal = 0; }

}  // namespace qlx::patrol::sig

namespace qlx::patrol {

namespace {
extern "C" void tp_timeout(int) {}
}  // namespace

int tp_timeout_install() {
  struct sigaction sa {};
  sa.sa_handler = tp_timeout;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return ::sigaction(SIGALRM, &sa, nullptr) == 0 ? 0 : errno;
}

}  // namespace qlx::patrol
