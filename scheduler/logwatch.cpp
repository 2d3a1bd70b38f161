// The system-log watcher: every syslog_poll_interval seconds it searches what was added to
// /var/log/messages for the hard-error keywords of harderr_words, following the log across
// its rotations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/loggen.h"
#include "common/sys.h"
#include "scheduler/config.h"
#include "scheduler/daemon.h"
#include "scheduler/keywords.h"
#include "scheduler/logwatch.h"

namespace qlxd {

// ---------------------------------------------------------------------------------------------
// Keywords

std::vector<std::string> parse_keywords(std::string_view content) {
  std::vector<std::string> words;
  while (!content.empty() && words.size() < kKeywordMax) {
    size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content = lf == std::string_view::npos ? std::string_view{} : content.substr(lf + 1);
    if (line.size() > kKeywordLineMax) line = line.substr(0, kKeywordLineMax);
    if (line.empty() || line.front() == '#') continue;
    words.emplace_back(line);
  }
  return words;
}

namespace {

// Reads a whole file; false with errno set when it cannot be opened or read.
bool read_whole(const std::string& path, std::string& out) {
  auto r = read_config_file(path);
  if (!r) return false;
  out += *r;
  return true;
}

}  // namespace

const std::vector<std::string>& hard_error_keywords() {
  static std::vector<std::string> words;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string& path = state().words_file;
    std::string content;
    if (!read_whole(path, content)) {
      trprintf("Error:event:open fails(\"%s\") errno=%d\n", path.c_str(), errno);
      return;
    }
    words = parse_keywords(content);
    for (size_t i = 0; i < words.size(); ++i)
      trprintf("Info:event:keyword%d:%s\n", static_cast<int>(i), words[i].c_str());
  });
  return words;
}

// ---------------------------------------------------------------------------------------------
// KeywordScanner

KeywordScanner::KeywordScanner(const std::vector<std::string>* words) { set_words(words); }

void KeywordScanner::set_words(const std::vector<std::string>* words) {
  words_ = words;
  overlap_ = 0;
  if (words_)
    for (const auto& w : *words_) overlap_ = std::max(overlap_, w.size() ? w.size() - 1 : 0);
  tail_.clear();
}

void KeywordScanner::keep_tail(const char* data, size_t n) {
  if (overlap_ == 0) return;
  if (n >= overlap_) {
    tail_.assign(data + n - overlap_, overlap_);
  } else {
    tail_.append(data, n);
    if (tail_.size() > overlap_) tail_.erase(0, tail_.size() - overlap_);
  }
}

const std::string* KeywordScanner::feed(const char* data, size_t n) {
  if (!words_ || words_->empty()) return nullptr;
  const std::string* found = nullptr;
  // Matches that begin in the kept bytes and end in this piece.
  if (!tail_.empty() && n > 0) {
    buf_.assign(tail_);
    buf_.append(data, std::min(n, overlap_));
    const size_t t = tail_.size();
    for (const auto& w : *words_) {
      if (w.empty() || w.size() > buf_.size()) continue;
      size_t from = t >= w.size() ? t - w.size() + 1 : 0;
      if (::memmem(buf_.data() + from, buf_.size() - from, w.data(), w.size())) {
        found = &w;
        break;
      }
    }
  }
  // Matches inside this piece.
  if (!found) {
    for (const auto& w : *words_) {
      if (!w.empty() && ::memmem(data, n, w.data(), w.size())) {
        found = &w;
        break;
      }
    }
  }
  keep_tail(data, n);
  return found;
}

// ---------------------------------------------------------------------------------------------
// LogWatcher

LogWatcher::LogWatcher(std::string path, const std::vector<std::string>* words)
    : path_(std::move(path)), words_(words), scanner_(words) {}

namespace {

// Bytes before the old end that identify the content read so far.
constexpr size_t kTailKept = 64;

// The file opened for reading; an empty owner with errno set when it cannot be opened.
qlx::sys::UniqueFd open_read(const std::string& path) {
  auto fd = qlx::sys::open_fd(path, O_RDONLY);
  if (!fd) {
    errno = fd.error().code;
    return {};
  }
  return std::move(*fd);
}

// Up to n bytes at `from`; fewer at the end of the file, none on a read error (the callers
// compare with the kept tail: what cannot be read does not continue it).
std::string pread_some(int fd, off_t from, size_t n) {
  std::string b(n, '\0');
  auto got = qlx::sys::pread_full(fd, b.data(), n, from);
  b.resize(got ? *got : 0);
  return b;
}

}  // namespace

void LogWatcher::start() {
  qlx::sys::UniqueFd fd = open_read(path_);
  struct stat st;
  if (fd && ::fstat(fd.get(), &st) == 0) {
    size_ = st.st_size;
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    note_tail(fd.get());
  } else {
    size_ = 0;
    ino_ = 0;
    dev_ = 0;
    tail_.clear();
  }
  gone_ = false;
  scanner_.reset();
}

void LogWatcher::note_tail(int fd) {
  const size_t n = static_cast<size_t>(std::min<off_t>(size_, static_cast<off_t>(kTailKept)));
  tail_ = pread_some(fd, size_ - static_cast<off_t>(n), n);
}

bool LogWatcher::continues(int fd, off_t size) const {
  if (size < size_) return false;
  if (tail_.empty()) return true;
  return pread_some(fd, size_ - static_cast<off_t>(tail_.size()), tail_.size()) == tail_;
}

