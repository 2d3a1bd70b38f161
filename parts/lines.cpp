/*
 * Cuts streams and in-memory text into bounded pieces, parses a leading decimal number, and reads
 * files and streams whole. Both readers end a piece at a line feed or at the bound, whichever
 * comes first. The string form of the in-memory reader runs on the view form, so the two share one
 * position.
 */
#include "parts/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qlx::parts {

bool FileLines::next(std::string& line) {
  line.clear();
  if (fp_ == nullptr || max_ == 0) return false;
  int c;
  while (line.size() < max_ && (c = getc_unlocked(fp_)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line.empty();
}

bool TextLines::next(std::string_view& line) {
  // A zero bound must stop here: a zero-length piece would leave pos_ where it is, and a caller's
  // loop would not end.
  if (pos_ >= text_.size() || max_ == 0) return false;
  size_t rest = text_.size() - pos_;
  size_t len = rest < max_ ? rest : max_;
  size_t nl = text_.find('\n', pos_);
  // With a bound of 2, "ab\ncd" gives "ab", then the line feed alone, then "cd".
  if (nl != std::string_view::npos && nl - pos_ < len) len = nl - pos_ + 1;
  line = text_.substr(pos_, len);
  pos_ += len;
  return true;
}

bool TextLines::next(std::string& line) {
  std::string_view v;
  if (!next(v)) {
    line.clear();
    return false;
  }
  line.assign(v);
  return true;
}

long leading_long(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that LONG_MIN fits; saturates like strtol.
  long v = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before the multiplication, so v itself cannot overflow; with a 64-bit long,
    // -922337203685477580 takes a further 8 but not a 9.
    if (v < (LONG_MIN + d) / 10) over = true;
    if (!over) v = v * 10 - d;
  }
  if (over) return neg ? LONG_MIN : LONG_MAX;
  if (neg) return v;
  return v == LONG_MIN ? LONG_MAX : -v;
}

bool read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the error of the read is kept across it.
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string read_stream(std::FILE* fp) {
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

}  // namespace qlx::parts
