/*
 * Reads a text file and hands out just the lines that carry data. After a successful open(), each
 * read_line call loops over fgets until a line passes the comment and empty-line filters, the file
 * ends (null) or an error is thrown. The destructor closes whatever is still open.
 */
#include "common/classes/utility_classes/analyzer_line_reader.h"

#include <cstring>

#include "common/classes/utility_classes/globals.h"
#include "common/classes/utility_classes/string_util.h"

namespace qlx::classlib {

analyzer_line_reader::~analyzer_line_reader() { close(); }

int analyzer_line_reader::open(const std::string& path) {
  if (fp_ != nullptr) {
    QLX_TRC_ERROR(0, "analyzer_line_reader: Alreader opend.");
    return -1;
  }
  if (!path.empty()) fp_ = std::fopen(path.c_str(), "rbe");
  if (fp_ == nullptr) {
    QLX_TRC_ERROR(0, tracef("analyzer_line_reader: Input file (%s) Open Error.", path.c_str()));
    return -1;
  }
  return 0;
}

int analyzer_line_reader::close() {
  if (fp_ == nullptr) return 0;
  // The member is cleared first, so the reader counts as closed even if fclose fails.
  std::FILE* fp = fp_;
  fp_ = nullptr;
  return std::fclose(fp);
}

char* analyzer_line_reader::read_line(char* buf, size_t size) {
  for (;;) {
    if (size < 2) {
      QLX_TRC_ERROR(6, tracef("Full of buffer line_out. (max_size=%d, buf=\"%s\")",
                              static_cast<int>(size), ""));
      throw kLineReadError;
    }
    // The zero fill makes the fullness test below work: buf[size - 2] is non-zero after fgets only
    // if the line used up the buffer. With size 4096, 4093 characters and a line feed leave
    // buf[4094] zero, while one more character puts the line feed there and throws.
    std::memset(buf, 0, size);
    if (fp_ == nullptr) {
      QLX_TRC_ERROR(6, "analyzer_line_reader: File not opend.");
      throw kLineReadError;
    }
    if (std::fgets(buf, static_cast<int>(size), fp_) != nullptr) {
      if (std::ferror(fp_) != 0) {
        QLX_TRC_ERROR(6, "It was ferror() 's error.");
        throw kLineReadError;
      }
      if (buf[size - 2] != '\0') {
        QLX_TRC_ERROR(6, tracef("Full of buffer line_out. (max_size=%d, buf=\"%s\")",
                                static_cast<int>(size), buf));
        throw kLineReadError;
      }
      del_tail_chars(buf, buf, "\r\n");
      // Only the first character is compared, so an indented comment is returned as data.
      if (comment_ != '\0' && buf[0] == comment_) continue;
      if (buf[0] == '\0' && !keep_empty_) continue;
      return buf;
    }
    if (std::feof(fp_) != 0) {
      QLX_TRC_INFO(6, "fgets() returned NULL, it was EOF.");
      return nullptr;
    }
    if (std::ferror(fp_) != 0) {
      QLX_TRC_ERROR(6, "fgets() returned NULL, it was ferror() 's error.");
      throw kLineReadError;
    }
    QLX_TRC_ERROR(6, "fgets() returned NULL. (Unknown reason.)");
    throw kLineReadError;
  }
}

char* analyzer_line_reader::read_line() { return read_line(own_buffer(), kLineBufferSize); }

}  // namespace qlx::classlib
