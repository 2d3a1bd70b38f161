#pragma once
// What the kit's own units share (not for tests): the failure of a set-up step, a pipe that
// wakes a polling thread, temporary directories.
#include <string>

#include "common/sys.h"

namespace kit::detail {

// Throws std::runtime_error("kit: <what>: <strerror(errno)>").
[[noreturn]] void fail(const std::string& what);

// A pipe used to wake a polling thread.
struct Waker {
  qlx::sys::UniqueFd rd, wr;
  Waker();
  void wake() const;
};

// A write to a reader that has gone must give EPIPE, not end the test process.
void ignore_sigpipe();

// A new directory /tmp/<prefix>XXXXXX.
std::string make_temp_dir(const std::string& prefix);
// Removes a tree made by make_temp_dir (kept when QLX_KEEP_TREE is set), also when a test
// took permissions away.
void remove_tree(const std::string& path);

}  // namespace kit::detail
