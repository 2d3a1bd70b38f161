#include "common/classes/utility_classes/qlx_pipe.h"

#include <cstring>

#include "common/sys.h"

namespace qlx::classlib {

QLX_pipe::~QLX_pipe() { close(); }

int QLX_pipe::open(const std::string& command, const char* mode, proc::Group group) {
  close();
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w')) return -1;
  const bool reading = mode[0] == 'r';
  auto pipe = sys::make_pipe();
  if (!pipe) return -1;
  auto& [rd, wr] = *pipe;
  proc::Spec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", command};
  spec.group = group;
  if (reading) {
    spec.out = proc::Stdio::from(wr.get());
  } else {
    spec.in = proc::Stdio::from(rd.get());
  }
  auto child = proc::spawn(spec);
  if (!child) return -1;
  sys::UniqueFd& ours = reading ? rd : wr;
  std::FILE* fp = ::fdopen(ours.get(), reading ? "r" : "w");
  if (fp == nullptr) {
    // Without our end the command sees end of file or a broken pipe and ends.
    ours.reset();
    (reading ? wr : rd).reset();
    child->wait();
    return -1;
  }
  ours.release();
  child_ = std::move(*child);
  fp_ = fp;
  return 0;
}

int QLX_pipe::stop(std::chrono::milliseconds grace) {
  if (fp_ == nullptr) return 0;
  std::fclose(fp_);
  fp_ = nullptr;
  if (!child_.valid()) return -1;
  int status = child_.stop(grace);
  child_ = proc::Child();
  return status;
}

int QLX_pipe::close() {
  if (fp_ == nullptr) return 0;
  std::fclose(fp_);
  fp_ = nullptr;
  if (!child_.valid()) return -1;
  int status = child_.wait();
  child_ = proc::Child();
  return status;
}

}  // namespace qlx::classlib
