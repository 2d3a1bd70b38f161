#pragma once
// analyzer_line_reader: the meaningful lines of a text file, one at a time: trailing CR and
// LF removed, lines whose first character is the comment character ("#") and empty lines
// skipped. Read errors (including a line too long for the buffer) write an error line in
// g_log_trc (code 0xF106) and throw kLineReadError (304).
//
// The reading functions are not virtual: a derived reader's read_line hides these.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qlx::classlib {

inline constexpr int kLineReadError = 304;
// Size of the reader's own line buffer: lines of at most 4093 characters before their line
// feed.
inline constexpr size_t kLineBufferSize = 4096;

class analyzer_line_reader {
 public:
  analyzer_line_reader() = default;
  virtual ~analyzer_line_reader();  // close()
  analyzer_line_reader(const analyzer_line_reader&) = delete;
  analyzer_line_reader& operator=(const analyzer_line_reader&) = delete;

  // fopen in mode "rb"; 0, or -1 with an error line (code 0xF100) when the reader is already
  // open (the open file is kept), the path is empty or the file cannot be opened.
  int open(const std::string& path);
  // fclose's result, 0 when nothing was open.
  int close();

  // The next meaningful line in buf (size bytes, at least 2; a line may hold size - 3
  // characters before its line feed), or null at end of file (with the information line
  // "fgets() returned NULL, it was EOF."). Throws kLineReadError on a read error, a line too
  // long or no open file.
  char* read_line(char* buf, size_t size);
  // The same into the reader's own buffer of kLineBufferSize bytes (valid until the next
  // read).
  char* read_line();

  // The comment character; '\0' switches comments off (every non-empty line is data).
  void set_comment_char(char c) { comment_ = c; }
  char comment_char() const { return comment_; }
  // Deliver empty lines too (off by default).
  void set_keep_empty(bool keep) { keep_empty_ = keep; }

  bool is_open() const { return fp_ != nullptr; }

 protected:
  std::FILE* stream() const { return fp_; }
  // The reader's own buffer, for the no-argument reads of derived readers.
  char* own_buffer() { return line_.data(); }

 private:
  std::FILE* fp_ = nullptr;
  char comment_ = '#';
  bool keep_empty_ = false;
  std::vector<char> line_ = std::vector<char>(kLineBufferSize);
};

}  // namespace qlx::classlib
