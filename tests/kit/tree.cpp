// Paths and files, a process's descriptors, and the temporary QLX tree.
#include "tests/kit/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/sys.h"
#include "tests/kit/detail.h"

#ifndef QLX_BIN_DIR
// The fallback is relative, so it depends on the working directory of the test.
#define QLX_BIN_DIR "bin"
#endif
#ifndef QLX_TEST_SOURCE_DIR
#define QLX_TEST_SOURCE_DIR "tests"
#endif

namespace kit {

namespace fs = std::filesystem;
using detail::fail;
using detail::make_temp_dir;
using detail::remove_tree;

// ---------------------------------------------------------------------------------------------
// Paths and files

std::string bin_dir() { return QLX_BIN_DIR; }

std::string program(const std::string& name) { return bin_dir() + "/" + name; }

std::string source_dir() { return QLX_TEST_SOURCE_DIR; }

// A file that cannot be opened gives the same empty string as an empty file; exists() tells the
// two apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<int> descriptors(pid_t pid) {
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> fds;
  std::error_code ec;
  // A directory that cannot be opened, such as that of a process that has ended, sets ec and
  // yields an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec))
    fds.push_back(std::stoi(e.path().filename()));
  // Sorted as numbers, so 10 comes after 9, which the directory's names as text would not give.
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<int> descriptors_naming(const std::string& target) {
  std::vector<int> found;
  for (int fd : descriptors()) {
    std::error_code ec;
    auto names = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // The list can hold the descriptor that the directory iteration itself used. It is closed by
    // now, so its link no longer resolves and ec drops it.
    if (fd >= 3 && !ec && names == target) found.push_back(fd);
  }
  return found;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  auto fd = qlx::sys::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) {
    // Puts the code into errno, where a failing system call such as fchmod below leaves its own,
    // before fail() is called.
    errno = fd.error().code;
    fail("open " + path);
  }
  if (auto w = qlx::sys::write_all(fd->get(), content); !w) {
    errno = w.error().code;
    fail("write " + path);
  }
  // open applies the mode only to a new file and takes the umask off it: with umask 077, 0644
  // would become 0600. fchmod sets the exact mode, for a file that already existed too.
  if (::fchmod(fd->get(), mode) != 0) fail("chmod " + path);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink counts as existing even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// QlxTree

QlxTree::QlxTree() {
  root = make_temp_dir("qlxtree.");
  ::chmod(root.c_str(), 0755);
  bin = root + "/bin";
  config = root + "/config";
  data = root + "/data";
  log = root + "/log";
  temp = root + "/temp";
  update = root + "/update";
  pipe = root + "/qlxpipe";
  for (const auto* d : {&bin, &config, &data, &log, &temp, &update})
    if (::mkdir(d->c_str(), 0755) != 0) fail("mkdir " + *d);
  // mkfifo takes the umask off the mode, hence the chmod that follows to let every user write.
  if (::mkfifo(pipe.c_str(), 0666) != 0) fail("mkfifo " + pipe);
  ::chmod(pipe.c_str(), 0666);
}

QlxTree::~QlxTree() { remove_tree(root); }

qlx::sys::Dirs QlxTree::dirs() const {
  qlx::sys::Dirs d;
  d.bin = bin;
  d.config = config;
  d.data = data;
  d.log = log;
  d.temp = temp;
  d.update = update;
  d.pipe = pipe;
  return d;
}

Env QlxTree::env() const {
  // Starts from a fixed set instead of a copy of this process's environment, so other variables of
  // the caller do not reach the programs under test.
  Env e{{"QLX_bin", bin},   {"QLX_config", config}, {"QLX_data", data}, {"QLX_log", log},
        {"QLX_temp", temp}, {"QLX_update", update}, {"QLX_PIPE", pipe}, {"LANG", "C"}};
  // A name that is unset here stays out of the map; only PATH gets a default below.
  for (const char* name : {"PATH", "HOME", "TZ"})
    if (const char* v = std::getenv(name)) e[name] = v;
  if (e.find("PATH") == e.end()) e["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  return e;
}

std::string QlxTree::put(const std::string& dir, const std::string& name,
                         const std::string& content, mode_t mode) const {
  // An empty dir means the root, an absolute one is taken as it is, and a relative one lies below
  // the root: "data" with the name "a/b" gives root/data/a/b.
  std::string base = dir.empty() ? root : (dir[0] == '/' ? dir : root + "/" + dir);
  std::string path = base + "/" + name;
  std::error_code ec;
  // The error code is not looked at, because a directory that could not be made shows up when
  // write_file opens the path.
  fs::create_directories(fs::path(path).parent_path(), ec);
  write_file(path, content, mode);
  return path;
}

std::string QlxTree::install_script(const std::string& name, const std::string& script) const {
  // A script that brings its own "#!" line keeps its interpreter; others run under /bin/sh.
  std::string text = script.rfind("#!", 0) == 0 ? script : "#!/bin/sh\n" + script;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return put(bin, name, text, 0755);
}

std::string QlxTree::install_program(const std::string& name) const {
  std::string path = bin + "/" + name;
  ::unlink(path.c_str());
  if (::symlink(program(name).c_str(), path.c_str()) != 0) fail("symlink " + path);
  return path;
}

}  // namespace kit
