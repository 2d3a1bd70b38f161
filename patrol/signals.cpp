// Signal handlers of patrol: flags and kill() only.
#include "patrol/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <new>

namespace qlx::patrol::sig {

namespace {

struct Slot {
  std::atomic<int> kind{0};
  std::atomic<pid_t> pid{0};
};

// The tests the handler may have to stop, and the log of those it did stop. The table grows
// with the run; a table that was replaced stays allocated (a handler running at that moment
// on another thread may still be reading it), so the handler never sees freed memory.
struct Table {
  explicit Table(size_t n) : size(n), slots(new Slot[n]), cancelled(new Slot[n]) {}
  size_t size;
  std::unique_ptr<Slot[]> slots;
  std::unique_ptr<Slot[]> cancelled;  // filled by the handler, in the order of its kills
  std::atomic<size_t> cancelled_count{0};
  std::unique_ptr<Table> older;  // kept, never freed while the process runs
};

constexpr size_t kInitialSlots = 64;
std::atomic<Table*> g_table{nullptr};
volatile std::sig_atomic_t g_signal = 0;
size_t g_reported = 0;  // entries of the cancel log handed out by cancelled_tests()

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);
static_assert(std::atomic<Table*>::is_always_lock_free);

Table* table() {
  Table* t = g_table.load();
  if (t) return t;
  auto* fresh = new (std::nothrow) Table(kInitialSlots);
  if (!fresh) return nullptr;
  Table* expected = nullptr;
  if (!g_table.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return expected;
  }
  return fresh;
}

extern "C" void on_signal(int signo) {
  if (g_signal != 0) return;  // held after the first one
  int saved = errno;
  g_signal = signo == SIGHUP ? 1 : 2;
  Table* t = g_table.load();
  if (t) {
    for (size_t i = 0; i < t->size; ++i) {
      pid_t pid = t->slots[i].pid.load();
      if (pid <= 0) continue;
      ::kill(pid, SIGINT);
      size_t k = t->cancelled_count.load();
      if (k < t->size) {
        t->cancelled[k].kind.store(t->slots[i].kind.load());
        t->cancelled[k].pid.store(pid);
        t->cancelled_count.store(k + 1);
      }
    }
  }
  errno = saved;
}

bool try_register(Table& t, int kind, pid_t pid) {
  for (size_t i = 0; i < t.size; ++i) {
    auto& s = t.slots[i];
    if (s.pid.load() != 0) continue;
    s.kind.store(kind);
    s.pid.store(pid);
    return true;
  }
  return false;
}

}  // namespace

Hold::Hold() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &s, &old_);
}

Hold::~Hold() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int cleanup_signal() { return g_signal; }

bool register_test(int kind, pid_t pid) {
  Hold hold;
  Table* t = table();
  if (!t) return false;
  if (try_register(*t, kind, pid)) return true;
  // Full: a table twice the size takes over the registered tests.
  auto* bigger = new (std::nothrow) Table(t->size * 2);
  if (!bigger) return false;
  for (size_t i = 0; i < t->size; ++i) {
    bigger->slots[i].kind.store(t->slots[i].kind.load());
    bigger->slots[i].pid.store(t->slots[i].pid.load());
  }
  size_t done = t->cancelled_count.load();
  for (size_t i = 0; i < done; ++i) {
    bigger->cancelled[i].kind.store(t->cancelled[i].kind.load());
    bigger->cancelled[i].pid.store(t->cancelled[i].pid.load());
  }
  bigger->cancelled_count.store(done);
  bigger->older.reset(t);
  g_table.store(bigger);
  return try_register(*bigger, kind, pid);
}

void unregister_test(pid_t pid) {
  Hold hold;
  Table* t = g_table.load();
  if (!t) return;
  for (size_t i = 0; i < t->size; ++i) {
    if (t->slots[i].pid.load() == pid) t->slots[i].pid.store(0);
  }
}

void clear_tests() {
  Hold hold;
  Table* t = g_table.load();
  if (!t) return;
  for (size_t i = 0; i < t->size; ++i) t->slots[i].pid.store(0);
}

size_t registered_tests() {
  Table* t = g_table.load();
  size_t n = 0;
  if (!t) return 0;
  for (size_t i = 0; i < t->size; ++i) n += t->slots[i].pid.load() > 0 ? 1 : 0;
  return n;
}

std::vector<Cancelled> cancelled_tests() {
  std::vector<Cancelled> out;
  Table* t = g_table.load();
  if (!t) return out;
  size_t n = t->cancelled_count.load();
  for (; g_reported < n; ++g_reported)
    out.push_back({t->cancelled[g_reported].kind.load(), t->cancelled[g_reported].pid.load()});
  return out;
}

int install(int signo) {
  if (!table()) return ENOMEM;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGHUP);
  sa.sa_flags = 0;
  if (::sigaction(signo, &sa, nullptr) != 0) return errno;
  return 0;
}

void reset() {
  Hold hold;
  g_signal = 0;
  Table* t = g_table.load();
  if (t) t->cancelled_count.store(0);
  g_reported = 0;
}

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
