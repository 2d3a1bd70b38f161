#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/sys.h"
#include "inventory/cancel.h"
#include "inventory/classlib.h"
#include "inventory/inv_log.h"
#include "inventory/prenode_list.h"
#include "inventory/system_info.h"

namespace qlx::inventory {

namespace {

std::string& root_storage() {
  static std::string root;
  return root;
}

// A field read as sscanf "%d" reads it (leading digits count).
bool leading_number(const std::string& field, int& out) {
  return std::sscanf(field.c_str(), "%d", &out) == 1;
}

}  // namespace

void set_sysfs_root(std::string root) { root_storage() = std::move(root); }
const std::string& sysfs_root() { return root_storage(); }

namespace {

// How long a command stopped by a cancel is given before SIGKILL.
constexpr auto kCommandGrace = std::chrono::seconds(2);

// The output of a command in the pieces fgets with a buffer of 1024 bytes gives: up to and
// including a line feed, at most 1023 bytes, the last one without line feed at the end.
class PieceReader {
 public:
  explicit PieceReader(int fd) : fd_(fd) {}
  // The next piece; false at the end of the output (or a read error). Throws CancelRun when
  // SIGTERM came while it waited.
  bool next(std::string& piece) {
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos && nl < kPiece) return take(nl + 1, piece);
      if (pending_.size() >= kPiece) return take(kPiece, piece);
      if (ended_) return !pending_.empty() && take(pending_.size(), piece);
      fill();
    }
  }

 private:
  static constexpr size_t kPiece = 1023;

