// qlxd: the resident scheduler daemon. Start-up, configuration, the supervisor process that
// restarts the daemon, the daemon body and the start-up sequence.
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/sys.h"
#include "scheduler/config.h"
#include "scheduler/daemon.h"
#include "scheduler/flags.h"
#include "scheduler/hmi.h"
#include "scheduler/modules.h"
#include "scheduler/supervisor.h"

namespace qlxd {
namespace {

// Starts the scheduler: run checks the environment and options, fills the shared Daemon state and
// loads the module list, then hands over to supervisor or, without one, straight to daemon_body.
// The supervisor forks a child for each daemon run and passes its wait status to supervise. The
// daemon starts its threads, waits until the event and timer threads report ready, runs the
// start-up sequence and ends in the accept loop. What run prepares comes before the fork, so each
// restarted daemon inherits it from the supervisor's memory.
constexpr const char* kRelease = "3.6.1";

// "3.6.1-yymmddhhmmss", the stamp taken from the time this file was compiled.
std::string version_text() {
  static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;  // "Mmm dd yyyy"
  const char* tod = __TIME__;   // "hh:mm:ss"
  // The name's offset in months, divided by 3, gives the month: "Mar" is at 6, so 6 / 3 + 1 = 3.
  // Compiled on "Mar 15 2024" at "09:08:07", the text is 3.6.1-240315090807.
  int mon = static_cast<int>((std::strstr(months, std::string(date, 3).c_str()) - months) / 3) + 1;
  auto number = [](const char* at) {
    auto v = qlx::sys::parse_leading_int(at);
    return v ? static_cast<int>(v->value) : 0;
  };
  int day = number(date + 4);
  int year = number(date + 7) % 100;
  return qlx::format("%s-%02d%02d%02d%.2s%.2s%.2s", kRelease, year, mon, day, tod, tod + 3,
                     tod + 6);
}

// A port or pendtime of -1 means that the option was not given, and run then leaves the value in
// Daemon as it is.
struct Options {
  bool debug_no_supervisor = false;  // -D
  bool trace_stdout = false;         // -d D
  bool no_supervisor = false;        // -d A
  bool memwatch = false;             // -d W
  int port = -1;
  int pendtime = -1;
  // An increment for nice(), not a level: the level is capped at 19, so 39 reaches the lowest
  // priority even from -20.
  int nice_value = 39;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage: qlxd -c -D -p port -t pendtime -v -N nice\n");
  std::exit(1);
}

std::optional<int> parse_int(const char* s) {
  auto v = qlx::sys::parse_int(s, INT_MIN, INT_MAX);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

Options parse_options(int argc, char** argv) {
  Options o;
  // Keeps getopt from printing its own message; an unknown option or a missing argument ends in
  // usage instead.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "Dp:t:vVd:N:")) != -1) {
    switch (c) {
      case 'D':
        o.debug_no_supervisor = true;
        break;
      case 'p': {
        auto v = parse_int(optarg);
        if (!v || *v <= 0 || *v > 65535) usage();
        o.port = *v;
        break;
      }
      case 't': {
        auto v = parse_int(optarg);
        if (!v || *v <= 0) usage();
        o.pendtime = *v;
        break;
      }
      case 'v':
      case 'V':
        std::printf("%s\n", version_text().c_str());
        std::exit(0);
      case 'd':
        if (std::strcmp(optarg, "D") == 0)
          o.trace_stdout = true;
        else if (std::strcmp(optarg, "A") == 0)
          o.no_supervisor = true;
        else if (std::strcmp(optarg, "W") == 0)
          o.memwatch = true;
        else
          usage();
        break;
      case 'N': {
        auto v = parse_int(optarg);
        if (!v) usage();
        o.nice_value = *v;
        break;
      }
      default:
        usage();
    }
  }
  if (optind < argc) usage();
  return o;
}

// Thread bodies for pthread_create.
void* run_event(void*) {
  event_main();
  return nullptr;
}
void* run_syslog(void*) {
  event_main_syslog();
  return nullptr;
}
void* run_timer(void*) {
  timer_main();
  return nullptr;
}

bool start_thread(void* (*fn)(void*), const char* what) {
  if (int rc = start_detached(fn, nullptr); rc != 0) {
    trprintf("Error:qlxd:%s thread fails to create.(%d) errno=%d\n", what, rc, rc);
    return false;
  }
  return true;
}

// The start-up sequence (QLXstart).
void qlx_start() {
  // Exit status 2 of a status command is the one that sets a flag; any other result, a failed run
  // included, leaves the flag alone. The MB side is queried only on a blade server, though
  // confdate is stamped for both sides. daemon_body calls this only after its wait for the reader
  // and the timer.
  Daemon& d = state();
  StatusFlags& f = flags();
  do_command_with_buffer("allmodcall\tstart", nullptr, 0, d.blade ? Side::All : Side::SB);
  f.set_stamp(Side::SB, Flag::confdate);
  f.set_stamp(Side::MB, Flag::confdate);

  if (qlx::sys::exited_with(do_command_with_buffer("parts\tstatus", nullptr, 0, Side::SB), 2))
    f.set_stamp(Side::SB, Flag::error);
  if (d.blade &&
      qlx::sys::exited_with(do_command_with_buffer("parts\tstatus", nullptr, 0, Side::MB), 2))
    f.set_stamp(Side::MB, Flag::error);

  if (qlx::sys::exited_with(do_command_with_buffer("prognosis\tprevstatus", nullptr, 0, Side::SB),
                            2))
    f.set_stamp(Side::SB, Flag::prevent);
  if (d.blade && qlx::sys::exited_with(
                     do_command_with_buffer("prognosis\tprevstatus", nullptr, 0, Side::MB), 2))
    f.set_stamp(Side::MB, Flag::prevent);

  if (qlx::sys::exited_with(do_command_with_buffer("diag\tstatus", nullptr, 0, Side::SB), 2))
    f.set_stamp(Side::SB, Flag::diag);

  if (is_available_on_timer("patrol")) f.set_stamp(Side::SB, Flag::patrol);
  if (is_available_on_timer("padiag")) f.set_stamp(Side::SB, Flag::padiag);
}

// The threads are started here and not in run, because fork copies only the calling thread and
// they would be missing in the child. The syslog thread is not waited for, so its failure to start
// is only traced. The accept loop begins once qlx_start has returned.
[[noreturn]] void daemon_body() {
  Daemon& d = state();
  write_pid_file(d.pid_file, static_cast<unsigned>(getpid()));  // (traces a failure)
  trprintf("%s\n", std::string(52, '*').c_str());
  trprintf("Info:qlxd:started(pid=%d)\n", static_cast<int>(getpid()));

  bool event_ok = start_thread(run_event, "event");
  start_thread(run_syslog, "event(syslog)");
  bool timer_ok = start_thread(run_timer, "timer");

  trprintf("Info:qlxd:waiting qlxpipe ready\n");
  // A reader or timer that could not be started never reports; start-up goes on without it.
  while ((event_ok && !d.fifo_ready.load()) || (timer_ok && !d.timer_loaded.load()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  trprintf("Info:calling QLXstart\n");
  qlx_start();

  int lfd = hmi_listen();
  trprintf("Info:qlxd:accepting socket = %d\n", lfd);
  hmi_accept_loop(lfd);
}

// `supervisor`: the process that forked this one.
[[noreturn]] void daemon_child(pid_t supervisor) {
  // The daemon ends with its supervisor (SIGTERM when it dies), so that no daemon outlives
  // the process that would restart it. The supervisor may have died before this was set:
  // then it is gone already, and so is the daemon.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    trprintf("Error:qlxd:prctl(PR_SET_PDEATHSIG) errno=%d\n", errno);
  if (getppid() != supervisor) {
    trprintf("Error:qlxd:the supervisor (pid %d) has ended before the daemon started.\n",
             static_cast<int>(supervisor));
    // _exit leaves out the exit handlers and stdio buffers inherited from the supervisor, which
    // belong to that process.
    _exit(1);
  }
  close(0);
  close(1);
  if (setsid() < 0) {
    trprintf("Error: setsid failed. errno=%d\n", errno);
    _exit(1);
  }
  close(2);
  // open takes the lowest free number, so the three calls fill 0, 1 and 2 again. Otherwise later
  // files or sockets could land there and receive whatever is written to stdout or stderr.
  for (int i = 0; i < 3; ++i) open("/dev/null", O_RDWR);
  daemon_body();
}

// The working directory set here is inherited by each daemon; a failed chdir is traced and the
// start goes on. The process ends with the value that supervise returns.
[[noreturn]] void supervisor() {
  Daemon& d = state();
  write_pid_file(d.alive_file, static_cast<unsigned>(getpid()));
  if (chdir(d.temp.c_str()) < 0)
    trprintf("Warning:alive_check:chdir(%s) errno=%d\n", d.temp.c_str(), errno);
  SupervisorHooks hooks;
  hooks.start_and_wait = []() -> std::optional<int> {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    // Taken before the fork so that the child can compare it with getppid() and notice a
    // supervisor that has already died.
    const pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      trprintf("Error: fork failed. errno=%d\n", errno);
      std::exit(1);
    }
    if (pid == 0) daemon_child(self);
    int st = 0;
    const pid_t r = qlx::sys::retry_eintr([&] { return waitpid(pid, &st, 0); });
    if (r < 0) {
      trprintf("alive_check:waitpid(pid=%d) errors.(errno=%d)\n", static_cast<int>(pid), errno);
      return std::nullopt;
    }
    trprintf("alive_check:waitpid(pid=%d) returns 0x%x(errno=%d)\n", static_cast<int>(pid), st, 0);
    // The raw wait status, not an exit code: on Linux exit(1) gives 0x100 and death by SIGTERM
    // gives 0xf. An empty result means that waitpid itself failed; a failed fork ends the
    // supervisor instead.
    return st;
  };
  hooks.pause = [] { qlx::sys::sleep_for(std::chrono::seconds(kRestartDelaySeconds)); };
  // The message is printed from the supervisor because the daemon's own stderr is /dev/null by
  // then.
  hooks.port_in_use = [&d] {
    std::fprintf(stderr, "Error: the specified port is already in use. (port %u)\n",
                 static_cast<unsigned>(d.port));
  };
  std::exit(supervise(hooks));
}

int run(int argc, char** argv) {
  // As the first argument, -v is answered before the environment check and so works without the
  // QLX variables. Further back it is handled by parse_options, which is reached only when they
  // are set.
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
    std::printf("%s\n", version_text().c_str());
    return 0;
  }
  static const char* const kRequired[] = {"QLX_bin",  "QLX_config", "QLX_temp", "QLX_update",
                                          "QLX_data", "QLX_log",    "QLX_PIPE"};
  bool missing = false;
  // The loop runs to its end so that all the missing variables are named in one go.
  for (const char* v : kRequired) {
    if (!qlx::sys::env(v)) {
      std::fprintf(stderr, "Error:environment variable %s does not set.\n", v);
      missing = true;
    }
  }
  if (missing) {
    std::fprintf(stderr, "QLX scheduler failed.\n");
    return 1;
  }
  Options opt = parse_options(argc, argv);

  Daemon& d = state();
  const qlx::sys::Dirs dirs = qlx::sys::Dirs::from_env();
  d.bin = dirs.bin;
  d.config = dirs.config;
  d.temp = dirs.temp;
  d.update = dirs.update;
  d.data = dirs.data;
  d.log = dirs.log;
  d.pipe = dirs.pipe;
  d.pid_file = d.log + "/qlxd.pid";
  d.alive_file = d.log + "/alivechk.pid";
  d.modules_file = d.config + "/qlx_modules";
  d.timer_file = d.config + "/timer_jobs";
  d.words_file = d.config + "/harderr_words";
  d.trace_file = d.log + "/qlxd_log";
  d.event_log = d.log + "/event_log";
  d.up_time = d.data + "/up_time";
  d.up_time_start = d.data + "/up_time_start";
  d.password_file = d.data + "/password";
  // s_port is in network byte order. Without such a service d.port keeps its earlier value, and a
  // -1 left after the configuration and -p ends the start below.
  if (const servent* se = getservbyname("qlxport", "tcp")) d.port = ntohs(se->s_port);
  d.started = time(nullptr);
  d.debug = opt.debug_no_supervisor || opt.trace_stdout;
  d.memwatch = opt.memwatch;
  d.nice_value = opt.nice_value;
  // The traces and the event log are created with mode 0640 (less the umask): they are for
  // the maintainers only. The umask itself stays as qlxd was given it, for the modules.
  trinit();

  // Blocks the signals that can be blocked, except the three removed below. The mask is set before
  // the fork and the thread starts, so daemon and threads inherit it. SIGTERM has to stay
  // deliverable: it is what daemon_child asks for when the supervisor dies.
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGINT);
  sigdelset(&mask, SIGTERM);
  sigdelset(&mask, SIGQUIT);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  signal(SIGALRM, SIG_IGN);

