#pragma once
// snap's connection to qlxd: one operator connection for the whole run, each request sent
// whole and its reply read line by line under a time limit per line.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/hmi_client.h"
#include "common/sys.h"

namespace qlx::snapshot {

// Room for reply lines collected before they are written out.
inline constexpr size_t kReplyBuffer = size_t{8} << 20;
// The most of one reply stored in its file; the rest is read and dropped (the cut is
// traced), up to as much again: a reply longer than that has lost its end, and the
// connection is given up.
inline constexpr size_t kReplyFileMax = size_t{64} << 20;

class SnapClient {
 public:
  // fd: the connected socket; limit: the time limit for each reply line.
  SnapClient(sys::UniqueFd fd, std::chrono::milliseconds limit);

  enum class Outcome {
    done,    // the reply is stored whole, its terminating line included
    failed,  // the request was skipped or its reply cut short (traced); the run goes on
    fatal,   // a socket read error, or a reply without end (traced): snap ends with exit 1
  };

  // Sends the request and writes each reply line, ended by a line feed, to out_fd (a reply
  // line longer than the reader's piece comes out whole). On a failure the lines collected
  // since the buffer was last written out are dropped. out_path names out_fd in traces.
  Outcome send_command_and_write_file(const std::string& request, int out_fd,
                                      const std::string& out_path);
  // Sends the request and reads its reply up to the terminating line without storing it:
  // 0, or -1 when the request cannot be sent or the stream ends (or the limit passes) first.
  int send_command(const std::string& request);

  // Replies still due for requests whose reply was cut short by the time limit.
  int stale_replies() const { return stale_; }

  // The most of one reply stored (kReplyFileMax; smaller in tests).
  void set_reply_limit(size_t bytes) { limit_ = bytes; }

 private:
  enum class Read { line, piece, failed, fatal, endless };
  // One piece of a reply line, with the traces of a failure.
  Read read_piece(std::string& piece, const std::string& request);
  // Reserves the collecting buffer; false (traced) when there is no memory for it.
  bool reserve_buffer(const std::string& request);
  // Sends the request with its CR LF in one piece.
  bool send_request(const std::string& request);
  // Reads one reply up to its terminating line, handing every piece to `take` (with true
  // when the piece ends its line). Read::line when the reply is complete; Read::endless (traced)
  // when more than twice the reply limit came without the terminating line.
  using Take = std::function<void(const std::string& piece, bool line_end)>;
  Read read_reply(const std::string& request, const Take& take);
  // Reads the request's reply after what is left of replies that timed out before, so that
  // a late reply never counts as the answer to the request just sent. On a failure the
  // request's own reply is counted as still due.
  Read read_own_reply(const std::string& request, const Take& take);

  sys::UniqueFd fd_;
  hmi::LineReader reader_;
  int stale_ = 0;
  size_t limit_ = kReplyFileMax;
  std::string buffer_;
};

}  // namespace qlx::snapshot
