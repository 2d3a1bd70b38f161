// PkgLister (see pkglister.h).
#include "devconf/pkglister.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/ini.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "devconf/devconf_utl.h"
#include "devconf/xml_lines.h"

namespace qlx::devconf {

namespace {

// Copies an XML text line by line and, at a line that contains the keyword, runs a shell command
// and writes one device per usable output line. pkglister_main reads the settings, opens both
// streams and hands them to PkgLister::copy, which calls insert for a keyword line. There
// PipeLines supplies the output, clean_package_line filters and escapes it, and package_device
// formats it, in that order, since the formatter does not escape. The SIGTERM handler just sets
// this flag; the loops and waits look at it, so a cancel leaves through the normal returns.
volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_sigterm(int) { g_cancel = 1; }

constexpr const char* kSection = "pkglister";

// The pause step: every sleep_cnt steps a pause of sleep_ms milliseconds.
class Pauser {
 public:
  explicit Pauser(const PkgListerSettings& s) : s_(s) {}
  void step() {
    if (!s_.sleep) return;
    // With sleep_cnt 3 the third step pauses and the count starts again; with 0 or 1 each step
    // pauses.
    if (++count_ >= s_.sleep_cnt) {
      if (s_.sleep_ms > 0) sys::sleep_for(std::chrono::milliseconds(s_.sleep_ms));
      count_ = 0;
    }
  }