  openlog("qlx", LOG_PID | LOG_CONS, LOG_DAEMON);
  // Only the presence of the variable makes this a blade server; its value is just traced.
  if (const auto svno = qlx::sys::env("QLX_SVNO")) {
    d.blade = true;
    trprintf("Info:this is blade server: svno=%s\n", svno->c_str());
  }
  trprintf("*** QLX scheduler *** version.%s\n", version_text().c_str());
  read_configuration(d);
  if (!make_event_fifo_private(d)) return 1;
  // Applied after read_configuration, so that -p and -t win over whatever it has set.
  if (opt.port > 0) d.port = opt.port;
  if (opt.pendtime > 0) d.analysis_interval = opt.pendtime;

  if (hmi_init() < 0) return 1;
  if (d.port == -1) {
    trprintf("Error:QLX: %s is not defined in services of tcp.\n", "qlxport");
    std::fprintf(stderr, "Error:QLX: %s is not defined in services of tcp.\n", "qlxport");
    return 1;
  }
  trprintf("Info:use port %d for HMI connection.\n", d.port);
  read_password_file(d);

  // nice can return -1 as a valid new level, so only errno, cleared beforehand, shows a failure.
  // The level is inherited across the fork.
  errno = 0;
  if (nice(d.nice_value) == -1 && errno != 0)
    trprintf("Error:nice(%d) errno=%d\n", d.nice_value, errno);

  if (modules().read(d.modules_file) < 0) {
    std::fprintf(stderr, "Error:failed to read QLX module list. filename=\"%s\"\n",
                 d.modules_file.c_str());
    return 1;
  }
  // With -D or "-d A" this process becomes the daemon itself: no fork, no new session, and stdin,
  // stdout and stderr stay as they were. "-d D" sets only d.debug and keeps the supervisor.
  // Neither call returns, so run needs no return value here.
  if (opt.debug_no_supervisor || opt.no_supervisor) daemon_body();
  supervisor();
}

}  // namespace
}  // namespace qlxd

// Returns only for -v as the first argument (0) or a failed start (1); otherwise the process ends
// inside run.
int main(int argc, char** argv) { return qlxd::run(argc, argv); }
