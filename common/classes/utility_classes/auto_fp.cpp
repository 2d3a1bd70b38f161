/*
 * Owns one stdio stream: open and reset both close the stream held before taking the new one.
 */
#include "common/classes/utility_classes/auto_fp.h"

namespace qlx::classlib {

auto_fp::~auto_fp() { close(); }

int auto_fp::open(const std::string& path, const char* mode) {
  close();
  fp_ = std::fopen(path.c_str(), mode);
  return fp_ != nullptr ? 0 : -1;
}

int auto_fp::close() {
  std::FILE* fp = fp_;
  // Cleared before fclose, so a later close() or the destructor finds nothing left to close.
  fp_ = nullptr;
  if (fp == nullptr || fp == stdin || fp == stdout || fp == stderr) return 0;
  return std::fclose(fp);
}

void auto_fp::reset(std::FILE* fp) {
  close();
  fp_ = fp;
}

}  // namespace qlx::classlib
