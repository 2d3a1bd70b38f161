// Test process control: start records, the start of a test on a pipe or into a file, its
// stop by SIGINT and its collection.
#include "patrol/testproc.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "patrol/patrol.h"
#include "patrol/signals.h"

namespace qlx::patrol {

namespace {

void trace_syscall(Patrol& p, const char* fn, const char* call, int err) {
  p.trace("[%s] System Call Error (%s), errno:%d\n", fn, call, err);
  p.trace("[%s] cause     : %s\n", fn, std::strerror(err));
  p.trace("[%s] Error End\n", fn);
}

// Traces the vector as the child would before executing it.
void trace_exec(Patrol& p, const char* fn, const StartRecord& rec) {
  for (size_t i = 0; i < rec.argv.size(); ++i)
    p.trace("[%s] [%s:%d] %s\n", fn, "execv(argv)", static_cast<int>(i), rec.argv[i].c_str());
  p.trace("[%s] [%s:%d] %s\n", fn, "execv(path)", 1, rec.path.c_str());
}

// Starts the child of `spec`; on an exec failure traces it as the child would.
int start_child(Patrol& p, const char* child_fn, const proc::Spec& spec, TestProcess& out) {
  // A SIGINT between the start and the registration would miss this test: it waits until the
  // test is registered (the child itself starts with an empty mask).
  sig::Hold hold;
  auto child = proc::spawn(spec);
  if (!child) {
    const auto& e = child.error();
    p.trace("[%s] System Call Error (%s) , errno:%d\n", child_fn,
            e.step.rfind("exec", 0) == 0 ? "execv" : e.step.c_str(), e.code);
    p.trace("[%s] cause     : %s\n", child_fn, std::strerror(e.code));
    return -1;
  }
  out.child = std::move(*child);
  out.started_at = std::chrono::steady_clock::now();
  if (!sig::register_test(out.kind, out.child.pid())) {
    // A test that SIGINT could not cancel is not run at all.
    p.trace("[%s] System Call Error (%s) , errno:%d\n", child_fn, "register", ENOMEM);
    p.trace("[%s] cause     : %s\n", child_fn, "the test cannot be registered for cancelling");
    out.child.stop(std::chrono::seconds(1));
    out.child = proc::Child{};
    return -1;
  }
  return 0;
}

}  // namespace

std::string test_kind_name(int kind) {
  switch (kind) {
    case kKindCpu:
      return "CPU";
    case kKindMem:
      return "Memory";
    case kKindHdd:
      return "HDD";
    default:
      return "";
  }
}

std::string test_program_of(int kind) {
  switch (kind) {
    case kKindCpu:
      return "cpuprobe";
    case kKindMem:
      return "memprobe";
    case kKindHdd:
      return "diskprobe";
    default:
      return "";
  }
}

std::vector<std::string> split_test_args(std::string_view args) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (words.size() < kArgSlots - 1 && pos < args.size()) {
    size_t end = args.find(' ', pos);
    if (end == std::string_view::npos) end = args.size();
    if (end == pos) break;  // an empty slot ends the vector
    words.emplace_back(args.substr(pos, std::min(end - pos, kArgMax)));
    if (end >= args.size()) break;
    pos = end + 1;
  }
  return words;
}

int test_exec_init(Patrol& p, int kind, std::string_view args, StartRecord& rec) {
  const char* fn = "test_exec_init";
  rec = StartRecord{};
  auto bin = sys::env("QLX_bin");
  if (!bin) {
    p.trace("[%s] Environment Variable %s Not Found.\n", fn, "QLX_bin");
    return -1;
  }
  std::string prog = test_program_of(kind);
  if (prog.empty()) return -1;
  rec.name = test_kind_name(kind);
  rec.path = (*bin + "/" + prog).substr(0, kArgMax);
  rec.argv.push_back(rec.path);
  for (auto& w : split_test_args(args)) rec.argv.push_back(std::move(w));
  std::string a(args);
  p.trace("[%s] [exec] %s %s.\n", fn, rec.path.c_str(), a.c_str());
  return 0;
}

