// logview -f<path> [-A<MMDDhhmmss>] [-B<MMDDhhmmss>]: prints the lines of a system-log
// style file whose time stamp lies in the window. Operators reach it through qlxd without a
// login, so the file must be a regular file below /var/log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "modules/frame.h"
#include "modules/logview_window.h"

namespace {

using namespace qlx;

}  // namespace

// Turns the command line into one resolved path and one time window, then copies the lines that
// the window accepts from the file to standard output. Each step depends on the one before:
// arguments, path, open, checks on the open file, reading loop. Exit code 1 means that the request
// or the output failed, while 0 also covers a file without a matching line.
int main(int argc, char** argv) {
  ModuleFrame f(argc, argv);
  if (!f.start()) return 1;
  f.tr("[logview] Start:logview (args:%s)\n", f.command().c_str());

  LogviewArgs a = parse_logview_args(f.arguments());
  if (a.file.empty()) {
    f.tr("[logview] Error:The mistake is found in the argument.\n");
    f.tr("[logview] Error:Log file name was invalid.\n");
    f.internal("log name");
    return 1;
  }
  std::string why;
  std::optional<std::string> real = resolve_log_path(a.file, "/var/log", why);
  if (!real) {
    f.tr("[logview] Error:Log file name was invalid.\n");
    f.tr("[logview] Error:%s (%s)\n", why.c_str(), a.file.c_str());
    f.internal("log name");
    return 1;
  }
  FilePtr fp = f.fopen_ex(real->c_str(), "r");
  if (!fp) return 1;
  // The open descriptor is examined, not the path, so the result describes the very file that is
  // read below even if the name now leads elsewhere.
  struct stat st {};
  if (::fstat(::fileno(fp.get()), &st) != 0) {
    f.tr("[logview] Error:stat() was failure.\n");
    f.internal("File search");
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {  // replaced since it was checked
    f.tr("[logview] Error:Log file name was invalid.\n");
    f.internal("log name");
    return 1;
  }
  if (st.st_size <= 16) {
    f.tr("[logview] Info:There is no data that corresponds to the condition.\n");
    return 0;
  }

  LogWindow win(a);
  if (win.all()) f.tr("[logview] Info:Output data is all of line.\n");

  // getline grows and reuses this one buffer, so the view of a line is valid only until the next
  // call and one free after the loop is enough.
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  long short_lines = 0, no_month_lines = 0;
  while ((n = ::getline(&buf, &cap, fp.get())) > 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    switch (win.judge(line)) {
      case LogWindow::Verdict::Print:
        std::fwrite(line.data(), 1, line.size(), stdout);
        break;
      case LogWindow::Verdict::TooShort:
        // Only the first short line is traced here: five of them give one message now and the
        // total of 5 after the loop.
        if (short_lines++ == 0) f.tr("[logview] Info:Message was too short.\n");
        break;
      case LogWindow::Verdict::NoMonth:
        if (no_month_lines++ == 0) f.tr("[logview] Warning:Word of month was not found.\n");
        break;
      case LogWindow::Verdict::Outside:
        break;
    }
  }
  std::free(buf);
  if (short_lines > 1 || no_month_lines > 1)
    f.tr("[logview] Info:%ld short line(s) and %ld line(s) without a month were skipped.\n",
         short_lines, no_month_lines);
  f.tr("[logview] Info:EOF of logfile was found.\n");
  // Buffered output may fail as late as the flush, for example on a full disk, so the exit code is
  // settled after it.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    f.tr("[logview] Error:the output could not be written.\n");
    return 1;
  }
  return 0;
}
