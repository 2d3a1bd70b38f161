#pragma once
// auto_fp: owner of one stdio stream, closed on destruction. Standard input, output and
// error may be held and are never closed.
#include <cstdio>
#include <string>

namespace qlx::classlib {

class auto_fp {
 public:
  // Holds fp (may be null, stdin, stdout or stderr).
  explicit auto_fp(std::FILE* fp = nullptr) : fp_(fp) {}
  virtual ~auto_fp();  // close()
  auto_fp(const auto_fp&) = delete;
  auto_fp& operator=(const auto_fp&) = delete;

  // Closes a file still open, then fopen; 0 or -1.
  int open(const std::string& path, const char* mode);
  // fclose unless the stream is null or a standard stream; the stream becomes null. fclose's
  // result, 0 when nothing was closed.
  int close();
  // Closes the current stream (as close()) and holds fp.
  void reset(std::FILE* fp);

  std::FILE* fp() const { return fp_; }

 private:
  std::FILE* fp_ = nullptr;
};

}  // namespace qlx::classlib
