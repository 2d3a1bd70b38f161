/*
 * Splits files and texts into lines of limited length and reads whole files and streams. Both line
 * readers keep the line feed and hand out an overlong line in pieces, so the pieces joined
 * together give the input again.
 */
#include "parts/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/sys.h"

namespace qlx::parts {

bool FileLines::next(std::string& line) {
  line.clear();
  if (fp_ == nullptr || max_ == 0) return false;
  int c;
  // The length is tested before reading, so no character is taken and lost at the limit.
  while (line.size() < max_ && (c = getc_unlocked(fp_)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line.empty();
}

bool TextLines::next(std::string_view& line) {
  if (pos_ >= text_.size() || max_ == 0) return false;
  size_t rest = text_.size() - pos_;
  size_t len = rest < max_ ? rest : max_;
  size_t nl = text_.find('\n', pos_);
  // "ab\ncd" gives a length of 3; with a limit of 2 the line feed becomes the next piece.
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
  auto r = sys::parse_leading_int(s, LONG_MIN, LONG_MAX);
  return r ? static_cast<long>(r->value) : 0;
}

bool read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  auto r = sys::read_file(path);
  if (!r) {
    // Callers report errno.
    errno = r.error().code;
    return false;
  }
  out = std::move(*r);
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
