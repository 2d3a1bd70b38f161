// The supervisor's restart loop, driven by a stand-in daemon whose ends the test chooses:
// the whole give-up after 100 starts without waiting 3 seconds between them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "scheduler/daemon.h"
#include "scheduler/supervisor.h"

namespace {

// Builds a raw wait status in the Linux layout, where the exit code sits in the second byte:
// exited(3) is 0x300, and exited(0) is plain 0.
int exited(int code) { return code << 8; }
// The low seven bits of a wait status name the ending signal, so the number itself is the status.
int killed(int sig) { return sig; }

struct LoopRun {
  int result = -1;
  int starts = 0;
  int pauses = 0;
  int port_messages = 0;
  std::string trace;
};

// Runs the loop over a scripted list of wait statuses (the last one repeats).
LoopRun supervise_over(std::deque<std::optional<int>> ends) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/qlxsupXXXXXX";
  if (!::mkdtemp(dir)) ADD_FAILURE() << "mkdtemp";
  // The trace path is shared state; a fresh directory for each run keeps earlier runs out of the
  // counts.
  qlxd::state().trace_file = std::string(dir) + "/qlxd_log";
  qlxd::trinit();
  LoopRun r;
  qlxd::SupervisorHooks h;
  h.start_and_wait = [&]() -> std::optional<int> {
    ++r.starts;
    std::optional<int> st = ends.front();
    // The last status is never removed, so front() stays valid however often the loop starts; the
    // caller must pass at least one.
    if (ends.size() > 1) ends.pop_front();
    return st;
  };
  h.pause = [&] { ++r.pauses; };
  h.port_in_use = [&] { ++r.port_messages; };
  r.result = qlxd::supervise(h);
  // The trace is read after supervise returns and before its directory is deleted.
  std::ifstream in(qlxd::state().trace_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.trace = ss.str();
  std::system((std::string("rm -rf ") + dir).c_str());
  return r;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Supervisor, GivesUpAfterOneHundredStarts) {
  LoopRun r = supervise_over({killed(SIGKILL)});
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.starts, 100);
  EXPECT_EQ(r.pauses, 99) << "a pause between two starts, none after the last";
  EXPECT_EQ(count(r.trace, "alive_check:giveup to start qlxd, too many retries(max=100)"), 1u);
}

TEST(Supervisor, UnexpectedExitCodesAreRestartedToo) {
  // Exit code 3 and the signal each lead to a restart, and exit code 0 ends the loop: three starts
  // with two pauses between them.
  LoopRun r = supervise_over({exited(3), killed(SIGSEGV), exited(0)});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.starts, 3);
  EXPECT_EQ(r.pauses, 2);
  EXPECT_EQ(count(r.trace, "alive_check:qlx scheduler ends normally."), 1u);
}

TEST(Supervisor, EndsAtOnceOnTheDaemonsOwnExitCodes) {
  struct Case {
    int status;
    int result;
    int port_messages;
    const char* trace;
  };
  // Codes 1 and 2 both give result 1, but only 2 calls port_in_use. The full stop after
  // "terminated" keeps the second text from matching the third.
  const Case cases[] = {
      {exited(0), 0, 0, "alive_check:qlx scheduler ends normally."},
      {exited(1), 1, 0, "alive_check:qlx scheduler abnormally terminated."},
      {exited(2), 1, 1,
       "alive_check:qlx scheduler abnormally terminated for the specified address is already "
       "in use."},
  };
  for (const Case& c : cases) {
    // The second status is served only if the loop wrongly restarts, which would raise starts
    // above 1.
    LoopRun r = supervise_over({c.status, killed(SIGKILL)});
    EXPECT_EQ(r.result, c.result) << c.trace;
    EXPECT_EQ(r.starts, 1) << c.trace;
    EXPECT_EQ(r.pauses, 0) << c.trace;
    EXPECT_EQ(r.port_messages, c.port_messages) << c.trace;
    EXPECT_EQ(count(r.trace, c.trace), 1u) << r.trace;
  }
}

TEST(Supervisor, AFailedWaitEndsWithFailure) {
  // The killed daemon is restarted once; the empty status from the second wait then ends the loop.
  LoopRun r = supervise_over({killed(SIGKILL), std::nullopt});
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.starts, 2);
}

}  // namespace