int test_exec(Patrol& p, int kind, int /*word*/, int /*limit*/, std::string_view args,
              TestProcess& out) {
  const char* fn = "test_exec";
  p.trace("[%s] Start.\n", fn);
  out = TestProcess{};
  out.kind = kind;
  StartRecord rec;
  if (test_exec_init(p, kind, args, rec) != 0) {
    p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1112", {fn});
    return -1;
  }
  auto pipe = sys::make_pipe();
  if (!pipe) {
    trace_syscall(p, fn, "pipe", pipe.error().code);
    return -1;
  }
  auto& [rd, wr] = *pipe;
  // Buffered log lines are written out before the test starts.
  p.flush_all_logs();
  trace_exec(p, "child_proc", rec);
  proc::Spec spec;
  spec.path = rec.path;
  spec.argv = rec.argv;
  spec.in = proc::Stdio::inherit();
  spec.out = proc::Stdio::from(wr.get());
  spec.err = proc::Stdio::from(wr.get());
  if (start_child(p, "child_proc", spec, out) != 0) {
    p.trace("[%s] Error End\n", fn);
    return -1;
  }
  wr.reset();  // only the child writes into the pipe
  out.fd = std::move(rd);
  p.trace("[%s] Patrol Started(%s).\n", fn, rec.name.c_str());
  p.trace("[%s] End.\n", fn);
  return 0;
}

int test_exec2(Patrol& p, int kind, int /*word*/, std::string_view args, const std::string& path,
               TestProcess& out) {
  const char* fn = "test_exec2";
  p.trace("[%s] Start.\n", fn);
  out = TestProcess{};
  out.kind = kind;
  out.path = path;
  StartRecord rec;
  if (test_exec_init(p, kind, args, rec) != 0) {
    p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1112", {"test_exec"});
    return -1;
  }
  // Emptied: an earlier run's output left behind must not be read as this test's.
  auto file = sys::open_fd(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) {
    trace_syscall(p, fn, "open", file.error().code);
    return -1;
  }
  p.flush_all_logs();
  trace_exec(p, "child_proc2", rec);
  proc::Spec spec;
  spec.path = rec.path;
  spec.argv = rec.argv;
  spec.out = proc::Stdio::from(file->get());
  if (start_child(p, "child_proc2", spec, out) != 0) {
    p.trace("[%s] Error End\n", fn);
    return -1;
  }
  out.fd = std::move(*file);
  p.trace("[%s] Padiag Started(%s).\n", fn, rec.name.c_str());
  p.trace("[%s] End.\n", fn);
  return 0;
}

void ptl_test_terminate(Patrol& p, TestProcess& t) {
  const char* fn = "ptl_test_terminate";
  if (!t.child.valid() || t.child.reaped()) return;
  sig::Hold hold;
  if (t.child.try_wait()) {  // already ended: never signal a collected pid
    sig::unregister_test(t.child.pid());
    return;
  }
  if (!t.child.signal(SIGINT)) {
    int e = errno;
    p.trace("[%s] System Call Error %s , errno:%d\n", fn, "kill", e);
    p.trace("[%s] cause     :%s\n", fn, std::strerror(e));
    p.trace("[%s] argument[%d]: %d\n", fn, 1, static_cast<int>(t.child.pid()));
    p.trace("[%s] argument[%d]: %s\n", fn, 2, "SIGINT");
  }
}

std::optional<int> reap_test(TestProcess& t, proc::Clock::time_point deadline,
                             const std::function<void()>& idle) {
  if (!t.child.valid()) return std::nullopt;
  if (t.child.reaped()) return t.child.status();
  for (;;) {
    if (idle) idle();
    auto now = proc::Clock::now();
    auto step = std::min(deadline, now + std::chrono::milliseconds(100));
    {
      sig::Hold hold;
      auto st = t.child.wait_until(step);
      if (st) {
        sig::unregister_test(t.child.pid());
        return st;
      }
    }
    if (proc::Clock::now() >= deadline) return std::nullopt;
  }
}

void finish_test(Patrol& p, TestProcess& t, std::chrono::milliseconds grace) {
  if (!t.child.valid() || t.child.reaped()) return;
  ptl_test_terminate(p, t);
  if (reap_test(t, proc::Clock::now() + grace)) return;
  sig::Hold hold;
  t.child.stop(grace);
  sig::unregister_test(t.child.pid());
}

}  // namespace qlx::patrol
