#pragma once
// Test process control: the start of cpuprobe, memprobe and diskprobe from QLX_bin on a pipe
// (patrol runs) or into an output file (padiag runs), their stop by SIGINT, and their
// collection by their own pid.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/subprocess.h"
#include "common/sys.h"

namespace qlx::patrol {

class Patrol;

enum TestKind : int { kKindCpu = 1, kKindMem = 2, kKindHdd = 4 };

// "CPU", "Memory", "HDD"; empty for any other kind.
std::string test_kind_name(int kind);
// "cpuprobe", "memprobe", "diskprobe"; empty for any other kind.
std::string test_program_of(int kind);

// The start record of one test.
struct StartRecord {
  std::string name;               // "CPU", "Memory" or "HDD" (at most 63 characters)
  std::string path;               // QLX_bin/<program> (at most 511 characters)
  std::vector<std::string> argv;  // the path, then the words of the argument string
};

inline constexpr size_t kArgSlots = 32;
inline constexpr size_t kArgMax = 511;

// Splits an argument string at single blanks into at most 31 words; a blank right after a
// blank (or at the start) ends the vector there.
std::vector<std::string> split_test_args(std::string_view args);

// Fills the start record; 0, or -1 when QLX_bin is unset or the kind is unknown.
int test_exec_init(Patrol& p, int kind, std::string_view args, StartRecord& rec);

// A started test: the child and the descriptor patrol reads (the read end of its pipe in a
// patrol run, the output file in a padiag run).
struct TestProcess {
  int kind = 0;
  proc::Child child;
  sys::UniqueFd fd;
  std::string path;  // padiag: the output file
  // When it was started, on the monotonic clock: its time limit counts from here.
  std::chrono::steady_clock::time_point started_at{};
  bool started() const { return child.valid(); }
  pid_t pid() const { return child.pid(); }
};

// Starts a test with standard output and standard error on a pipe; 0 or -1. A test that
// cannot be registered for the clean-up handler is stopped again and counts as not started. `word`
// and `limit` are kept for the callers' interface (the limit is applied by the reception).
int test_exec(Patrol& p, int kind, int word, int limit, std::string_view args, TestProcess& out);
// Starts a test with its standard output in `path` (opened read-write, created 0644 when
// missing, emptied when it holds the output of an earlier run); standard error stays as
// inherited. 0 or -1.
int test_exec2(Patrol& p, int kind, int word, std::string_view args, const std::string& path,
               TestProcess& out);

// Sends SIGINT to a test that has not been collected yet; a failure is traced.
void ptl_test_terminate(Patrol& p, TestProcess& t);

// Waits for the test's own process until it ends or the deadline passes; the wait status,
// or nullopt at the deadline. Once collected the test is no longer stopped by the clean-up
// handler. `idle` is called about every 100 ms while the test runs on.
std::optional<int> reap_test(TestProcess& t, proc::Clock::time_point deadline,
                             const std::function<void()>& idle = {});

// Ends a test that is still running at the end of a run: SIGINT, up to `grace` for it to
// end, then SIGTERM and SIGKILL; collects it.
void finish_test(Patrol& p, TestProcess& t, std::chrono::milliseconds grace);

}  // namespace qlx::patrol