bool LogWatcher::scan(int fd, const std::string& name, off_t from, off_t to) {
  if (!words_ || words_->empty() || from >= to) return false;
  if (buf_.size() != chunk) buf_.assign(chunk ? chunk : 1, 0);
  off_t pos = from;
  while (pos < to) {
    size_t want = static_cast<size_t>(std::min<off_t>(to - pos, static_cast<off_t>(buf_.size())));
    auto got = qlx::sys::pread_full(fd, buf_.data(), want, pos);
    const size_t n = got ? *got : 0;
    if (n > 0) {
      pos += static_cast<off_t>(n);
      if (scanner_.feed(buf_.data(), n)) {
        // One analysis for the range; keep its last bytes for a keyword that goes on later.
        size_t keep = std::min<size_t>(scanner_.overlap(), static_cast<size_t>(to - from));
        if (keep > 0 && pos < to) {
          std::string tail(keep, '\0');
          auto r = qlx::sys::pread_full(fd, tail.data(), keep, to - static_cast<off_t>(keep));
          scanner_.reset();
          if (r && *r > 0) scanner_.keep_tail(tail.data(), *r);
        }
        return true;
      }
    }
    if (n < want) {  // an error, or the end of the file came before `to`
      trprintf("event:Warning:%s read failed, errno=%d, start:%d end:%d actual:%d\n", name.c_str(),
               got ? 0 : got.error().code, static_cast<int>(from), static_cast<int>(to),
               static_cast<int>(pos - from));
      return false;
    }
  }
  return false;
}

void LogWatcher::follow_rotation() {
  namespace lg = qlx::loggen;
  const std::vector<lg::File> gens = lg::generations(path_);
  std::optional<size_t> prev;
  if (ino_ != 0) {
    prev = lg::find_previous(gens, dev_, ino_, [&](const lg::File& g) {
      // Without bytes to compare, only the file itself is known again.
      if (tail_.empty()) return g.ino == ino_ && g.dev == dev_;
      qlx::sys::UniqueFd gfd = open_read(g.path);
      return gfd && continues(gfd.get(), g.size);
    });
  }
  // The rest of the old file, then the generations written since, oldest first. A file that
  // was not there at the last look has no generations that are new to us.
  size_t newer = 0;
  if (prev) {
    newer = *prev;
    const lg::File& g = gens[*prev];
    trprintf("event:%s: the rest after %u is read from %s\n", path_.c_str(),
             static_cast<unsigned>(size_), g.path.c_str());
    qlx::sys::UniqueFd gfd = open_read(g.path);
    if (gfd) {
      scan(gfd.get(), g.path, size_, g.size);
    } else {
      trprintf("event:Error:failed to open \"%s\", errno=%d\n", g.path.c_str(), errno);
    }
  } else if (ino_ != 0) {
    trprintf("event:%s: no generation holds the rest after %u\n", path_.c_str(),
             static_cast<unsigned>(size_));
    newer = gens.empty() ? 0 : 1;  // the newest generation, whole
  }
  for (size_t i = newer; i-- > 0;) {
    const lg::File& g = gens[i];
    qlx::sys::UniqueFd gfd = open_read(g.path);
    if (!gfd) continue;
    scanner_.reset();
    scan(gfd.get(), g.path, 0, g.size);
  }
}

bool LogWatcher::poll() {
  qlx::sys::UniqueFd fd = open_read(path_);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    trprintf("event:Error:failed to stat %s, errno=%d\n", path_.c_str(), errno);
    // Whatever appears under the name later is another file, even if it gets the same
    // file number again.
    gone_ = true;
    return false;
  }
  bool found = false;
  const bool same = !gone_ && st.st_ino == ino_ && st.st_dev == dev_;
  if (same && continues(fd.get(), st.st_size)) {
    if (st.st_size != size_) {
      trprintf("event:%s size changed.(%u -> %u)\n", path_.c_str(), static_cast<unsigned>(size_),
               static_cast<unsigned>(st.st_size));
      found = scan(fd.get(), path_, size_, st.st_size);
    }
  } else {
    if (same) {
      // Copied and truncated in place: the rest is in the copy.
      trprintf("event:%s size changed.(%u -> %u)\n", path_.c_str(), static_cast<unsigned>(size_),
               static_cast<unsigned>(st.st_size));
      trprintf("event:%s seems truncated.\n", path_.c_str());
    } else {
      trprintf("event:%s seems rotated.\n", path_.c_str());
    }
    follow_rotation();
    scanner_.reset();
    scan(fd.get(), path_, 0, st.st_size);
    // The analysis reads across the rotation now, whatever the scans found.
    trprintf("event:%s was rotated; the analysis is asked for.\n", path_.c_str());
    found = true;
  }
  size_ = st.st_size;
  ino_ = st.st_ino;
  dev_ = st.st_dev;
  gone_ = false;
  note_tail(fd.get());
  if (found && on_found) on_found();
  return found;
}

void sleep_to_next_multiple(int period) {
  if (period <= 0) period = 1;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  time_t target = (now.tv_sec / period + 1) * period;
  for (;;) {
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec >= target) {
      // time() may read a coarser clock that lags by a tick: the seconds that the callers
      // compare (the analysis pacing) must show the new multiple too.
      for (int i = 0; i < 100 && ::time(nullptr) < target; ++i) {
        timespec tick{0, 1000000};
        ::nanosleep(&tick, nullptr);
      }
      return;
    }
    // A clock set back by more than a period: aim at the next multiple from here.
    if (target - now.tv_sec > period) target = (now.tv_sec / period + 1) * period;
    long long ns = (static_cast<long long>(target - now.tv_sec) * 1000000000LL) - now.tv_nsec;
    timespec rel{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    ::nanosleep(&rel, nullptr);
  }
}

void event_main_syslog() {
  const auto& words = hard_error_keywords();
  LogWatcher w("/var/log/messages", &words);
  w.on_found = [] { event_hard_error(); };
  w.start();
  for (;;) {
    sleep_to_next_multiple(state().syslog_poll_interval);
    w.poll();
  }
}

}  // namespace qlxd
