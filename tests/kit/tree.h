#pragma once
// Paths of the build and the tests, small file helpers, a process's descriptors, and the
// temporary QLX tree.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "common/sys.h"

namespace kit {

// An environment as name -> value.
using Env = std::map<std::string, std::string>;

// Directory of the built programs (the build tree's bin directory).
std::string bin_dir();
// Path of a built program, e.g. program("qlxd").
std::string program(const std::string& name);
// Source directory of the tests (for fixtures and stand-ins under tests/).
std::string source_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);

// The open descriptors of a process (0: this one), by number.
std::vector<int> descriptors(pid_t pid = 0);
// This process's descriptors from 3 up that name `target` (as /proc/self/fd shows it).
std::vector<int> descriptors_naming(const std::string& target);

// A temporary QLX tree: root/{bin,config,data,log,temp,update} and the FIFO root/qlxpipe.
// Removed again when the object goes away (unless QLX_KEEP_TREE is set).
class QlxTree {
 public:
  QlxTree();
  ~QlxTree();
  QlxTree(const QlxTree&) = delete;
  QlxTree& operator=(const QlxTree&) = delete;

  std::string root, bin, config, data, log, temp, update, pipe;

  // QLX_bin ... QLX_update and QLX_PIPE, plus PATH, HOME and TZ of this process.
  Env env() const;
  // The tree's directories as the system layer takes them (for in-process tests).
  qlx::sys::Dirs dirs() const;
  // Writes `content` to <dir>/<name> (dir is one of the members above).
  std::string put(const std::string& dir, const std::string& name, const std::string& content,
                  mode_t mode = 0644) const;
  // Installs an executable stand-in script `name` into bin.
  std::string install_script(const std::string& name, const std::string& script) const;
  // Copies (symlinks) a built program into bin.
  std::string install_program(const std::string& name) const;
};

}  // namespace kit
