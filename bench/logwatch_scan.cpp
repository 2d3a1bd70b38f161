// One scan of a whole file by qlxd's system-log watcher, in a process of its own: the
// watcher is started on a path where nothing is yet, the file is then linked there, so that
// the watcher sees a new file and reads it from its start, and the watcher looks once.
//   logwatch_scan KEYWORD-FILE LOG
// Exits 0 when the watcher found a keyword (asked for an analysis), 1 when it found none,
// 2 when it could not be set up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sys.h"
#include "scheduler/keywords.h"
#include "scheduler/logwatch.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: logwatch_scan KEYWORD-FILE LOG\n");
    return 2;
  }
  auto text = qlx::sys::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "logwatch_scan: %s: %s\n", argv[1], text.error().message().c_str());
    return 2;
  }
  const std::vector<std::string> words = qlxd::parse_keywords(*text);
  char dir[] = "/tmp/logwatch_scan.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("logwatch_scan: mkdtemp");
    return 2;
  }
  const std::string link = std::string(dir) + "/messages";
  qlxd::LogWatcher w(link, &words);
  w.start();
  int rc = 2;
  if (::symlink(argv[2], link.c_str()) != 0) {
    std::perror("logwatch_scan: symlink");
  } else {
    rc = w.poll() ? 0 : 1;
    ::unlink(link.c_str());
  }
  ::rmdir(dir);
  return rc;
}
