#pragma once
// Line reading with a bounded line length: a line longer than the bound comes in pieces,
// each piece handled like a line of its own. The line feed, when one ends the piece, stays
// part of it (callers chomp).
#include <cstdio>
#include <string>
#include <string_view>

namespace qlx::parts {

// Pieces of at most `max` characters (line feed included) from a stream.
class FileLines {
 public:
  FileLines(std::FILE* fp, size_t max) : fp_(fp), max_(max) {}
  // false at the end of the stream (or on a read error) when nothing was read.
  bool next(std::string& line);
  bool error() const { return fp_ != nullptr && std::ferror(fp_) != 0; }

 private:
  std::FILE* fp_;
  size_t max_;
};

// The same over text held in memory.
class TextLines {
 public:
  TextLines(std::string_view text, size_t max) : text_(text), max_(max) {}
  bool next(std::string& line);
  // The pieces as views into the text (no copy).
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t max_;
};

// Removes one trailing line feed.
inline void chomp_lf(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
}
inline std::string_view chomp_lf(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}
// Removes the last line feed and then the last carriage return.
inline void chomp_crlf(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The text up to its first NUL (what a C string holding it would show).
inline std::string_view c_text(std::string_view s) {
  size_t n = s.find('\0');
  return n == std::string_view::npos ? s : s.substr(0, n);
}

// Leading decimal integer as strtol reads it (blanks, sign, digits); 0 without digits.
long leading_long(std::string_view s);

// Reads a whole regular file (sys::read_file; a FIFO or device is refused, EINVAL); false
// when it cannot be opened or read (errno set).
bool read_whole_file(const std::string& path, std::string& out);
// Reads a whole stream to its end.
std::string read_stream(std::FILE* fp);

}  // namespace qlx::parts
