// The model name and the panic request (see aux_model.h).
#include "patrol/aux_model.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/subprocess.h"
#include "common/sys.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

namespace {

// Obtains the machine's model name and carries out a panic request, two separate jobs that both
// report through Patrol. For the model, Qlx_Get_Command reads a stored file, or runs an outside
// program and stores its output there, and first_line cuts the name out of the text;
// check_qlxmodel traces the result. exec_panic checks its two environment variables before it
// announces anything, then waits, syncs and issues the ioctl through the PanicDevice it is given,
// so another implementation can take the place of the real calls.
std::string first_line(const std::string& text, size_t max) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max) line.resize(max);
  return line;
}

}  // namespace

std::optional<std::string> Qlx_Get_Command(Patrol& p, const ModelSource& src) {
  std::string dir = src.log_dir;
  if (dir.empty()) dir = sys::env("QLX_log").value_or("/var/opt/ZNPKqlx/log");
  std::string path = dir + "/getmodel_for_diag.0";
  sys::ReadOptions ro;
  ro.max_size = 1 << 16;
  auto text = sys::read_file(path, ro);
  // An empty file counts as missing, so a run of the program that printed nothing is repeated at
  // the next call.
  if (!text || text->empty()) {
    proc::Spec spec;
    spec.path = src.get_program;
    spec.argv = {src.get_program, "model"};
    spec.in = proc::Stdio::null();
    spec.err = proc::Stdio::null();
    spec.group = proc::Group::NewGroup;
    auto run = proc::run_capture(spec, src.limit, 1 << 16);
    if (!run) {
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"execv", run.error().code});
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1960", {src.get_program + " model"});
      return std::nullopt;
    }
    // Returning here, before the write below, keeps the output of a failed or timed-out run from
    // being stored.
    if (run->timed_out || !sys::exited_with(run->status, 0)) {
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "T1101",
                   {src.get_program + " model", run->timed_out ? "timed out" : "failed"});
      return std::nullopt;
    }
    sys::AtomicWrite how;
    how.durability = sys::Durability::File;
    // A failed write is only reported: the output in hand still gives the model, and the next call
    // tries again.
    if (auto st = sys::write_file_atomic(path, run->out, how); !st) {
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"write", st.error().code});
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
    }
    // The move must follow the write, which still needs run->out.
    text = std::move(run->out);
  }
  std::string model = first_line(*text, 64);
  // A text that begins with a blank line gives no model, even when later lines hold something.
  if (model.empty()) return std::nullopt;
  return model;
}

std::string check_qlxmodel(Patrol& p, const ModelSource& src) {
  std::string model = Qlx_Get_Command(p, src).value_or("");
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "T1140", {model});
  return model;
}

// ------------------------------------------------------------------------- panic

namespace {

class SystemPanicDevice final : public PanicDevice {
 public:
  int processor() override {
    int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : cpu;
  }
  void wait_seconds(unsigned seconds) override { sys::sleep_for(std::chrono::seconds(seconds)); }
  void sync() override { ::sync(); }
  int open(const std::string& path) override {
    auto fd = sys::open_fd(path, O_RDWR | O_NOFOLLOW);
    if (!fd) {
      // exec_panic reads errno after a -1, so the error code is put back there.
      errno = fd.error().code;
      return -1;
    }
    // What was opened must still be the character device that was checked.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
      errno = ENODEV;
      return -1;
    }
    // Ownership passes to the caller, who must hand the descriptor to close().
    return fd->release();
  }
  int ioctl(int fd, unsigned long request, char* text) override {
    return ::ioctl(fd, request, text);
  }
  void close(int fd) override { ::close(fd); }
};

// A character device under /dev whose path holds no symbolic link, "." or "..".
bool is_dev_character_device(const std::string& path) {
  if (!path.starts_with("/dev/")) return false;
  std::vector<char> real(PATH_MAX + 1);
  // A path that differs from its resolved form is refused: "/dev/../etc/x" resolves to "/etc/x".
  if (!::realpath(path.c_str(), real.data()) || path != real.data()) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

PanicDevice& system_panic_device() {
  // Built at the first call and kept until the program ends, so the reference stays valid for
  // callers.
  static SystemPanicDevice dev;
  return dev;
}

int exec_panic(Patrol& p, PanicDevice& dev) {
  auto drv = sys::env("DRV_MOD");
  if (!drv || drv->empty()) {
    p.ptl_printf(kIsNumber | kRouteEvent | kRouteTrc, nullptr, "W2895", {"DRV_MOD"});
    return -1;
  }
  auto req_text = sys::env("REQUEST");
  if (!req_text || req_text->empty()) {
    p.ptl_printf(kIsNumber | kRouteEvent | kRouteTrc, nullptr, "W2895", {"REQUEST"});
    return -1;
  }
  // The checks all come before the E3830 message and the wait, so a refused request leaves nothing
  // behind but its messages.
  if (!is_dev_character_device(*drv)) {
    p.ptl_printf(kIsNumber | kRouteEvent | kRouteTrc, nullptr, "W2896");
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1956", {"DRV_MOD=" + *drv});
    return -1;
  }
  // The upper bound ULONG_MAX means the cast at the ioctl loses no digits.
  auto request = sys::parse_uint(*req_text, ULONG_MAX);
  if (!request) {
    p.ptl_printf(kIsNumber | kRouteEvent | kRouteTrc, nullptr, "W2896");
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1956", {"REQUEST=" + *req_text});
    return -1;
  }
  // Works on a copy, so host_buf keeps its trailing comma: "host1," becomes "host1" here only.
  std::string host = p.host_buf;
  if (!host.empty() && host.back() == ',') host.pop_back();
  int cpu = dev.processor();
  p.ptl_printf(kIsNumber | kRouteSyslog | kRouteEvent, nullptr, "E3830", {cpu, host});
  dev.wait_seconds(30);
  for (int i = 0; i < 3; ++i) dev.sync();
  // With host "host1" and processor 3 the text is "H[host1]P[QLX]:Panic on account of (CPU 3)";
  // %2d pads the single digit with a blank.
  std::string text =
      qlx::format("H[%.32s]P[%s]:Panic on account of (CPU%2d)", host.c_str(), "QLX", cpu);
  // The ioctl takes a writable char pointer, so the text goes into a buffer of its own with its
  // terminator.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  int fd = dev.open(*drv);
  if (fd < 0) {
    // Saved at once, because the reporting calls may change errno.
    int e = errno;
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"open", e});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {*drv, " "});
    return -1;
  }
  int r = dev.ioctl(fd, static_cast<unsigned long>(*request), buf.data());
  // Taken before the close, which could overwrite the ioctl's error.
  int e = errno;
  dev.close(fd);
  if (r < 0) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"ioctl", e});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {*drv, " "});
    return -1;
  }
  return 0;
}

}  // namespace qlx::patrol
