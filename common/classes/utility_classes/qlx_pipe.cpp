#include "common/classes/utility_classes/qlx_pipe.h"

#include <cstring>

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
  fp_.reset(fp);
  return 0;
}

int QLX_pipe::stop(std::chrono::milliseconds grace) { return finish(grace); }

int QLX_pipe::close() { return finish(std::nullopt); }

int QLX_pipe::finish(std::optional<std::chrono::milliseconds> grace) {
  if (!fp_) return 0;
  fp_.reset();  // the command sees end of file or a broken pipe
  proc::Child child = std::move(child_);
  if (!child.valid()) return -1;
  return grace ? child.stop(*grace) : child.wait();
}

}  // namespace qlx::classlib