 private:
  const PkgListerSettings& s_;
  long count_ = 0;
};

enum class Outcome { Ok, Error, Cancel };

// Lines of the package command's output, read whole. A wait for output looks at the cancel
// flag at least every 100 ms, so a SIGTERM never waits for a slow command.
class PipeLines {
 public:
  enum class Got { Line, End, Cancel, Error };
  explicit PipeLines(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closes the read end (a command still writing gets SIGPIPE).
  void close() { fd_.reset(); }

  // The next line with its line feed (the last one also without).
  Got next(std::string& line) {
    for (;;) {
      // The search resumes behind the bytes already looked at, so a long line arriving in pieces
      // is not scanned again from its start. With "ab\ncd" buffered, the first call returns
      // "ab\n"; the second sets scanned_ to 2, drops the first 3 bytes, and once "e\n" has arrived
      // searches from offset 2 and returns "cde\n".
      size_t nl = buf_.find('\n', pos_ + scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        scanned_ = 0;
        return Got::Line;
      }
      scanned_ = buf_.size() - pos_;
      if (eof_) {
        if (pos_ == buf_.size()) return Got::End;
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        scanned_ = 0;
        return Got::Line;
      }
      if (pos_ > 0) {  // keep only the unfinished line
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      // There is no deadline, as a command may take long to print; the flag ends the wait early.
      // insert prints errno, so a failure's code is stored there before returning.
      auto w = sys::wait_readable(fd_.get(), sys::kNoDeadline, &g_cancel);
      if (!w) {
        errno = w.error().code;
        return Got::Error;
      }
      if (*w == sys::Wait::Stopped) return Got::Cancel;
      char chunk[65536];
      auto n = sys::read_some(fd_.get(), chunk, sizeof chunk);
      if (!n && n.error().code == EAGAIN) continue;  // nothing after all: wait again
      if (!n) {
        errno = n.error().code;
        return Got::Error;
      }
      if (*n == 0)
        eof_ = true;
      else
        buf_.append(chunk, *n);
    }
  }

 private:
  sys::UniqueFd fd_;
  std::string buf_;
  size_t pos_ = 0;      // start of the unread text
  size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
  bool eof_ = false;
};

class PkgLister {
 public:
  PkgLister(Utl& utl, const PkgListerSettings& s, FileStream& out)
      : utl_(utl), s_(s), out_(out), pause_(s) {}

  // Writes the package devices of the command's output. The list is the command's only when
  // the command ended with exit code 0: a command that failed or was killed has listed
  // nothing to rely on, whatever it printed.
  Outcome insert(const std::string& ind) {
    auto pipe = sys::make_pipe();
    if (!pipe) {
      utl_.Tmptrprintf("popen error\n");
      return Outcome::Error;
    }
    auto& [rd, wr] = *pipe;
    proc::Spec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", s_.command};
    spec.out = proc::Stdio::from(wr.get());
    spec.group = proc::Group::NewGroup;
    auto child = proc::spawn(spec);
    // The child has its own copy of the write end. If this one stayed open, the read end would
    // never report the end of the output and the loop below would wait for ever.
    wr.reset();
    if (!child) {
      utl_.Tmptrprintf("popen error\n");
      return Outcome::Error;
    }
    PipeLines cmd(std::move(rd));
    // The command is stopped and collected before the step ends early.
    auto abandon = [&] {
      // Closing comes first: a command blocked on writing to a full pipe is released by it before
      // stop is called.
      cmd.close();
      child->stop(std::chrono::seconds(1));
    };
    std::string line;
    for (;;) {
      // The flag is tested here as well because next hands out lines that are already buffered
      // without waiting, and so without looking at the flag.
      PipeLines::Got got = g_cancel ? PipeLines::Got::Cancel : cmd.next(line);
      if (got == PipeLines::Got::Cancel) {
        abandon();
        utl_.Tmptrprintf("PkgLister_Insert,CancelEnd\n");
        return Outcome::Cancel;
      }
      if (got == PipeLines::Got::Error) {
        // Traced before abandon, whose close and stop may change errno.
        utl_.Tmptrprintf("PkgLister_Insert,read error errno=%d\n", errno);
        abandon();
        return Outcome::Error;
      }
      if (got == PipeLines::Got::End) break;
      std::string clean = clean_package_line(line);
      // A line that becomes a device counts two steps, here and after the write; a line without
      // TAB counts one. copy uses the same counter, so it runs on across both loops.
      pause_.step();
      auto dev = package_device(clean, ind);
      if (!dev) continue;
      if (utl_.file_put(*dev, out_) != 0) {
        abandon();
        return write_error();
      }
      pause_.step();
    }
    cmd.close();
    // The command's end; a cancel while it lingers stops it.
    std::optional<int> end;
    // The output can end before the command does, so its end is awaited in turns of up to one
    // second. If the status arrives together with a cancel, this loop ends normally and copy finds
    // the flag after insert has returned.
    while (!(end = child->wait_for(std::chrono::seconds(1), &g_cancel))) {
      if (g_cancel) {
        abandon();
        utl_.Tmptrprintf("PkgLister_Insert,CancelEnd\n");
        return Outcome::Cancel;
      }
    }
    const int status = *end;
    if (auto code = proc::exit_code(status); !code || *code != 0) {
      if (code)
        utl_.Tmptrprintf("PkgLister_Insert,command ended with exit code %d\n", *code);
      else
        utl_.Tmptrprintf("PkgLister_Insert,command ended by signal %d\n", WTERMSIG(status));
      return Outcome::Error;
    }
    return Outcome::Ok;
  }

  Outcome copy(FileStream& in) {
    std::string line;
    ReadResult r = ReadResult::End;
    // The flag is tested before the read, so after a cancel r may still hold the result of an
    // earlier line; hence the flag is asked before r below the loop.
    while (!g_cancel && (r = utl_.file_read(line, in, ReadLines::All)) == ReadResult::Line) {
      pause_.step();
      if (line.find(s_.keyword) != std::string::npos) {
        std::string ind = keyword_indent(line);
        // Just the opening line is written in place of the keyword line. The closing line has to
        // follow in the input, from where it is copied like other text.
        if (utl_.file_put(ind + "<dev type=\"" + s_.keyword + "\">\n", out_) != 0)
          return write_error();
        Outcome o = insert(ind + "    ");
        if (o != Outcome::Ok) {
          utl_.Tmptrprintf("PkgLister_Insert Error or Cancel\n");
          if (o == Outcome::Error) utl_.Tmptrprintf("PkgLister_Main Error\n");
          return o;
        }
      } else if (utl_.file_put(line, out_) != 0) {
        return write_error();
      }
      pause_.step();
    }
    if (g_cancel) return Outcome::Cancel;
    if (r == ReadResult::Error) {
      utl_.Tmptrprintf("InputFile Read Error is %s\n", s_.input.c_str());
      return Outcome::Error;
    }
    return Outcome::Ok;
  }

 private:
  Outcome write_error() {
    utl_.Tmptrprintf("OutputFile Write Error is %s\n", s_.output.c_str());
    return Outcome::Error;
  }

  Utl& utl_;
  const PkgListerSettings& s_;
  FileStream& out_;
  Pauser pause_;
};

long number(const std::string& v) {
  auto n = sys::parse_int(v, 0, std::numeric_limits<long>::max());
  return n ? static_cast<long>(*n) : 0;
}

int abnormal(Utl& utl) {
  utl.Tmptrprintf("********** PkgLister Abnormal End **********\n");
  return 1;
}

}  // namespace

// Works byte by byte, so a UTF-8 letter outside ASCII vanishes with all its bytes, and a carriage
// return goes too. TAB stays because package_device splits at it.
std::string clean_package_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string kept;
  kept.reserve(line.size());
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u <= 0x7e) || c == '\t') kept += c;
  }
  return escape_text(kept, Escape::Five);
}

