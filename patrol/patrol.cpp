// The patrol context and its start-up, end, signal and guard routines.
#include "patrol/patrol.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/event.h"
#include "common/mrxmsg.h"
#include "common/sys.h"
#include "patrol/signals.h"

namespace qlx::patrol {

// Joins each name to the data directory and checks nothing on disk. An empty directory would give
// paths in the root, which set_filepath prevents by refusing an empty QLX_data first. lba_out and
// lba_bup must stay on one file system, as link_lba_backup makes a hard link between them.
void Paths::build(const std::string& d) {
  env0 = d + "/pat_env0.ini";
  para = d + "/pat_new_para.ini";
  devl = d + "/pat_devl.txt";
  sche = d + "/pat_new_sche.txt";
  temp = d + "/pat_temp.txt";
  hddt = d + "/pat_hddt.txt";
  devconf_new = d + "/devconf_new.xml";
  padiag = d + "/padiag.ini";
  sche2 = d + "/pat_sche2.txt";
  padiag_para = d + "/padiag_para.ini";
  lba_out = d + "/lba_outfile.ini";
  nontarget = d + "/pat_nontarget.ini";
  lba_bup = d + "/lba_outfile_bup.ini";
  lock = d + "/pat_lock.dat";
  lock2 = d + "/pat_lock2.dat";
}

// Only the address of the clock is kept, so the clock must outlive this object. The three senders
// are set to defaults here and can be replaced later by assignment.
Patrol::Patrol(const Clock& clock) : run(clock), clock_(&clock) {
  send_event = [](const std::string& line) { return qlx::event_text(line); };
  send_syslog = [](const std::string& line) {
    ::openlog("QLX", LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%s", line.c_str());
    ::closelog();
  };
  send_mrx = [](std::string_view fmt, std::string_view arg) { return qlx::qlx_mrx_msg(fmt, arg); };
}

Patrol::~Patrol() = default;

// The run state was given the clock separately, so both must be switched together or their times
// would come from different clocks.
void Patrol::set_clock(const Clock& clock) {
  clock_ = &clock;
  run.set_clock(clock);
}

int Patrol::setup_hostname() {
  char name[256] = {};
  // The array starts as zeros and its last byte is not offered to gethostname, so the name is
  // terminated even when it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return -1;
  std::string host(name);
  // With the comma added below, the text is at most 63 characters long.
  if (host.size() > 62) host.resize(62);
  host_buf = host + ",";
  // Turns off core dumps for this process and the programs it starts. The hard limit is set to 0
  // too, so it cannot be raised again without privilege.
  struct rlimit rl {};
  rl.rlim_cur = 0;
  rl.rlim_max = 0;
  ::setrlimit(RLIMIT_CORE, &rl);
  return 0;
}

// The steps build on each other: log directory, data directory, trace file, then the paths of the
// data files. A return of 1 stops at the step that failed, with the later ones not done.
int Patrol::set_filepath() {
  const auto dirs = sys::Dirs::from_env();
  // Adds the message text only when the lookup does not find it, so a repeated failure leaves one
  // entry.
  auto env_entry = [&] {
    if (!msgno_to_fmt("W2895"))
      global_msg_list.push_back({"W2895", "Environment variable<<%s>> not found"});
  };
  if (dirs.log.empty()) {
    env_entry();
    // Goes out as an event, since without a log directory the trace file has not been opened.
    ptl_printf(kIsNumber | kRouteEvent, nullptr, "W2895", {"QLX_log"});
    return 1;
  }
  log_dir = dirs.log;
  if (dirs.data.empty()) {
    env_entry();
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "W2895", {"QLX_data"});
    return 1;
  }
  data_dir = dirs.data;
  const char* trace_name = mode() == kModePastart ? "padiag_log" : "pat_trc_log";
  if (trace_init(log_dir + "/" + trace_name) != 0) {
    // The trace itself has failed here, so the message goes to standard output.
    std::printf("[%s] trinit error.\n", "set_filepath");
    std::fflush(stdout);
    return 1;
  }
  paths.build(data_dir);
  files.set_paths(data_dir);
  return 0;
}

// Does not end the process; it flushes the logs and hands the status back to the caller. The flush
// comes before the backup, so the saved logs hold the last messages. Only status 1 leads to a
// backup.
int Patrol::ptl_exit(int status) {
  if (!log_dir.empty()) {
    flush_all_logs();
    if (status == 1) ptl_log_backup();
  }
  if (trace_.initialised()) trace_.flush();
  return status;
}

// ------------------------------------------------------------------------- data-file table

int Patrol::ptl_file_cntl(int op, unsigned mask, const char* mode) {
  // 1 opens the files selected by the mask; any other value closes them.
  if (op == 1) {
    if (!mode) {
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3825", {"ptl_file_cntl"});
      return -1;
    }
    for (auto& e : files.entries()) {
      // Files already open are skipped and keep the mode they were opened with.
      if ((e.bit & mask) == 0 || e.open()) continue;
      ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1130", {e.path, mode});
      // The added "e" sets close-on-exec, so programs started later do not inherit the stream: "r"
      // becomes "re".
      std::string m = std::string(mode) + "e";
      e.stream.reset(std::fopen(e.path.c_str(), m.c_str()));
      if (!e.stream) {
        // Saved at once, because the message calls below may change errno.
        int err = errno;
        ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fopen", err});
        send_event(qlx::format("E3899:<<file name = %s>>\n", e.path.c_str()));
        ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
        ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {e.path, " "});
        ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1952", {mode});
        // Stops at the first failure; files opened earlier in this loop stay open until a closing
        // call.
        return -1;
      }
    }
    return 0;
  }
  // Closing goes on after a failure, and the number of failed files is returned.
  int failed = 0;
  for (auto& e : files.entries()) {
    if ((e.bit & mask) == 0 || !e.open()) continue;
    ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1131", {e.path});
    // release() gives up the stream so that fclose runs once and its result can be checked; the
    // entry counts as closed even when fclose fails.
    if (std::fclose(e.stream.release()) != 0) {
      int err = errno;
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fclose", err});
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {e.path, " "});
      ++failed;
    }
  }
  return failed;
}

