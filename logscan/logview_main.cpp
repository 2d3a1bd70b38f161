// logview -f<path> [-A<MMDDhhmmss>] [-B<MMDDhhmmss>]: prints the lines of a system-log
// style file whose time stamp lies in the window. Operators reach it through qlxd without a
// login, so the file must be /var/log/messages or one of its generations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "logscan/logstamp.h"
#include "logscan/logview_window.h"
#include "modules/frame.h"

namespace {

using namespace qlx;

}  // namespace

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
  // Only the system log: other files there (authentication logs among them) are not for
  // a peer that needs no login.
  if (real && !is_system_log(*real, "/var/log")) {
    why = "only /var/log/messages and its generations can be read";
    real.reset();
  }
  if (!real) {
    f.tr("[logview] Error:Log file name was invalid.\n");
    f.tr("[logview] Error:%s (%s)\n", why.c_str(), a.file.c_str());
    f.internal("log name");
    return 1;
  }
  FilePtr fp = f.fopen_ex(real->c_str(), "r");
  if (!fp) return 1;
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

  // A line is judged by its first piece (a line feed ends a piece, or 8191 characters do);
  // the rest of a longer line follows it to the output piece by piece, never held whole.
  constexpr size_t kPiece = 8191;
  std::string piece;
  long short_lines = 0, no_month_lines = 0, malformed = 0;
  std::FILE* in = fp.get();
  auto next_piece = [&] {
    piece.clear();
    int c;
    while (piece.size() < kPiece && (c = getc_unlocked(in)) != EOF) {
      piece.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !piece.empty();
  };
  while (next_piece()) {
    std::string_view line(piece);
    const LogWindow::Verdict verdict = win.judge(line);
    const bool print = verdict == LogWindow::Verdict::Print;
    switch (verdict) {
      case LogWindow::Verdict::Print:
        std::fwrite(line.data(), 1, line.size(), stdout);
        break;
      case LogWindow::Verdict::TooShort:
        if (short_lines++ == 0) f.tr("[logview] Info:Message was too short.\n");
        break;
      case LogWindow::Verdict::NoMonth:
        if (no_month_lines++ == 0) f.tr("[logview] Warning:Word of month was not found.\n");
        if (logstamp::is_malformed_agent_line(line)) ++malformed;
        break;
      case LogWindow::Verdict::Outside:
        break;
    }
    while (piece.back() != '\n' && next_piece())
      if (print) std::fwrite(piece.data(), 1, piece.size(), stdout);
  }
  if (short_lines > 1 || no_month_lines > 1)
    f.tr("[logview] Info:%ld short line(s) and %ld line(s) without a month were skipped.\n",
         short_lines, no_month_lines);
  if (malformed > 0) {
    // The agent's lines must not vanish from the reply unnoticed: once per run.
    f.tr("[logview] Warning:%ld line(s) of the agent with a time stamp in no known form.\n",
         malformed);
    f.internal("Month Not Found");
  }
  f.tr("[logview] Info:EOF of logfile was found.\n");
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    f.tr("[logview] Error:the output could not be written.\n");
    return 1;
  }
  return 0;
}