// Missing fields stay empty and text behind a fourth TAB is ignored: "foo", TAB, "1.2" gives the
// label "foo 1.2" with an empty vendor and license. The fields are inserted as they are, so a line
// that has not been through clean_package_line could break the XML with a quote or "<".
std::optional<std::string> package_device(std::string_view cleaned, std::string_view ind) {
  if (cleaned.find('\t') == std::string_view::npos) return std::nullopt;
  std::string_view f[4];
  std::string_view rest = cleaned;
  for (int i = 0; i < 4; ++i) {
    size_t tab = rest.find('\t');
    f[i] = rest.substr(0, tab);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  const std::string in(ind), name(f[0]), ver(f[1]), vendor(f[2]), lic(f[3]);
  std::string s;
  s += in + "<dev type=\"" + name + "\" id=\"" + ver + "\" label=\"" + name + " " + ver + "\">\n";
  s += in + "    <attr name=\"rpm_name\" label=\"Name=" + name + "\" priority=\"low\">" + name +
       "</attr>\n";
  s += in + "    <attr name=\"rpm_version\" label=\"Version=" + ver + "\" priority=\"low\">" + ver +
       "</attr>\n";
  s += in + "    <attr name=\"rpm_vendor\" label=\"Vendor=" + vendor + "\" priority=\"low\">" +
       vendor + "</attr>\n";
  s += in + "    <attr name=\"rpm_license\" label=\"License=" + lic + "\" priority=\"low\">" + lic +
       "</attr>\n";
  s += in + "</dev>\n";
  return s;
}

// Four blanks before "<dev" give four blanks; a TAB before the "<" counts as one blank too.
std::string keyword_indent(std::string_view line) {
  size_t lt = line.find('<');
  if (lt == std::string_view::npos) {
    lt = line.find_first_not_of(' ');
    if (lt == std::string_view::npos) lt = 0;
  }
  return std::string(lt, ' ');
}

int pkglister_main(int argc, char** argv) {
  Utl utl;
  utl.Tmptrinit("PkgLister.log");
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;  // no SA_RESTART: a read of the command's output returns
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  utl.Tmptrprintf("********** PkgLister Start!! **********\n");

  if (argc < 3) {
    utl.Tmptrprintf("Parameter Error\n");
    return abnormal(utl);
  }
  if (std::string_view(argv[1]) != "-i") {
    utl.Tmptrprintf("Parameter Error (2Nd)\n");
    return abnormal(utl);
  }
  const std::string ini = argv[2];
  if (::access(ini.c_str(), F_OK) != 0) {
    utl.Tmptrprintf("Parameter Error (3Nd) file not found\n");
    return abnormal(utl);
  }

  PkgListerSettings s;
  auto get = [&](const char* key) {
    std::string v = GetPrivateProfileString(kSection, key, std::nullopt, ini, 512);
    utl.Tmptrprintf("GetIniFile,%s:%s\n", key, v.c_str());
    return v;
  };
  s.sleep = number(get("SLEEP")) != 0;
  s.sleep_cnt = number(get("SLEEP_CNT"));
  s.sleep_ms = number(get("SLEEP_VALUE"));
  s.keyword = get("KEYWORD");
  if (s.keyword.size() > 255) s.keyword.resize(255);
  s.command = get("COMMAND");
  s.input = get("INPUT_FILE");
  s.output = get("OUTPUT_FILE");
  // The four values are checked before giving up, so one run traces each missing key. An empty
  // keyword must not get through: find would match it in each line and the command would run each
  // time.
  bool ok = true;
  for (auto [value, key] : {std::pair{&s.keyword, "KEYWORD"}, std::pair{&s.command, "COMMAND"},
                            std::pair{&s.input, "INPUT_FILE"}, std::pair{&s.output, "OUTPUT_FILE"}})
    if (value->empty()) {
      utl.Tmptrprintf("GetIniFile,%s not setting error!!\n", key);
      ok = false;
    }
  if (!ok) {
    utl.Tmptrprintf("GetIniFile Error\n");
    return abnormal(utl);
  }

  if (::access(s.input.c_str(), F_OK) != 0) {
    utl.Tmptrprintf("Inputfile(%s) not found\n", s.input.c_str());
    utl.Tmptrprintf("PkgLister Error\n");
    return abnormal(utl);
  }
  FileStream in;
  // The input is opened before the output, so an input that cannot be opened leaves an existing
  // output file as it was.
  if (utl.file_open(in, OpenMode::Read, s.input, false, NameKind::Path) != OpenResult::Ok) {
    utl.Tmptrprintf("InputFile Open Error is %s\n", s.input.c_str());
    utl.Tmptrprintf("PkgLister Error\n");
    return abnormal(utl);
  }
  FileStream out;
  if (utl.file_open(out, OpenMode::Write, s.output, false, NameKind::Path) != OpenResult::Ok) {
    utl.Tmptrprintf("OutputFile Open Error is %s\n", s.output.c_str());
    utl.Tmptrprintf("PkgLister Error\n");
    return abnormal(utl);
  }

  PkgLister lister(utl, s, out);
  Outcome o = lister.copy(in);
  utl.file_close(in);
  // The output's last bytes are written at the close.
  bool closed = utl.file_close(out) == 0;
  // A cancel is reported first, then a failed copy; a failed close matters when the copy itself
  // went well.
  if (o == Outcome::Cancel) {
    utl.Tmptrprintf("PkgLister_Main Cancel\n");
    utl.Tmptrprintf("********** PkgLister Cancel End **********\n");
    return 1;
  }
  if (o == Outcome::Error) return abnormal(utl);
  if (!closed) {
    utl.Tmptrprintf("OutputFile Write Error is %s\n", s.output.c_str());
    return abnormal(utl);
  }
  utl.Tmptrprintf("********** PkgLister Normal End **********\n");
  return 0;
}

}  // namespace qlx::devconf
