// Process runner: spawn-and-wait under a monotonic deadline, retrying system calls, the
// parts-command layer and the message reporter.
#include "runner/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "common/event.h"
#include "common/qlx_format.h"
#include "common/subprocess.h"
#include "common/sys.h"

namespace qlx {

namespace {

// Set by the SIGTERM handler while a wait runs; the handler does nothing else.
volatile std::sig_atomic_t g_term = 0;

void on_term(int) { g_term = 1; }

// Catches SIGTERM into g_term for the time of one wait (unblocked in this thread even if the
// caller blocks it); the disposition and mask from before come back afterwards.
class TermFlag {
 public:
  // Returns 0 or an errno value. g_term is cleared before the handler goes in, so a SIGTERM caught
  // from then on is kept until the wait looks at it. The flag and the disposition belong to the
  // whole process, so two waits must not overlap: the second would clear the first one's flag.
  // When only the mask call fails, term_set_ is already true and the destructor still puts the old
  // disposition back.
  int install() {
    g_term = 0;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_term;
    if (sigaction(SIGTERM, &sa, &old_term_) != 0) return errno;
    term_set_ = true;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (int e = pthread_sigmask(SIG_UNBLOCK, &term, &old_mask_); e != 0) return e;
    masked_ = true;
    return 0;
  }
  // Undoes only the steps that install() completed. The mask goes back first: if the caller had
  // SIGTERM blocked, a late one then stays pending instead of meeting the old disposition while
  // unblocked.
  ~TermFlag() {
    if (masked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    if (term_set_) sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  struct sigaction old_term_ {};
  sigset_t old_mask_{};
  bool term_set_ = false, masked_ = false;
};

using Clock = sys::Clock;

}  // namespace

// Sleeps between 0 and 999999 microseconds, so that processes short of the same resource do not
// all retry at the same moment. Each thread seeds its own generator, which needs no lock.
void random_pause() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<long> us(0, 999999);
  sys::sleep_for(std::chrono::microseconds(us(gen)));
}

SpawnResult spawn_and_wait(const std::string& path, const std::vector<std::string>& argv,
                           const SpawnOptions& opts) {
  SpawnResult res;
  // Installed before the spawn, so that a SIGTERM arriving while the child is being made is
  // remembered and ends the wait. Every return below restores the caller's signal state through
  // the destructor.
  TermFlag term;
  if (int e = term.install(); e != 0) {
    res.failure = SpawnResult::Failure::Signal;
    res.error = e;
    return res;
  }

  proc::Spec spec;
  spec.path = path;
  spec.argv = argv;
  // A group of its own, so that what is left of it after a time-out can be killed whole.
  spec.group = proc::Group::NewGroup;
  if (opts.stdout_fd >= 0) spec.out = proc::Stdio::from(opts.stdout_fd);

  std::optional<proc::Child> child;
  // Both limits count attempts, not repeats, and zero or less still gives one attempt.
  int fork_left = opts.fork_tries > 0 ? opts.fork_tries : 1;
  int exec_left = opts.exec_tries > 0 ? opts.exec_tries : 1;
  while (!child) {
    auto c = proc::spawn(spec);
    if (c) {
      child.emplace(std::move(*c));
      break;
    }
    const int e = c.error().code;
    // An interrupted spawn is repeated at once, without a pause. With exec_tries 3 there are at
    // most three such attempts; the third EINTR falls through to the cannot-be-executed result
    // below.
    if (e == EINTR && --exec_left > 0) continue;
    if (e == EAGAIN || e == ENOMEM) {  // no process could be made
      // The errno stays in res.error even when a later attempt succeeds, so callers must look at
      // res.failure to learn whether a child was made.
      res.error = e;
      if (--fork_left <= 0) {
        if (opts.on_retry) opts.on_retry("ERROR  END rfork()");
        res.failure = SpawnResult::Failure::Fork;
        return res;
      }
      if (opts.on_retry) opts.on_retry("RETRY rfork()");
      random_pause();
      continue;
    }
    // The program cannot be executed: reported as a child that ended with 255 at once.
    res.exec_failed = true;
    res.exec_errno = e;
    // The wait status layout keeps the exit code in the second byte, so 255 << 8 reads as a normal
    // exit with 255 through WIFEXITED and WEXITSTATUS.
    res.status = 255 << 8;
    // There is no child to watch on this path, so the callback is called directly and the caller
    // sees an end as it would for a real child.
    if (opts.on_wait) opts.on_wait(res.status);
    return res;
  }

  res.pid = child->pid();
  if (opts.on_wait) child->watch_changes(opts.on_wait);
  // Zero seconds means no time limit; SIGTERM can still end the wait through g_term.
  const auto deadline =
      opts.seconds > 0 ? Clock::now() + std::chrono::seconds(opts.seconds) : sys::kNoDeadline;
  if (auto st = child->wait_until(deadline, &g_term)) {
    if (*st == -1) {  // collected by someone else: nothing left that we may signal
      res.failure = SpawnResult::Failure::Wait;
      res.error = ECHILD;
      // The real status is lost, so a neutral 0 is stored; only res.failure distinguishes this
      // from a child that ended well.
      res.status = 0;
    } else {
      res.status = *st;
    }
    return res;
  }
  // Time limit or SIGTERM: the child's group (still ours, not yet collected) gets SIGTERM,
  // and SIGKILL when it has not ended after the grace.
  if (g_term)
    res.terminated = true;
  else
    res.timed_out = true;
  // When SIGTERM and the time limit coincide, the run counts as terminated, because g_term is
  // tested first. A failed signal is only noted: stop() is still called, and errno is saved before
  // that call can change it.
  if (!child->signal_group(SIGTERM)) {
    res.kill_failed = true;
    res.error = errno;
  }
  int st = child->stop(opts.kill_grace);
  // A status of -1 from stop() is replaced by 0, so that the W macros are never applied to -1.
  res.status = st == -1 ? 0 : st;
  return res;
}

// ---------------------------------------------------------------------------------------

std::string set_array(size_t size, std::string_view fmt, std::initializer_list<ArrayArg> args) {
  // A small printf for %c, %d, %x and %s with typed arguments. A conversion without an argument
  // left prints nothing, one whose argument has the wrong type still uses it up, and "%%" gives no
  // percent sign: both characters are dropped.
  std::string out;
  if (size == 0) return out;
  auto it = args.begin();
  auto next = [&]() -> const ArrayArg* { return it == args.end() ? nullptr : &*it++; };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A single % at the very end has no conversion character and is dropped.
    if (i + 1 >= fmt.size()) break;
    char conv = fmt[++i];
    const ArrayArg* a = nullptr;
    switch (conv) {
      case 'c':
        if ((a = next())) {
          if (auto* ch = std::get_if<char>(a))
            out += *ch;
          else if (auto* n = std::get_if<int>(a))
            out += static_cast<char>(*n);
        }
        break;
      case 'd':
        // Characters and integers stand in for each other: %d with 'A' prints 65, and %c with 65
        // prints A.
        if ((a = next())) {
          if (auto* n = std::get_if<int>(a))
            out += std::to_string(*n);
          else if (auto* ch = std::get_if<char>(a))
            out += std::to_string(static_cast<int>(*ch));
        }
        break;
      case 'x':
        if ((a = next())) {
          // A char goes through unsigned char so that a negative one is not sign-extended: -1
          // prints ff, not ffffffff. A string argument leaves v at 0 and prints 0.
          unsigned v = 0;
          if (auto* n = std::get_if<int>(a))
            v = static_cast<unsigned>(*n);
          else if (auto* ch = std::get_if<char>(a))
            v = static_cast<unsigned char>(*ch);
          out += format("%x", v);
        }
        break;
      case 's':
        if ((a = next())) {
          if (auto* s = std::get_if<std::string_view>(a)) out += *s;
        }
        break;
      default:
        break;  // "%" and this character are dropped; nothing consumed
    }
  }
  // size counts the terminating null of a C buffer, as in snprintf: with 256 at most 255
  // characters are kept. Size 0 returned early, so size - 1 cannot wrap around.
  if (out.size() > size - 1) out.resize(size - 1);
  return out;
}

// ---------------------------------------------------------------------------------------

namespace {

// Decides what put_error_message sends as an event. None sends nothing and only traces, Own sends
// the row's own number and text, and As36 sends the general number 36 text while the trace keeps
// the row's own.
enum class Kind { None = 0, Own = 1, As36 = 2 };

// number follows the prefix from prefix_of, so code 33 gives "E05" and "21", that is E0521. param
// is true where the text ends inside an open parenthesis that the parameter has to fill.
struct MessageRow {
  int code;
  const char* number;
  const char* text;
  bool param;
  Kind kind;
};

constexpr const char* kInternalText = ":Internal contradiction was detected.<<(";

// Looked up by code, first match wins, so the order matters only for duplicate codes. A new row
// with an open "<<(" needs param set to true and its code added to closes_with_angles, or its
// event text stays unclosed.
constexpr MessageRow kMessages[] = {
    {33, "21", ":The file opening error was detected.<<(File name:", true, Kind::Own},
    {35, "23", ":The file read error was detected.<<(File name:", true, Kind::Own},
    {36, "24", ":The file write error was detected.<<(File name:", true, Kind::Own},
    {37, "25", ":There is no data that coressponds to the condition.", false, Kind::As36},
    {38, "26", ":The command is not found.<<(", true, Kind::As36},
    {39, "27", ":It failed in the execution of the command.<<(", true, Kind::As36},
    {40, "28", ":The parameter outside correspondence I/F was detected.<<(", true, Kind::As36},
    {41, "29", ":The file is broken.<<(File name:", true, Kind::Own},
    {51, "33", ":It failed in the area securing.<<>>", false, Kind::Own},
    {52, "34", ":The file undefinition of the key word of the log list error was detected.", false,
     Kind::As36},
    {54, "36", kInternalText, true, Kind::Own},
    {65, "41", ":The specification of a start origin is not \"launch.\".", false, Kind::As36},
    {66, "42", ":The date is not a form of yyyy-mm-ddThh:mm:ss+hh:mm.", false, Kind::As36},
    {67, "43", ":The date will be set in the future.", false, Kind::As36},
    {68, "44", ":The specified end date is the past from the beginning date.", false, Kind::As36},
    {69, "45", ":The specified device is off the subject a device.", false, Kind::As36},
    {70, "46", ":The specified mounting position is improper.", false, Kind::As36},
    {71, "47", ":The mistake is found in the argument.<<(", true, Kind::As36},
    {81, "51", ":Analysis processing has already been started.<<>>", false, Kind::None},
    {82, "52", ":File pointer error.", false, Kind::As36},
    {83, "53",
     ":Since the updating maximum was reached. renewal of an analysis file is interrupted.<<>>",
     false, Kind::Own},
    {84, "54", ":Outside device detection for an omen.", false, Kind::As36},
    {85, "55",
     ":The statistics information file interrupted the device addition by the registration maximum.<<>>",
     false, Kind::Own},
    {98, "62", ":QLX_config path is not found.", false, Kind::As36},
    {99, "63", ":QLX_data path is not found.", false, Kind::As36},
    {100, "64", ":QLX_log path is not found.", false, Kind::As36},
    {116, "74", ":The processing of the object data is off the subject.<<>>", false, Kind::None},
    {0, "00", ":(", true, Kind::None},
};
// Used for a code that is not in the table. put_error_message recognises it by its address, so it
// has to stay a separate object outside kMessages.
constexpr MessageRow kEndRow{0x9999, "36", kInternalText, true, Kind::Own};

// True for the parameter rows whose text opened "<<(" and so needs ">>" after the closing
// parenthesis. Code 0 also takes a parameter but opens only "(", so it is left out.
bool closes_with_angles(int code) {
  switch (code) {
    case 33:
    case 35:
    case 36:
    case 38:
    case 39:
    case 40:
    case 41:
    case 54:
    case 71:
      return true;
    default:
      return false;
  }
}

// The letter gives the severity of the whole message: code 83 becomes W0553, code 116 becomes
// I0474, and others, unknown codes included, start with E05.
const char* prefix_of(int code) {
  if (code >= 81 && code <= 85) return "W05";
  if (code == 116) return "I04";
  return "E05";
}

}  // namespace

ProcessRunner::ProcessRunner(RunnerPolicy policy) : policy_(std::move(policy)) {}

// Without a trace_line callback this does nothing. Trailing line feeds are cut and one is added,
// so callers may pass text with or without one and still get a single line end.
void ProcessRunner::outtrace(const std::string& text) {
  if (!policy_.trace_line) return;
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (policy_.variant == RunnerPolicy::Variant::Patrol)
    policy_.trace_line("[for parts], " + t + "\n");
  else
    policy_.trace_line("[logscan] " + t + "\n");
}

void ProcessRunner::trace_status(const std::string& text) {
  if (policy_.variant == RunnerPolicy::Variant::Patrol) outtrace(text);
}

int ProcessRunner::send(const std::string& line) {
  if (policy_.send_event) return policy_.send_event(line);
  return event_text(line);
}

// Builds a trace text and an event text side by side. For code 39 with "parts" the trace says
// "E0527:It failed in the execution of the command.<<(parts)>>", while the event, being As36, says
// "E0536:Internal contradiction was detected.<<(parts)>>".
void ProcessRunner::put_error_message(int code, const char* param) {
  const MessageRow* row = &kEndRow;
  for (const auto& r : kMessages) {
    if (r.code == code) {
      row = &r;
      break;
    }
  }
  const std::string prefix = prefix_of(code);
  std::string trace_text = prefix + row->number + row->text;
  std::string event_text = row->kind == Kind::As36 ? prefix + "36" + kInternalText : trace_text;
  bool appended = false;
  // For an unknown code the caller's param is ignored and the code itself is reported: 200 ends in
  // "errcode=200)>>".
  if (row == &kEndRow) {
    std::string tail = set_array(
        256, "%s%s%d", {":An error is in the call of put_error_iomessage.", "errcode=", code});
    trace_text += tail + ")>>";
    event_text += tail + ")>>";
    appended = true;
  } else if (row->param && param) {
    std::string tail = std::string(param) + ")";
    if (closes_with_angles(code)) tail += ">>";
    trace_text += tail;
    event_text += tail;
    appended = true;
  }
  // The number 36 text ends in an open "<<(", so an As36 row that got no parameter is closed with
  // a placeholder: code 37 is sent as "E0536:Internal contradiction was detected.<<(---)>>".
  if (row->kind == Kind::As36 && !appended) event_text += "---)>>";
  if (row->kind != Kind::None) {
    // A failed send is only traced; reporting it through put_error_message again could recurse
    // without end.
    if (send(event_text + "\n") != 0) outtrace(":An error message cannot be outputted");
  }
  outtrace(trace_text);
}

void ProcessRunner::internal_event(const std::string& word) {
  send(format("E0436:Internal contradiction was detected.<<(%s)>>\n", word.c_str()));
}

void ProcessRunner::backoff(const char* name) {
  outtrace(format("RETRY %s()", name));
  random_pause();
}

// Repeats call() while it fails with one of the listed errnos. tries counts calls, so 3 means at
// most three calls with two pauses; with 0 or less the call is not made and the result is -1 with
// EAGAIN. end_line false silences only the trace line for used-up tries; an errno outside the list
// ends the loop at once and is always traced.
template <typename Call>
auto ProcessRunner::retry(const char* name, int tries, std::initializer_list<int> errnos,
                          bool end_line, Call call) -> decltype(call()) {
  for (;;) {
    if (tries <= 0) {
      if (end_line) outtrace(format("ERROR  END %s()", name));
      errno = EAGAIN;
      return decltype(call())(-1);
    }
    auto r = call();
    if (r >= 0) return r;
    // Saved at once because tracing may change errno; it is put back before each return so that
    // the caller sees the error of the call itself.
    int e = errno;
    bool again = false;
    for (int x : errnos) again |= (x == e);
    if (!again) {
      outtrace(format("ERROR  END %s()", name));
      errno = e;
      return r;
    }
    if (--tries <= 0) {
      if (end_line) outtrace(format("ERROR  END %s()", name));
      errno = e;
      return r;
    }
    backoff(name);
  }
}

// Writes the whole buffer, going on after short writes, and returns len or -1. Each piece gets the
// full number of tries again. After -1 part of the data may already have been written.
ssize_t ProcessRunner::rwrite(int fd, const void* buf, size_t len, int tries) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = retry("rwrite", tries, {EINTR, EAGAIN}, true,
                      [&] { return ::write(fd, p + done, len - done); });
    if (n < 0) return -1;
    if (n == 0) {  // no progress: a device that accepts nothing is a failure
      outtrace("ERROR  END rwrite()");
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

// Makes one successful read only, so it may return fewer bytes than len, and 0 at end of file;
// callers that need the full length must loop.
ssize_t ProcessRunner::rread(int fd, void* buf, size_t len, int tries) {
  return retry("rread", tries, {EINTR, EAGAIN}, true, [&] { return ::read(fd, buf, len); });
}

// Creates a new file only: with O_EXCL an existing path, even a symbolic link, fails with EEXIST,
// which is not in the retry list and so returns at once. An old file has to be removed first.
int ProcessRunner::recreat(const std::string& path, mode_t mode, int tries) {
  return retry("recreat", tries, {EINTR, EAGAIN}, false, [&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
}

int ProcessRunner::ropen(const std::string& path, int flags, mode_t mode, int tries) {
  return retry("ropen", tries, {EINTR, EAGAIN}, true,
               [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

int ProcessRunner::refstat(int fd, struct stat* st, int tries) {
  return retry("refstat", tries, {EINTR}, true, [&] { return ::fstat(fd, st); });
}

int ProcessRunner::restat(const std::string& path, struct stat* st, int tries) {
  return retry("restat", tries, {EINTR}, true, [&] { return ::stat(path.c_str(), st); });
}

// Turns MAP_FAILED into a null pointer, so callers test for null and must not compare with
// MAP_FAILED.
void* ProcessRunner::rmmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset,
                           int tries) {
  void* m = MAP_FAILED;
  int r = retry("rmmap", tries, {EAGAIN}, true, [&] {
    m = ::mmap(addr, len, prot, flags, fd, offset);
    return m == MAP_FAILED ? -1 : 0;
  });
  return r < 0 ? nullptr : m;
}

int ProcessRunner::rmunmap(void* addr, size_t len, int tries) {
  return retry("rmunmap", tries, {EAGAIN}, true, [&] { return ::munmap(addr, len); });
}

// An allocation retried on EAGAIN; a null result without an errno counts as ENOMEM.
template <typename Alloc>
void* ProcessRunner::retry_alloc(const char* name, int tries, Alloc alloc) {
  void* q = nullptr;
  int r = retry(name, tries, {EAGAIN}, true, [&] {
    // Cleared so that an old EAGAIN cannot make a failed allocation look worth repeating; ENOMEM
    // is not in the list and ends the retry at once.
    errno = 0;
    q = alloc();
    if (q == nullptr && errno == 0) errno = ENOMEM;
    return q == nullptr ? -1 : 0;
  });
  return r < 0 ? nullptr : q;
}

// Trying again with the same p works because a failed realloc leaves the old block untouched.
// After a null result for a nonzero size the caller still owns p and must free it.
void* ProcessRunner::rrealloc(void* p, size_t size, int tries) {
  return retry_alloc("rrealloc", tries, [&] { return std::realloc(p, size); });
}

void* ProcessRunner::recalloc(size_t n, size_t size, int tries) {
  return retry_alloc("recalloc", tries, [&] { return std::calloc(n, size); });
}

int ProcessRunner::rsignal(int sig, void (*handler)(int), int tries) {
  return retry("rsignal", tries, {EINTR}, true,
               [&] { return ::signal(sig, handler) == SIG_ERR ? -1 : 0; });
}

// Has its own loop because it retries after any errno, where retry() needs a list. The child gets
// 0, the parent the process id, and -1 comes back after the last try.
pid_t ProcessRunner::rfork(int tries) {
  if (tries <= 0) return 0;
  for (;;) {
    pid_t p = ::fork();
    if (p >= 0) return p;
    if (--tries <= 0) {
      outtrace("ERROR  END rfork()");
      return -1;
    }
    backoff("rfork");
  }
}

int ProcessRunner::rexecv(const std::string& path, const std::vector<std::string>& argv,
                          int tries) {
  if (tries <= 0) return 0;
  // The pointers refer to the strings in argv, which therefore must stay unchanged until execv,
  // and the list has to end in a null pointer. On success execv does not return, so a result here
  // means failure.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return retry("rexecv", tries, {EINTR}, true, [&] { return ::execv(path.c_str(), args.data()); });
}

pid_t ProcessRunner::rwait(int* status, int tries) {
  pid_t r = 0;
  while (tries-- > 0) {
    r = ::wait(status);
    // The loop condition has already counted this try, so tries <= 0 marks the last one and no
    // pause follows it.
    if (r >= 0 || errno != EINTR || tries <= 0) return r;
    backoff("rwait");
  }
  return r;
}

// ---------------------------------------------------------------------------------------

int ProcessRunner::execute(const std::string& path, const std::vector<std::string>& argv,
                           unsigned seconds) {
  // Returns -1 when the signal handler could not be set or no child could be made, 255 when a
  // needed kill failed, 128 plus the signal number when a signal ended the child, and otherwise
  // the child's exit code.
  const bool patrol = policy_.variant == RunnerPolicy::Variant::Patrol;
  // Reset first, so that the two flags describe this run even when it returns early.
  last_timed_out_ = false;
  last_terminated_ = false;

  SpawnOptions o;
  o.seconds = seconds;
  o.fork_tries = policy_.tries;
  o.exec_tries = policy_.tries;
  o.kill_grace = policy_.kill_grace;
  o.on_retry = [this](const std::string& line) { outtrace(line); };
  // Also called for a program that could not be executed, with the made-up status 255.
  // trace_status writes only for the Patrol variant, so the Logscan trace has none of these lines.
  o.on_wait = [this](int st) {
    if (WIFEXITED(st))
      trace_status(format("(%s) parts-> exit_code=%d\n", "execute", WEXITSTATUS(st)));
    else if (WIFSIGNALED(st))
      trace_status(format("(%s) parts-> killed by signal=%d\n", "execute", WTERMSIG(st)));
    else if (WIFSTOPPED(st))
      trace_status(format("(%s) parts-> stopped by signal=%d\n", "execute", WSTOPSIG(st)));
    else if (WIFCONTINUED(st))
      trace_status(format("(%s) parts-> continued\n", "execute"));
  };
  SpawnResult r = spawn_and_wait(path, argv, o);

  switch (r.failure) {
    case SpawnResult::Failure::Signal:
      if (patrol) {
        outtrace(format("Registration of SIGTERM went wrong.(errno=%d)\n", r.error));
        put_error_message(54, "signal()");
      } else {
        outtrace("rsignal: error1");
        internal_event("rsignal error");
      }
      return -1;
    case SpawnResult::Failure::Fork:
      if (patrol) {
        put_error_message(54, "fork()");
        outtrace("ERROR END execute()");
      } else {
        internal_event("rfork error");
      }
      return -1;
    case SpawnResult::Failure::Wait:
      // Unlike the two cases above this goes on: a child did run and only its status is lost, so
      // the return value comes from the neutral status.
      trace_status(format("(%s) waitpid -> %s.\n", "execute", "Wait_failed"));
      break;
    case SpawnResult::Failure::None:
      break;
  }

  // There is no return here; after the report the made-up status goes through the common end of
  // the method like a real one.
  if (r.exec_failed) {
    // What the child could not do itself: it ended at once with 255.
    if (patrol) {
      put_error_message(39, path.c_str());
      outtrace(format("MSG [%s L%d]> child process recieve value:(%d) from rexecv", "execute()",
                      461, -1));
      outtrace("ERROR END execute()");
    } else {
      internal_event("rexecv error");
    }
  }

  if (r.timed_out || r.terminated) {
    // A child that catches SIGTERM and exits normally returns its own code, possibly 0, so callers
    // must read these flags to learn that the run was cut short.
    last_timed_out_ = r.timed_out;
    last_terminated_ = r.terminated;
    if (!patrol) outtrace("term_process:");
    // interproc: the child has had its SIGTERM and was collected.
    outtrace("IN interproc()");
    if (r.kill_failed) {
      if (patrol) {
        put_error_message(54, "kill()");
        outtrace("ERROR END interproc()");
      } else {
        internal_event("kill error");
      }
    } else if (!patrol && r.terminated) {
      outtrace("interproc: sig error");
      internal_event("sig error");
    }
    outtrace("INIT execute()");
    if (r.timed_out)
      outtrace(
          format("execute() time limit of %u seconds reached; the child got SIGTERM", seconds));
    if (r.kill_failed) return 255;
    // The child's own end tells: its exit code, or a failure when a signal ended it.
    if (WIFSIGNALED(r.status)) return signal_failure(WTERMSIG(r.status));
    return r.exit_code();
  }

  if (r.failure == SpawnResult::Failure::None && WIFSIGNALED(r.status))
    return signal_failure(WTERMSIG(r.status));
  int code = r.exit_code();
  trace_status(format("MSG [%s L%d]> parent process recieve status:(%d) return value:(%d)",
                      "execute()", 447, r.status, code));
  return code;
}

// Follows the shell convention of 128 plus the signal: SIGTERM (15) gives 143 and SIGKILL (9)
// gives 137. A child that itself exits with 143 cannot be told apart by the code alone.
int ProcessRunner::signal_failure(int sig) {
  const int code = 128 + sig;
  trace_status(format("MSG [%s L%d]> parent process recieve signal:(%d) return value:(%d)",
                      "execute()", 447, sig, code));
  if (policy_.variant == RunnerPolicy::Variant::Logscan)
    outtrace(format("execute: the child was ended by signal %d", sig));
  return code;
}

int ProcessRunner::exec_parts_cmd(const std::string& request) {
  const bool patrol = policy_.variant == RunnerPolicy::Variant::Patrol;
  // QLX_bin is read once and kept, so a later change of the environment has no effect on this
  // runner. A missing variable is not remembered, and the next call looks again.
  if (!have_bin_) {
    auto b = sys::env("QLX_bin");
    if (!b) {
      if (patrol) {
        std::string text = format("MSG [L%d]> %s%s", 580,
                                  ":The environment variable is not defined.", "(ENV_QLXBIN)");
        put_error_message(0, text.c_str());
        outtrace(text);
        outtrace("exec_parts_cmd ERROR end");
      } else {
        internal_event("QLX_bin");
      }
      return 1;
    }
    bin_ = std::move(*b);
    have_bin_ = true;
  }
  const std::string path = bin_ + "/parts";
  trace_status(format("Exec >> %s", path.c_str()));
  int ret = execute(path, {path, "set", request}, policy_.parts_seconds);
  trace_status(format("parts cmd ret:(%d) file:(%s)", ret, request.c_str()));
  if (!patrol && ret != 0) internal_event("execute error");
  return ret;
}

// Judges one parts run: 0 means done, 4 means run it again, 1 means give up. retry_state_
// remembers between calls which exit code started the current series, so the caller must pass
// every result in order with the same runs_left.
int ProcessRunner::check_parts_cmd_value(int exit_code, int& runs_left) {
  // Logscan has no repeats: any exit code but 0 is final, and runs_left is left as it was.
  if (policy_.variant == RunnerPolicy::Variant::Logscan) {
    if (exit_code == 0) {
      retry_state_ = 0;
      return 0;
    }
    outtrace(format("check_parts_cmd_value: parts exit code %d", exit_code));
    internal_event("check_parts_cmd_value error");
    retry_state_ = 0;
    return 1;
  }
  if (exit_code == 0) {
    retry_state_ = 0;
    runs_left = 0;
    return 0;
  }
  // The first exit code 2 allows five more runs. If each of them also ends with 2, runs_left goes
  // 4, 3, 2, 1, 0 and the sixth run in all is reported as failed.
  if (exit_code == 2 && retry_state_ == 0) {
    retry_state_ = 2;
    runs_left = 5;
    return 4;
  }
  if (exit_code == 2 && retry_state_ == 2) {
    --runs_left;
    if (runs_left > 0) return 4;
  } else if (exit_code == 4 && (retry_state_ == 0 || retry_state_ == 2)) {
    // Exit code 4 allows a single further run, even in the middle of a series for code 2. After
    // that any result but 0 fails, since no branch accepts state 4.
    retry_state_ = 4;
    runs_left = 1;
    return 4;
  }
  put_error_message(39, "parts");
  retry_state_ = 0;
  return 1;
}

int ProcessRunner::delfile(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link with no target still counts as present and
  // is removed. A missing file is success.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  for (int i = 0; i < policy_.delfile_tries; ++i) {
    // ENOENT here means that the file went away in the meantime, which is the wanted result. The
    // tries follow each other without a pause.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  }
  if (policy_.variant == RunnerPolicy::Variant::Patrol) {
    std::string text = set_array(1024, "%s can't delete", {std::string_view(path)});
    put_error_message(54, text.c_str());
  } else {
    outtrace(format("delfile: %s can't delete", path.c_str()));
    internal_event("delfile error");
  }
  return 1;
}

}  // namespace qlx