// ------------------------------------------------------------------------- signals

void Patrol::ptl_sigaction() {
  const std::pair<int, const char*> sigs[] = {{SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signo, name] : sigs) {
    // A failure is only traced, and the other signal is still installed.
    int err = sig::install(signo);
    if (err != 0) {
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "W2824", {});
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1956", {name});
      ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
    }
  }
}

// Does the tracing for a caught signal in normal program flow. The first line is written once per
// object, but the result stays true on every call as long as the signal is recorded.
bool Patrol::poll_cleanup() {
  int which = sig::cleanup_signal();
  if (which == 0) return false;
  const char* fn = "ptl_clean_up";
  if (!cleanup_traced_) {
    cleanup_traced_ = true;
    trace("[%s] Clean Up Process : %s\n", fn,
          which == 1   ? "SIGHUP"
          : which == 2 ? "SIGINT"
                       : "UNKNOWN");
  }
  for (const auto& c : sig::cancelled_tests()) {
    auto pid = static_cast<unsigned>(c.pid);
    if (c.kind == 1) {
      trace("[%s] Cpuprobe Cancel -> ProcessId = 0x%08x\n", fn, pid);
    } else if (c.kind == 2) {
      trace("[%s] Memprobe Cancel -> ProcessId = 0x%08x\n", fn, pid);
    } else {
      trace("[%s] Diskprobe Cancel -> ProcessId = 0x%08x\n", fn, pid);
    }
  }
  return true;
}

int Patrol::cntl_sigfpe(bool unblock) {
  // Blocking is only done to undo an earlier change made here; a mask this object never touched is
  // left alone.
  if (!unblock && !sigmask_changed_) return 0;
  sigset_t cur;
  // With a null new set the call only reads the current mask.
  if (::sigprocmask(SIG_SETMASK, nullptr, &cur) != 0) {
    int err = errno;
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"sigprocmask", err});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1010", {1, "SIG_SETMASK"});
    return -1;
  }
  int blocked = sigismember(&cur, SIGFPE);
  if (blocked < 0) {
    int err = errno;
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"sigismember", err});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1010", {1, "SIG_SETMASK"});
    return -1;
  }
  // Both sides agree when SIGFPE is unblocked and that was asked, or blocked and that was asked.
  if ((blocked == 0) == unblock) return 0;  // already as asked
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGFPE);
  int how = unblock ? SIG_UNBLOCK : SIG_BLOCK;
  if (::sigprocmask(how, &one, nullptr) != 0) {
    int err = errno;
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"sigprocmask", err});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(err)});
    ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1010", {1, unblock ? "SIG_UNBLOCK" : "SIG_BLOCK"});
    return -1;
  }
  // Set only after a real change, which allows a later call to block the signal again.
  sigmask_changed_ = true;
  return 0;
}

// ------------------------------------------------------------------------- second run guard

int DualExecGuard::check_dual_exec(Patrol& p, const std::string& path) {
  // Must come before path_ is overwritten, because release removes the file that path_ names.
  release();
  path_ = path;
  // The holder removes the file when it ends: a lock taken on a file that was removed (or
  // replaced) meanwhile guards nothing, so the path is opened and locked again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto fd = sys::open_fd(path_, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (!fd) {
      p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3829", {"open", fd.error().code});
      return 1;
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      // Another run holding the lock gives 2, so the caller can tell it from a system error, which
      // gives 1.
      if (err == EWOULDBLOCK) {
        p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3820", {});
        return 2;
      }
      p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3829", {"flock", err});
      return 1;
    }
    auto held = sys::file_id(fd->get());
    auto named = sys::file_id(path_);
    // If the holder removes its file between the open and the lock here, the lock succeeds on a
    // file without a name. The ids then differ or the path is gone, the descriptor is closed at
    // the end of the round, and the next round starts afresh.
    if (held && named && held->same_file(*named)) {
      fd_ = std::move(*fd);
      return 0;
    }
  }
  p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3829", {"flock", EAGAIN});
  return 1;
}

void DualExecGuard::release() {
  // Without a lock of its own it does nothing, so a run that was refused does not remove the
  // holder's file. The file is removed while still locked; after unlocking, the name could already
  // belong to another run.
  if (!fd_) return;
  ::unlink(path_.c_str());
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace qlx::patrol