  bool take(size_t n, std::string& piece) {
    piece.assign(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }
  void fill() {
    // Output, or a cancel (SIGTERM sets the flag): the wait looks at it while it waits.
    auto waited = sys::wait_readable(fd_, sys::kNoDeadline, &g_cancel_requested);
    check_cancel();
    if (!waited) {
      ended_ = true;
      return;
    }
    char buf[4096];
    auto n = sys::read_some(fd_, buf, sizeof buf);
    if (!n && n.error().code == EAGAIN) return;
    if (!n || *n == 0) {
      ended_ = true;
      return;
    }
    pending_.append(buf, *n);
  }

  int fd_;  // the command stream's descriptor (QLX_pipe owns it)
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

int for_each_command_line(const std::string& command, CommandUse use,
                          const std::function<void(const std::string&, int)>& fn) {
  // The command runs in a process group of its own: a cancel ends it and whatever it
  // started, even when SIGTERM came to HostInventory alone.
  QLX_pipe pipe;
  if (pipe.open(command, "r", proc::Group::NewGroup) != 0) {
    if (use == CommandUse::Getter)
      INV_ERROR(0, "Execution of a command[ %s ] went wrong.", command.c_str());
    else
      INV_ERROR(0, "Execution of a Command[ %s ] went wrong.", command.c_str());
    return -1;
  }
  try {
    PieceReader reader(::fileno(pipe.fp()));
    std::string piece;
    for (int n = 0; reader.next(piece); ++n) {
      check_cancel();
      std::string line(piece.c_str());  // up to a NUL byte, as a C string reads
      classlib::del_tail_chars(line, "\r\n");
      INV_INFO(0, "Command[ %s ] Line[%d] : %s", command.c_str(), n, line.c_str());
      fn(line, n);
    }
    check_cancel();
  } catch (...) {
    pipe.stop(kCommandGrace);
    throw;
  }
  const int status = pipe.close();
  // The multipath command's end is traced when it failed (its lines are kept all the same);
  // find ends with 1 when a pattern matches nothing, as on a host without FC adapters.
  if (use == CommandUse::Getter && !sys::exited_with(status, 0)) {
    INV_ERROR(0, "Command[ %s ] ended abnormally. (status=0x%x)", command.c_str(),
              static_cast<unsigned>(status));
  }
  return 0;
}

int get_wwname_info::get_info() {
  INV_INFO(0, "get_wwname_info::get_info() : Start Get WWName Infomation.");
  const std::string& r = sysfs_root();
  get_wwname_lin_info("find " + r + "/sys/class/scsi_host/host*/port_name 2>&1",
                      r + "/sys/class/scsi_host/host%/%", 2, 1, "server");
  get_wwname_lin_info("find " + r + "/proc/scsi/lpfc/* 2>&1", r + "/proc/scsi/lpfc/%", 1, 1, "io");
  get_wwname_lin_info("find " + r + "/proc/scsi/vhba*/* 2>&1", r + "/proc/scsi/vhba%/%", 2, 2,
                      "io");
  get_wwname_remote_lin_info("find " + r + "/sys/class/fc_remote_ports/rport-*:*-*/port_name 2>&1",
                             r + "/sys/class/fc_remote_ports/rport-%:%-%/%", "io");
  get_wwname_remote_lin_info(
      "find " + r + "/sys/class/fc_remote_ports/rport-*:*-*/scsi_target_id 2>&1",
      r + "/sys/class/fc_remote_ports/rport-%:%-%/%", "_target_id");
  INV_INFO(0, "get_wwname_info::get_info() : End Get WWName Infomation.");
  return 0;
}

int get_wwname_info::get_wwname_lin_info(const std::string& command, const std::string& pattern,
                                         int fields, int number_field, const std::string& right) {
  INV_INFO(0, "get_wwname_info::get_wwname_lin_info() : Start Get %s;%s Infomation.", "_WWName_Lin",
           right.c_str());
  std::vector<std::string> parts;
  int rc = for_each_command_line(command, CommandUse::Search, [&](const std::string& line, int) {
    int number = 0;
    if (classlib::ultra_sscanf(line, pattern, parts) != fields ||
        !leading_number(parts[static_cast<size_t>(number_field - 1)], number)) {
      return;
    }
    output_wwname_info(line, "_WWName_Lin", right, std::to_string(number));
  });
  if (rc != 0) return rc;
  INV_INFO(0, "get_wwname_info::get_wwname_lin_info() : End Get %s;%s Infomation.", "_WWName_Lin",
           right.c_str());
  return 0;
}

int get_wwname_info::get_wwname_remote_lin_info(const std::string& command,
                                                const std::string& pattern,
                                                const std::string& right) {
  INV_INFO(
      0, "get_wwname_info::get_wwname_remote_lin_info() : Start Get WWName_Remote_Lin Infomation.");
  std::vector<std::string> parts;
  int rc = for_each_command_line(command, CommandUse::Search, [&](const std::string& line, int) {
    int h = 0, b = 0, r = 0;
    if (classlib::ultra_sscanf(line, pattern, parts) != 4 || !leading_number(parts[0], h) ||
        !leading_number(parts[1], b) || !leading_number(parts[2], r)) {
      return;
    }
    output_wwname_info(line, "_WWName_Remote_Lin", right,
                       std::to_string(h) + "." + std::to_string(b) + "." + std::to_string(r));
  });
  if (rc != 0) return rc;
  INV_INFO(0,
           "get_wwname_info::get_wwname_remote_lin_info() : End Get WWName_Remote_Lin Infomation.");
  return 0;
}

int get_wwname_info::output_wwname_info(const std::string& path, const std::string& left,
                                        const std::string& right, const std::string& prefix) {
  INV_INFO(0, "get_wwname_info::output_wwname_info(Path=%s) : Start Output %s;%s[%s.x] Infomation.",
           path.c_str(), left.c_str(), right.c_str(), prefix.c_str());
  auto_fp fp;
  if (fp.open(path, "r") != 0) {
    INV_ERROR(0, "Open Path[ %s ] went wrong.", path.c_str());
    return -1;
  }
  std::vector<char> buf(1024);
  for (int n = 0; std::fgets(buf.data(), static_cast<int>(buf.size()), fp.fp()); ++n) {
    check_cancel();
    std::string line(buf.data());
    classlib::del_tail_chars(line, "\r\n");
    INV_INFO(0, "Path[%s] Line[%d] : %s", path.c_str(), n, line.c_str());
    std::string index = prefix + "." + std::to_string(n);
    if (index.size() > 63) index.resize(63);
    try {
      g_prenode_list.add(left, right, index, line);
    } catch (int code) {
      // An lpfc adapter and a vhba host of the same number give the same index: the line
      // found first stays, as the archive step keeps its first record.
      if (code != 305) throw;
      INV_ERROR(0, "%s;%s[%s] is already exist.", left.c_str(), right.c_str(), index.c_str());
    }
  }
  INV_INFO(0, "get_wwname_info::output_wwname_info(Path=%s) : End Output %s;%s[%s.x] Infomation.",
           path.c_str(), left.c_str(), right.c_str(), prefix.c_str());
  return 0;
}

}  // namespace qlx::inventory
