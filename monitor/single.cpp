// uptimereport and mrxsend: one monitor message each.
#include "monitor/single.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/mrxmsg.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx::mrx {

namespace {

constexpr size_t kFileTextMax = 255;
constexpr size_t kUptimeArgMax = 254;

// The first 255 characters of a file; the errno of a failed open or read.
sys::Result<std::string> read_head(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  auto fd = sys::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  std::string buf(kFileTextMax, '\0');
  auto n = sys::read_full(fd->get(), buf.data(), buf.size());
  if (!n) return n.error();
  // Cut to the bytes really read, so no padding zeros remain; an empty file gives an empty string.
  buf.resize(*n);
  return buf;
}

}  // namespace

// The exit code names the failed stage: 1 for up_time, 2 for up_time_start, 3 for a message that
// was not sent and 4 for a missing data directory.
int run_uptimereport() {
  const sys::Dirs dirs = sys::Dirs::from_env();
  Trace trc;
  if (!dirs.log.empty()) trc.init(dirs.log + "/up_time_tracelog", trace_presets::uptimereport());

  if (dirs.data.empty()) {
    trc.printf("QLX_data does not set.\n");
    return 4;
  }
  auto up = read_head(dirs.data + "/up_time");
  if (!up) {
    if (up.error().code == ENOENT)
      trc.printf("there is no up_time file.\n");
    else
      trc.printf("failed to open up_time. errno=%d\n", up.error().code);
    return 1;
  }
  // Text after the number is accepted, as in "125\n". The upper bound of UINT_MAX keeps the cast
  // below from losing digits.
  auto minutes = sys::parse_leading_int(*up, 0, UINT_MAX, " \t\n\v\f\r");
  if (!minutes) {
    trc.printf("failed to read up_time. no number in it.\n");
    return 1;
  }
  const unsigned total = static_cast<unsigned>(minutes->value);

  auto since = read_head(dirs.data + "/up_time_start");
  if (!since) {
    trc.printf("failed to open up_time_start. errno=%d\n", since.error().code);
    return 2;
  }

  // c_str() ends the text at the first zero byte of the file. The limit applies to the whole
  // argument, labels included, so a long start text is what gets cut.
  std::string arg = format("uptime:\"%u\" since:\"%s\"", total, since->c_str());
  if (arg.size() > kUptimeArgMax) arg.resize(kUptimeArgMax);
  // Cleared so that the trace below does not show an errno left by an earlier call.
  errno = 0;
  const int rc = qlx_mrx_msg("1023:machine running time(model:\"%s\" serial:\"%s\" %s)", arg);
  if (rc == 0) {
    trc.printf("%u\n", total);
    return 0;
  }
  if (rc == -2) {
    trc.printf("MRX cooperation is disabled.(%u)\n", total);
    return 3;
  }
  trc.printf("failed to send message. rc=%d, errno=%d (%u)\n", rc, errno, total);
  return 3;
}

// Only a bare "%s" and "%%" are accepted: "%s:%s 5%%" gives 2, while "%d", "%5s" or a '%' at the
// end gives nullopt.
std::optional<int> count_string_conversions(std::string_view format) {
  int count = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return std::nullopt;
    const char next = format[++i];
    if (next == 's')
      ++count;
    else if (next != '%')
      return std::nullopt;
  }
  return count;
}

int run_mrxsend(const std::vector<std::string>& argv, std::FILE* out) {
  const int argc = static_cast<int>(argv.size());
  if (argc != 2 && argc != 3) {
    std::fprintf(out, "ERROR:number of parameters is invalid. (%d)\n", argc);
    return 1;
  }
  const auto count = count_string_conversions(argv[1]);
  // Three "%s" are needed with a value and two without, so a mismatched format is refused before
  // it reaches qlx_mrx_msg.
  if (!count || *count != (argc == 3 ? 3 : 2)) {
    std::fprintf(out, "ERROR:number of %%s in the first parameter is invalid.\n");
    return 1;
  }
  const int rc = qlx_mrx_msg(argv[1], argc == 3 ? std::string_view(argv[2]) : std::string_view());
  if (rc == -2)
    std::fprintf(out, "WARNING: mrx facility is not enabled.\n");
  else if (rc != 0)
    std::fprintf(out, "ERROR: failed to send MRX messages.\n");
  // Only bad parameters give exit code 1; how the send went is told by the text on `out`.
  return 0;
}

}  // namespace qlx::mrx
