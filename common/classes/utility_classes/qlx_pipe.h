#pragma once
// QLX_pipe: a command line run through the shell ("/bin/sh -c"), with one end of a pipe to
// it as a stdio stream, as popen/pclose give. Running a shell command is the purpose of the
// class: callers pass only command lines built from their own settings, never outside text.
// The child starts with an empty signal mask and default signal dispositions and no other
// descriptor of ours.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "common/subprocess.h"
#include "common/sys.h"

namespace qlx::classlib {

class QLX_pipe {
 public:
  QLX_pipe() = default;
  virtual ~QLX_pipe();  // close()
  QLX_pipe(const QLX_pipe&) = delete;
  QLX_pipe& operator=(const QLX_pipe&) = delete;

  // Closes a stream still open, then starts the command: mode "r" reads its standard output,
  // "w" writes its standard input (its other descriptors are ours). 0, or -1 when the
  // command cannot be started (a command the shell cannot find still starts: the shell's
  // error text arrives on the stream when the command line sends "2>&1"). With
  // proc::Group::NewGroup the command runs in a process group of its own, which stop() ends.
  int open(const std::string& command, const char* mode, proc::Group group = proc::Group::Inherit);
  // Closes the stream and waits for the command; its wait status, 0 when nothing was open,
  // -1 when the wait fails.
  int close();
  // Closes the stream and stops the command: SIGTERM to its process group (to the command
  // alone when it runs in ours), SIGKILL after `grace`; its wait status, 0 when nothing was
  // open.
  int stop(std::chrono::milliseconds grace);

  // The stream (null when no command runs); read it with fgets and feof.
  std::FILE* fp() const { return fp_.get(); }

 private:
  // Closes the stream and ends the command: waits for it, or stops it with `grace`.
  int finish(std::optional<std::chrono::milliseconds> grace);

  sys::UniqueFile fp_;
  proc::Child child_;
};

}  // namespace qlx::classlib
