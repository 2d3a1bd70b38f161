// The patrol program's entry: command words, start-up, dispatch and end.
#include "patrol/entry.h"

#include <unistd.h>

#include <cstdio>

#include "common/sys.h"

namespace qlx::patrol {

// Turns the command words into one mode, prepares paths, messages and signals, takes the locks of
// that mode and runs it. parse_command only classifies the words; patrol_main acts on the outcome,
// and version and QLXend return before any path is set. The result of the mode is reduced to exit
// code 0 or 1.
Command parse_command(const std::vector<std::string>& argv) {
  Command c;
  int mode = kModeNone;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "version") {
      c.outcome = Command::Outcome::Version;
      return c;
    }
    if (w == "debug") {
      c.entry_cmd |= kDebugBit;
      continue;
    }
    if (w.starts_with("point=")) continue;
    // The words version, debug and point= are handled above and may therefore follow a mode word.
    // Any other word is an error here: "start debug" runs, "start reload" does not.
    if (mode != kModeNone) {
      c.outcome = Command::Outcome::ParamError;
      c.second_mode = true;
      return c;
    }
    if (w == "QLXstart") {
      mode = kModeQLXstart;
    } else if (w == "start") {
      mode = kModeStart;
    } else if (w == "reload") {
      mode = kModeReload;
    } else if (w == "confchg") {
      mode = kModeConfchg;
    } else if (w.starts_with("pastart")) {
      // Only the beginning is compared, so a longer word that starts with pastart selects this
      // mode too.
      mode = kModePastart;
    } else if (w == "QLXend") {
      c.outcome = Command::Outcome::End;
      return c;
    } else {
      c.outcome = Command::Outcome::ParamError;
      return c;
    }
  }
  // The mode joins the debug bit only here; after a parameter error entry_cmd therefore holds at
  // most the debug bit.
  c.entry_cmd = static_cast<unsigned char>(c.entry_cmd | mode);
  c.outcome = mode == kModeNone ? Command::Outcome::ParamError : Command::Outcome::Run;
  return c;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    text += a;
    text += ' ';
  }
  if (text.size() > 511) text.resize(511);
  return text;
}

int patrol_main(Patrol& p, const std::vector<std::string>& argv) {
  p.setup_hostname();
  p.command_line = command_text(argv);
  Command cmd = parse_command(argv);
  switch (cmd.outcome) {
    case Command::Outcome::Version:
      std::printf("%s\n", kVersion);
      std::fflush(stdout);
      return 0;
    case Command::Outcome::End:
      return 0;
    // Paths and message list are set up in the same order as for a run, because the error is
    // reported through them. If either step fails, the exit code is 1 instead of 3.
    case Command::Outcome::ParamError: {
      p.entry_cmd = cmd.entry_cmd;
      if (p.set_filepath() != 0) return p.ptl_exit(1);
      if (p.ptl_set_msglist() != 0) return p.ptl_exit(1);
      p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "W2896", {});
      if (cmd.second_mode) {
        p.trace("[%s] Warning:Execution Parameter Error\n", "main");
      } else {
        p.trace("[%s] Warning:Execution Parameter Error.\n", "main");
      }
      p.trace("[%s] execute   : %s\n", "main", p.command_line.c_str());
      p.trace("[%s] usage     : %s\n", "main", kUsage);
      return p.ptl_exit(3);
    }
    case Command::Outcome::Run:
      break;
  }
  p.entry_cmd = cmd.entry_cmd;
  if (p.set_filepath() != 0) return p.ptl_exit(1);
  p.trace("[%s] %s.\n", "main", p.command_line.c_str());
  if (p.ptl_set_msglist() != 0) return p.ptl_exit(1);
  p.ptl_sigaction();

  // No two runs that write the same schedule or run the same tests at once: the modes of
  // pat_new_sche.txt take pat_lock.dat, those of pat_sche2.txt pat_lock2.dat (reload both).
  DualExecGuard patrol_guard, padiag_guard;
  const int m = p.mode();
  if (m == kModeQLXstart || m == kModeStart || m == kModeReload || m == kModeConfchg) {
    // The guards are declared outside these blocks so that they live until patrol_main returns,
    // over the whole run of the mode. Reload takes this lock first and the second one after it.
    if (int g = patrol_guard.check_dual_exec(p, p.paths.lock); g != 0) {
      p.trace("[%s] Patrol is already running or cannot be checked ( %d ).\n", "main", g);
      return p.ptl_exit(g);
    }
  }
  if (m == kModeReload || m == kModePastart) {
    if (int g = padiag_guard.check_dual_exec(p, p.paths.lock2); g != 0) {
      p.trace("[%s] Patrol is already running or cannot be checked ( %d ).\n", "main", g);
      return p.ptl_exit(g);
    }
  }

  int r = -1;
  switch (p.mode()) {
    case kModeStart:
      r = cntl_main(p);
      break;
    case kModePastart: {
      // Flushing first sends text that is still buffered to the old output; after the redirection
      // it would be lost.
      std::fflush(stdout);
      (void)sys::redirect_to_null(STDOUT_FILENO);  // without it the output goes where it went
      r = padiag_main(p);
      break;
    }
    default:
      r = sched_main(p);
      break;
  }
  p.poll_cleanup();
  // A mode returns 0 or -1, and anything but 0 becomes exit code 1.
  return p.ptl_exit(r == 0 ? 0 : 1);
}

}  // namespace qlx::patrol
