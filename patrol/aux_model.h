#pragma once
// The model name of the machine for the diagnostics (read from a file that the outside
// program get fills) and the panic request exec_panic, which reaches its driver only through
// a device seam.
#include <chrono>
#include <optional>
#include <string>

namespace qlx::patrol {

class Patrol;

// Where the model name comes from (tests point both at their own tree and stand-in).
struct ModelSource {
  std::string log_dir;  // empty: QLX_log, or "/var/opt/ZNPKqlx/log" when that is unset
  std::string get_program = "/opt/ZNPKqlx/bin/get";
  std::chrono::seconds limit{60};  // time limit of get
};

// The first line (at most 64 characters) of getmodel_for_diag.0; when the file is missing or
// empty it is made first from the output of "get model" (run without a shell, replaced
// whole). nullopt when no model can be had (reported to pat_trc).
std::optional<std::string> Qlx_Get_Command(Patrol& p, const ModelSource& src = {});
// The model (empty when none), traced as T1140.
std::string check_qlxmodel(Patrol& p, const ModelSource& src = {});

// What exec_panic does to the system; the default is the real calls.
class PanicDevice {
 public:
  virtual ~PanicDevice() = default;
  virtual int processor() = 0;  // the processor this process runs on
  virtual void wait_seconds(unsigned seconds) = 0;
  virtual void sync() = 0;
  // -1 with errno on failure, like the system calls.
  virtual int open(const std::string& path) = 0;
  virtual int ioctl(int fd, unsigned long request, char* text) = 0;
  virtual void close(int fd) = 0;
};
PanicDevice& system_panic_device();

// The panic request: DRV_MOD names the driver's device file and REQUEST the ioctl request
// code. Acts only when DRV_MOD is a character device under /dev reached without any symbolic
// link and REQUEST is a whole decimal number: then E3830 (system-log collection and event)
// with the processor and the host name, a wait of 30 seconds, three syncs and the ioctl with
// the text "H[%.32s]P[%s]:Panic on account of (CPU%2d)". Without DRV_MOD (or REQUEST) W2895
// with the variable's name; a value refused W2896 and L1956. 0 when the ioctl was issued,
// else -1.
int exec_panic(Patrol& p, PanicDevice& dev = system_panic_device());

}  // namespace qlx::patrol
