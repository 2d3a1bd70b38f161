// snap's connection to qlxd.
#include "snapshot/snap_client.h"

#include <cerrno>
#include <new>

#include "common/hmi_tokens.h"
#include "common/trace.h"

namespace qlx::snapshot {
namespace {

// With split set, a line longer than max_line arrives in several pieces instead of one, which is
// why read_reply keeps track of where lines start.
hmi::LineReader::Options reader_options(std::chrono::milliseconds limit) {
  hmi::LineReader::Options o;
  o.max_line = hmi::kMaxReplyLine;
  o.split = true;
  o.limit = limit;
  return o;
}

}  // namespace

// fd_ keeps ownership while reader_ works on the same descriptor, so fd_ must be initialised
// first.
SnapClient::SnapClient(sys::UniqueFd fd, std::chrono::milliseconds limit)
    : fd_(std::move(fd)), reader_(fd_.get(), reader_options(limit)) {}

// The line end is added here, so a request must come without one, as command_lines delivers it.
bool SnapClient::send_request(const std::string& request) {
  if (auto st = hmi::send_all(fd_.get(), request + "\r\n"); !st) {
    trprintf("snap:write failed. command=\"%s\" rc=%d errno=%d\n", escape_controls(request).c_str(),
             -1, st.error().code);
    return false;
  }
  return true;
}

// A timeout or a closed connection gives up this request only, while a socket error is fatal and
// makes run_file_command stop.
SnapClient::Read SnapClient::read_piece(std::string& piece, const std::string& request) {
  using R = hmi::LineReader::Result;
  switch (reader_.next(piece)) {
    case R::line:
      return Read::line;
    case R::piece:
      return Read::piece;
    case R::timeout:
      trprintf("snap:interruptted while socket reading.\n");
      trprintf("snap:read_line fails, size=%d(command=%s)\n", -1, escape_controls(request).c_str());
      return Read::failed;
    case R::end:
      trprintf("snap:read_line fails, size=%d(command=%s)\n", 0, escape_controls(request).c_str());
      return Read::failed;
    case R::error:
      break;
  }
  trprintf("snap:socket read error errno=%d\n", reader_.error_code());
  return Read::fatal;
}

SnapClient::Read SnapClient::read_reply(const std::string& request, const Take& take) {
  std::string piece;
  bool line_start = true, terminating = false;
  size_t total = 0;
  for (;;) {
    const Read r = read_piece(piece, request);
    if (r == Read::failed || r == Read::fatal) return r;
    // Only the start of a line can mark the ending. If a long line comes as piece, piece, line,
    // the first piece decides, and the later ones cannot be mistaken for a terminating line.
    if (line_start) terminating = hmi::is_terminating(piece);
    line_start = r == Read::line;
    // The extra 1 makes empty lines count too, so even a stream of them reaches the bound below.
    total += piece.size() + 1;
    if (total > 2 * limit_) {
      trprintf(
          "snap:Error:the reply of \"%s\" has no end after %zu bytes. the connection is given up.\n",
          escape_controls(request).c_str(), total);
      return Read::endless;
    }
    take(piece, line_start);
    if (line_start && terminating) return Read::line;
  }
}

// Replies carry no request name here, so order alone matches them. If A times out, stale_ becomes
// 1; B then skips A's reply before taking its own. If that skip times out as well, stale_ becomes
// 2, as both replies are outstanding.
SnapClient::Read SnapClient::read_own_reply(const std::string& request, const Take& take) {
  auto skip = [](const std::string&, bool) {};
  Read r = Read::line;
  while (stale_ > 0 && r == Read::line) {
    r = read_reply(request, skip);
    if (r == Read::line) --stale_;
  }
  if (r == Read::line) r = read_reply(request, take);
  if (r == Read::failed) ++stale_;  // this reply, or its rest, may still come
  return r;
}

bool SnapClient::reserve_buffer(const std::string& request) {
  if (buffer_.capacity() >= kReplyBuffer) return true;
  try {
    buffer_.reserve(kReplyBuffer);
    return true;
  } catch (const std::bad_alloc&) {
    trprintf("snap:Error:no memory for \"%s\", %u bytes required.\n",
             escape_controls(request).c_str(), static_cast<unsigned>(kReplyBuffer));
    return false;
  }
}

SnapClient::Outcome SnapClient::send_command_and_write_file(const std::string& request, int out_fd,
                                                            const std::string& out_path) {
  // Done before sending, so a lack of memory leaves no unanswered request on the connection.
  if (!reserve_buffer(request)) return Outcome::failed;
  buffer_.clear();
  if (!send_request(request)) return Outcome::failed;

  bool write_failed = false;
  bool cut = false;
  size_t kept = 0;  // bytes of the reply written out or collected
  auto write_out = [&] {
    if (!write_failed && !buffer_.empty()) {
      if (auto st = sys::write_all(out_fd, buffer_); !st) {
        trprintf("snap:write %s failed, errno=%d\n", out_path.c_str(), st.error().code);
        write_failed = true;  // the reply is still read to its end, to stay in step
      }
    }
    buffer_.clear();
  };
  auto take = [&](const std::string& piece, bool line_end) {
    const size_t n = piece.size() + (line_end ? 1 : 0);
    // With a limit of 100 and 90 bytes kept, a piece of 20 sets cut. Later pieces are dropped even
    // if they would fit, so the file holds an unbroken beginning of the reply.
    if (!cut && kept + n > limit_) {
      cut = true;
      trprintf("snap:Warning:the reply of \"%s\" is cut at %zu bytes (file %s)\n",
               escape_controls(request).c_str(), kept, out_path.c_str());
    }
    if (cut) return;  // read to its end and dropped, to stay in step
    if (buffer_.size() + n > kReplyBuffer) write_out();
    buffer_ += piece;
    if (line_end) buffer_ += '\n';
    kept += n;
  };
  const Read r = read_own_reply(request, take);
  if (r == Read::fatal || r == Read::endless) return Outcome::fatal;
  // Only the buffer is dropped; parts that write_out has already stored stay in the file.
  if (r != Read::line) return Outcome::failed;  // what was collected is dropped
  write_out();
  return write_failed || cut ? Outcome::failed : Outcome::done;
}

// Reads the reply just to stay in step, and folds failed, fatal and endless into -1.
int SnapClient::send_command(const std::string& request) {
  if (!send_request(request)) return -1;
  return read_own_reply(request, [](const std::string&, bool) {}) == Read::line ? 0 : -1;
}

}  // namespace qlx::snapshot
