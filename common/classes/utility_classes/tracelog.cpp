#include "common/classes/utility_classes/tracelog.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "common/classes/utility_classes/globals.h"
#include "common/classes/utility_classes/qlx_sleep.h"
#include "common/sys.h"

namespace qlx::classlib {

namespace {

constexpr size_t kLineSize = 1024;  // a line holds at most 1023 characters
constexpr size_t kBufferSize = size_t{64} << 10;
// Information lines reach the file at the latest with the first line written this long after
// the last flush.
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr size_t kExceptionTextSize = 1024;

void print_error(int code, const std::string& text) {
  std::printf("Error (%04X) : %s\n", static_cast<unsigned>(code), text.c_str());
  std::fflush(stdout);
}

char type_letter(int type) {
  switch (type) {
    case kMsgInfo:
      return 'I';
    case kMsgError:
      return 'E';
    case kMsgWarning:
      return 'W';
    case kMsgDebug:
      return 'D';
    default:
      return '?';
  }
}

std::string_view base_name(const char* path) {
  std::string_view s(path != nullptr ? path : "");
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

ANALYZER_EXCEPTION make_exception(std::uint32_t code, const std::string& text) {
  return ANALYZER_EXCEPTION{code, text.substr(0, kExceptionTextSize - 1)};
}

}  // namespace

tracelog::~tracelog() {
  if (fp_ != nullptr) close();
}

int tracelog::open(const std::string& path, long size_kb, int max_suffix) {
  if (fp_ != nullptr) close();
  path_ = path;
  limit_ = size_kb > 0 ? static_cast<long long>(size_kb) * 1024 : 0;
  max_suffix_ = max_suffix < 0 ? 0 : max_suffix;
  return reopen();
}

int tracelog::reopen() {
  if (fp_ != nullptr) close();
  if (!path_.empty()) fp_ = std::fopen(path_.c_str(), "ae");
  if (fp_ == nullptr) {
    print_error(kTracelogOwnCode, tracef("Open failed logfile \"%s\".", path_.c_str()));
    return -1;
  }
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  std::setvbuf(fp_, buffer_.get(), _IOFBF, kBufferSize);
  std::fseek(fp_, 0, SEEK_END);
  auto id = sys::file_id(::fileno(fp_));
  size_ = id ? id->size : 0;
  flushed_ = std::chrono::steady_clock::now();
  return 0;
}

int tracelog::close() {
  if (fp_ == nullptr) return 0;
  std::FILE* fp = fp_;
  fp_ = nullptr;
  if (std::fclose(fp) != 0) {
    print_error(kTracelogOwnCode, "fclose() was failed!!");
    return -1;
  }
  return 0;
}

int tracelog::flush() {
  if (fp_ == nullptr) return 0;
  flushed_ = std::chrono::steady_clock::now();
  return std::fflush(fp_) == 0 ? 0 : -1;
}

int tracelog::create_msg(int type, int code, std::string_view text, const char* src_file,
                         long src_line, std::string& out) const {
  if (fp_ == nullptr) return -1;
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm tm {};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const std::string body(text);
  const std::string src(base_name(src_file));
  char line[kLineSize];
  int n = std::snprintf(line, sizeof line, "%s.%03.0f %c %04X : %s  (%s:%ld)\n", stamp,
                        static_cast<double>(tv.tv_usec) * 0.001, type_letter(type),
                        static_cast<unsigned>(code), body.c_str(), src.c_str(), src_line);
  if (n < 0) return -1;
  out.assign(line);
  return static_cast<int>(out.size());
}

int tracelog::write(int type, int code, std::string_view text, const char* src_file,
                    long src_line) {
  if (fp_ == nullptr) {
    if (type == kMsgError) print_error(code, std::string(text));
    return 0;
  }
  std::string line;
  if (create_msg(type, code, text, src_file, src_line, line) < 0) return -1;
  if (limit_ > 0 && size_ + static_cast<long long>(line.size()) > limit_) {
    // A failed close or reopen loses this line; the log stays closed when the reopen failed.
    const bool closed = close() == 0;
    pushback_old(-1);
    const bool reopened = reopen() == 0;
    if (!closed || !reopened) return -1;
  }
  std::fputs(line.c_str(), fp_);
  size_ += static_cast<long long>(line.size());
  if (type == kMsgError || type == kMsgWarning ||
      std::chrono::steady_clock::now() - flushed_ >= kFlushInterval)
    flush();
  return 0;
}

namespace {

ANALYZER_EXCEPTION remove_failed(const std::string& path) {
  return make_exception(kTracelogRemoveFailed,
                        tracef("Tracelog Error. remove( \"%s\" ) is failed.", path.c_str()));
}

// The retries of a failed rename as the program's settings say: RENAME_RETRY_CNT more tries
// when RENAME_RETRY_OPTN is 1, each failed retry taking one step of a throttle of its own
// (loop count 1, value RENAME_RETRY_SLEEP: only the first one pauses).
class RenameRetry {
 public:
  RenameRetry() {
    const base_ini_data& ini = program_ini_data();
    retries_ = ini.is_use_rename_retry() == 0 ? ini.get_value_num("RENAME_RETRY_CNT") : 0;
    pause_value_ = static_cast<int>(ini.get_value_num("RENAME_RETRY_SLEEP"));
  }
  // After a failed rename of `from`: whether to try it again.
  bool again(const std::string& from) {
    if (from != file_) {
      file_ = from;
      tries_ = 0;
      pause_ = QLX_sleep(1, pause_value_, true);
    } else {
      pause_.sleep();  // after a failed retry
    }
    return tries_++ < retries_;
  }

 private:
  long retries_ = 0;
  int pause_value_ = 0;
  std::string file_;  // the file whose rename is being tried
  long tries_ = 0;
  QLX_sleep pause_;
};

}  // namespace

int tracelog::pushback_old(int n) {
  const auto name = sys::dotted_generations(path_);  // name(0): the live file
  if (n + 1 > max_suffix_) {
    // Beyond the highest suffix number: removed.
    const std::string from = name(n + 1);
    if (std::remove(from.c_str()) != 0) throw remove_failed(from);
    return 0;
  }
  // The file of step n and the generations above it move up one (up to the first missing
  // one); the oldest is removed when every generation up to it exists.
  RenameRetry retry;
  std::optional<sys::RotationFailure> failed;
  sys::rotate_generations({.name = [&](int k) { return name(n + 1 + k); },
                           .oldest = max_suffix_ - n,
                           .stop_at_gap = true,
                           .on_failure =
                               [&](const sys::RotationFailure& f) {
                                 if (std::string_view(f.call) == "rename" && retry.again(f.from))
                                   return sys::AfterFailure::Retry;
                                 failed = f;
                                 return sys::AfterFailure::Stop;
                               }});
  if (!failed) return 0;
  if (failed->to.empty()) throw remove_failed(failed->from);
  throw make_exception(kTracelogRenameFailed,
                       tracef("Tracelog Error. rename( from=\"%s\", to=\"%s\" ) is failed.",
                              failed->from.c_str(), failed->to.c_str()));
}

}  // namespace qlx::classlib
