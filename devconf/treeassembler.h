#pragma once
// TreeAssembler: turns the tree creator's device tree into a complete device-configuration
// XML while copying it line by line: the declaration, a fresh root line, the QLX and devconf
// version lines, a path attribute on every device, the fixed QLX and unknown devices after
// the first top-level device, and the closing root line. Only the current path is kept in
// memory, whatever the size of the tree.
#include <csignal>
#include <string>
#include <string_view>

#include "devconf/devconf_utl.h"

namespace qlx::devconf {

// Exit codes of TreeAssembler.
enum TreeExit {
  kTreeOk = 0,
  kTreeUsage = 1,  // also a read error after the root line
  kTreeNoInput = 3,
  kTreeReadHead = 4,
  kTreeCancelled = 12,
  kTreeEmptyInput = 66,
  kTreeNoPaths = 68,
  kTreeSamePath = 69,
  kTreeOutputOpen = 176,
  kTreeWrite = 181,
  kTreeNoMemory = 183,
};

// The path of the innermost open device, and the rule that gives each device line its path.
class PathTracker {
 public:
  // Handles one line (without its line feed) and returns it as it is to be written.
  std::string on_line(std::string line);
  const std::string& current() const { return path_; }

 private:
  std::string device_line(std::string line);
  void pop();
  std::string path_;
};

struct AssembleSettings {
  int pause_lines = 20;   // lines between two pauses
  int pause_seconds = 0;  // length of a pause
};

// What the head of the output carries.
struct HeadValues {
  std::string date;             // root line's date ("NO DATE" when none)
  std::string qlx_version;      // empty: "NO DATA"
  std::string devconf_version;  // empty: "NO DATA"
};

// Copies `in` to `out` as TreeAssembler does; the exit code. A set cancel flag stops the
// copy at the next line (kTreeCancelled).
int assemble(Utl& utl, FileStream& in, FileStream& out, const HeadValues& head,
             const AssembleSettings& settings, const volatile std::sig_atomic_t* cancel);

// The first line of "QLX_bin/devconf version" (outer blanks trimmed), run without a shell
// under a time limit; the built-in version when the tool is missing, hangs or prints nothing.
std::string devconf_tool_version(Utl& utl, int limit_seconds = 10);

// The whole program; argv as main receives it.
int treeassembler_main(int argc, char** argv);

}  // namespace qlx::devconf
