// TreeAssembler (see treeassembler.h).
#include "devconf/treeassembler.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/subprocess.h"
#include "devconf/xml_lines.h"

namespace qlx::devconf {

namespace {

// The longest path written into a device line.
constexpr size_t kPathMax = 511;
// Paths of input and output are compared this far.
constexpr size_t kCompareMax = 512;

// Set by the SIGTERM handler and handed to assemble as a pointer, so that function depends on no
// global and also accepts null for a run that cannot be cancelled.
volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_sigterm(int) { g_cancel = 1; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void strip_newline(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

// ---------------------------------------------------------------- path rule

void PathTracker::pop() {
  // "/a/b" becomes "/a", and "/a" becomes the empty path, which stands for the top level. Popping
  // an empty path changes nothing.
  size_t slash = path_.rfind('/');
  path_.erase(slash == std::string::npos ? 0 : slash);
}

// Makes the device the current one and returns its line with a path attribute. The first quoted
// value after "dev" and "=" is taken as the type, so type has to be the first attribute. If that
// value is missing or empty, no path is added.
std::string PathTracker::device_line(std::string line) {
  const size_t lt = line.find('<');
  const size_t dev = line.find("dev", lt == std::string::npos ? 0 : lt);
  const size_t eq = line.find('=', dev + 3);
  const size_t q1 = eq == std::string::npos ? eq : line.find('"', eq);
  const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
  if (q2 != std::string::npos && q2 > q1 + 1) {
    const std::string type = line.substr(q1 + 1, q2 - q1 - 1);
    // The id is the value of the attribute token ` id="`, never of a text such as "raid".
    std::string id;
    size_t id_end = std::string::npos;
    if (size_t ip = line.find(" id=\""); ip != std::string::npos) {
      size_t v = ip + 5;
      id_end = line.find('"', v);
      if (id_end != std::string::npos) id = line.substr(v, id_end - v);
    }
    std::string existing;
    if (size_t pp = line.find(" path=\""); pp != std::string::npos) {
      size_t v = pp + 7;
      size_t e = line.find('"', v);
      if (e != std::string::npos) existing = line.substr(v, e - v);
    }
    if (!existing.empty()) {
      // A path already in the line is taken over and the line stays as it is, so devices nested
      // below build on the given path and not on a computed one.
      path_ = existing;
    } else {
      std::string path = path_ + "/" + path_component(path_, type, id);
      if (path.size() <= kPathMax) {
        // The attribute goes behind the id's closing quote, or behind the type's when there is no
        // id.
        size_t at = (id_end != std::string::npos ? id_end : q2) + 1;
        static constexpr std::string_view kEmptyPath = " path=\"\"";
        if (line.compare(at, kEmptyPath.size(), kEmptyPath) == 0) line.erase(at, kEmptyPath.size());
        // The blank before the bracket is dropped because the inserted text brings its own in
        // front: a rest of " />" ends up as the path attribute directly followed by "/>".
        if (line.compare(at, 2, " >") == 0 || line.compare(at, 3, " />") == 0) line.erase(at, 1);
        line.insert(at, " path=\"" + path + "\"");
      }
      // A path too long to be written still counts for the structure.
      path_ = std::move(path);
    }
  }
  // A device closed in its own line has no children, so the path returns to the parent at once; no
  // later "</dev>" will do it.
  if (line.find("/>") != std::string::npos) pop();
  return line;
}

// Has to see the lines in file order, since each opening device extends the path and each closing
// one shortens it. Device lines may be indented: the text is compared from the first "<". They
// return early because device_line does its own pop.
std::string PathTracker::on_line(std::string line) {
  const size_t lt = line.find('<');
  std::string_view from(line);
  if (lt != std::string::npos) from.remove_prefix(lt);
  if (starts_with(from, "<dev")) return device_line(std::move(line));
  if (!starts_with(line, "<root") && line.find("</dev>") != std::string::npos) pop();
  return line;
}

// ---------------------------------------------------------------- the copy

int assemble(Utl& utl, FileStream& in, FileStream& out, const HeadValues& head,
             const AssembleSettings& settings, const volatile std::sig_atomic_t* cancel) {
  auto cancelled = [&] { return cancel != nullptr && *cancel != 0; };
  auto write = [&](std::string_view text) { return utl.file_write(text, out) == 0; };
  auto write_failed = [&] {
    utl.dbg(1, "TreeAssembler,write error(%s)\n", out.path().c_str());
    return kTreeWrite;
  };
  std::string line;

  // Head: the declaration, the root line and the version lines.
  switch (utl.file_read(line, in)) {
    case ReadResult::Error:
      utl.dbg(1, "TreeAssembler,read error at the first line\n");
      return kTreeReadHead;
    case ReadResult::End:
      utl.dbg(1, "TreeAssembler,input ends before its first line\n");
      return kTreeEmptyInput;
    case ReadResult::Line:
      break;
  }
  strip_newline(line);
  // The position behind the first line is kept so that the second line can be read again if it
  // turns out not to be the root line.
  off_t second = in.tell();
  if (line.find("<?xml version") == std::string::npos) {
    // No declaration: it is written, and the first line is read again as the next one
    // (an input that begins with a device keeps that device).
    if (!line.empty() && !in.seek(0)) {
      utl.dbg(1, "TreeAssembler,seek error\n");
      return kTreeReadHead;
    }
    // The first line was content, so the reading position for the body moves to the start of the
    // file. An empty first line is simply replaced by the declaration, and second stays behind it.
    if (!line.empty()) second = 0;
    line = kDeclaration;
  }
  if (!write(line)) return write_failed();

  switch (utl.file_read(line, in)) {
    case ReadResult::Error:
      utl.dbg(1, "TreeAssembler,read error at the second line\n");
      return kTreeReadHead;
    case ReadResult::End:
      utl.dbg(1, "TreeAssembler,input ends after its first line\n");
      return kTreeNoInput;
    case ReadResult::Line:
      break;
  }
  if (!write(root_line(head.date.empty() ? "NO DATE" : head.date)) ||
      !write(version_line("QLX", head.qlx_version)) ||
      !write(version_line("devconf", head.devconf_version)))
    return write_failed();
  // An old root line is dropped, as a new one has just been written. Another line belongs to the
  // body, so the stream goes back and the loop below reads it again. For an input that starts with
  // a device, second is 0 and that device is kept.
  if (!starts_with(line, kRootPrefix) && !in.seek(second)) {
    utl.dbg(1, "TreeAssembler,seek error\n");
    return kTreeUsage;
  }

  PathTracker tracker;
  bool root_closed = false;
  bool fixed_written = false;
  bool skipping_fixed = false;
  int counted = 0;
  int rc = kTreeOk;
  for (;;) {
    // With pause_lines 20 the pause comes on the 20th pass, before that line is read. Blank and
    // skipped lines count as well, because the count is raised ahead of the tests that leave them
    // out.
    if (++counted >= settings.pause_lines) {
      // The pause; a cancel ends it at once.
      sys::sleep_for(std::chrono::seconds(std::max(settings.pause_seconds, 0)), cancel);
      counted = 0;
    }
    if (cancelled()) break;
    ReadResult r = utl.file_read(line, in);
    if (r == ReadResult::End) break;
    if (r == ReadResult::Error) {
      utl.dbg(1, "TreeAssembler,read error\n");
      rc = kTreeUsage;
      break;
    }
    strip_newline(line);
    if (line.empty()) continue;
    // Fixed devices of the input, already written once: left out with their closing line.
    if (fixed_written && tracker.current().empty() && (line == kQlxDev || line == kUnknownDev)) {
      skipping_fixed = true;
      continue;
    }
    // Just the line directly after a skipped device is looked at. If it is the closing line it
    // goes too; otherwise it is handled as usual. Both are left out before the tracker sees them,
    // so the path stays balanced.
    if (skipping_fixed) {
      skipping_fixed = false;
      if (starts_with(line, kTopClose)) continue;
    }
    if (starts_with(line, kRootEnd)) root_closed = true;
    line = tracker.on_line(std::move(line));
    if (!write(line)) {
      rc = write_failed();
      break;
    }
    // The fixed devices follow the first device that closes at the top level. The tracker has
    // already handled this line, so an empty path here means that no outer device is still open.
    if (!fixed_written && tracker.current().empty() && starts_with(line, kTopClose)) {
      fixed_written = true;
      if (!write(kQlxDev) || !write(kTopClose) || !write(kUnknownDev) || !write(kTopClose)) {
        rc = write_failed();
        break;
      }
    }
  }
  // An input that ends without its root end gets one. After a cancel or an error nothing is added,
  // so the output then stays as far as it was written.
  if (rc == kTreeOk && !cancelled() && !root_closed && !write(kRootEnd)) rc = write_failed();
  // Tested last, so a cancel takes precedence over an error found in the same run.
  if (cancelled()) return kTreeCancelled;
  return rc;
}

// ---------------------------------------------------------------- the devconf tool

std::string devconf_tool_version(Utl& utl, int limit_seconds) {
  // Each way of getting no version, be it an unset directory, a failed start, a timeout, a bad
  // exit or an empty first line, ends at the built-in kDevconfVersion, so the head has a value in
  // any case. Output and running time are both limited, so the tool cannot hold up the program.
  const std::string bin = sys::Dirs::from_env().bin;
  if (!bin.empty()) {
    proc::Spec spec;
    spec.path = bin + "/devconf";
    spec.argv = {spec.path, "version"};
    spec.in = proc::Stdio::null();
    spec.err = proc::Stdio::null();
    spec.group = proc::Group::NewGroup;
    auto r = proc::run_capture(spec, std::chrono::seconds(limit_seconds), 4096);
    if (!r) {
      utl.dbg(1, "TreeAssembler,devconf version: %s\n", r.error().message().c_str());
    } else if (r->timed_out) {
      utl.dbg(1, "TreeAssembler,devconf version timed out\n");
    } else if (auto code = proc::exit_code(r->status); !code || *code != 0) {
      // A tool that failed has given no version, whatever it printed on the way.
      if (code)
        utl.dbg(1, "TreeAssembler,devconf version ended with %d\n", *code);
      else
        utl.dbg(1, "TreeAssembler,devconf version ended by signal %d\n", WTERMSIG(r->status));
    } else {
      std::string first = r->out.substr(0, r->out.find('\n'));
      first = trimmed(first, TrimKind::BlanksOnly);
      if (!first.empty()) return first;
    }
  }
  return kDevconfVersion;
}

// ---------------------------------------------------------------- the program

namespace {

// A path value of the INI: %VAR%/name expanded, "/..." as it is, anything else under "/".
std::optional<std::string> ini_path(Utl& utl, const std::string& value) {
  // "data/x.xml" becomes "/data/x.xml": a relative value is never taken from the working
  // directory. An empty value gives nullopt, which run reports as a missing path.
  if (value.empty()) return std::nullopt;
  if (value[0] == '%') return utl.get_file_path(value);
  if (value[0] == '/') return value;
  return "/" + value;
}

int ini_number(Utl& utl, const char* section, const char* key, int def) {
  // A control character serves as the default text, so a key that is absent can be told from one
  // that is present but empty. Both give def, but just the second is traced. The upper bound of
  // 2^30 keeps the cast to int in range.
  static constexpr const char* kMissing = "\x1f";
  auto v = utl.get_sysfile_info(section, key, kMissing, 32);
  if (!v || *v == kMissing) return def;
  auto n = sys::parse_int(*v, 0, 1 << 30);
  if (!n) {
    utl.dbg(1, "TreeAssembler,[%s] %s is empty or not a number, %d used\n", section, key, def);
    return def;
  }
  return static_cast<int>(*n);
}

int run(int argc, char** argv) {
  Utl utl(UtlOptions::xmltree());
  if (utl.trinit_from_settings() != 0) {
    // The program runs without trace.
  }
  utl.dbg(1, "TreeAssembler start\n");
  if (argc < 2) {
    utl.dbg(1, "TreeAssembler,no argument\n");
    return kTreeUsage;
  }
  std::string input, output;
  if (std::strncmp(argv[1], "-I", 2) == 0) {
    if (argc == 3) {
      std::string ini = argv[2];
      // "conf/a.ini" becomes "/conf/a.ini", while a bare "a.ini" stays relative to the working
      // directory. A file that cannot be read is not fatal: the default settings file stays in
      // use.
      if (!ini.empty() && ini[0] == '%')
        ini = utl.get_file_path(ini).value_or("");
      else if (ini.find('/') != std::string::npos && ini[0] != '/')
        ini = "/" + ini;
      if (!ini.empty() && ::access(ini.c_str(), R_OK) == 0)
        utl.options().sysfile = ini;
      else
        utl.dbg(1, "TreeAssembler,INI %s not accepted, default used\n", argv[2]);
    }
    auto in = utl.get_sysfile_info("XML_Tree_Creator", "path", "", 512);
    auto out = utl.get_sysfile_info("TreeAssembler", "path", "", 512);
    auto in_path = in ? ini_path(utl, *in) : std::nullopt;
    auto out_path = out ? ini_path(utl, *out) : std::nullopt;
    if (!in_path || !out_path) {
      utl.dbg(1, "TreeAssembler,INI lacks the input or output path\n");
      return kTreeNoPaths;
    }
    input = *in_path;
    output = *out_path;
  } else if (argc == 3 && argv[1][0] != '\0' && argv[2][0] != '\0') {
    input = argv[1];
    output = argv[2];
  } else {
    utl.dbg(1, "TreeAssembler,bad arguments\n");
    return kTreeUsage;
  }

  if (::access(input.c_str(), R_OK) != 0) {
    utl.dbg(1, "TreeAssembler,%s not accessible\n", input.c_str());
    return kTreeNoInput;
  }
  // Refused because the output is opened for writing while the input is still to be read. The path
  // texts are compared, up to kCompareMax characters.
  if (input.substr(0, kCompareMax) == output.substr(0, kCompareMax)) {
    utl.dbg(1, "TreeAssembler,input and output are the same (%s)\n", input.c_str());
    return kTreeSamePath;
  }
  // Set before the streams are opened, so that the retry values of the chosen INI are in place for
  // them.
  utl.options().retry_times = ini_number(utl, "file_retry", "times", 10);
  utl.options().retry_interval = ini_number(utl, "file_retry", "interval", 1);
  AssembleSettings settings;
  settings.pause_lines = ini_number(utl, "sleep", "loop", 20);
  settings.pause_seconds = ini_number(utl, "sleep", "time", 0);

  FileStream in;
  if (utl.file_open(in, OpenMode::Read, input, false, NameKind::Path) != OpenResult::Ok &&
      utl.file_open(in, OpenMode::Read, "XML_Tree_Creator", true, NameKind::Logical) !=
          OpenResult::Ok) {
    utl.dbg(1, "TreeAssembler,%s cannot be opened\n", input.c_str());
    return kTreeNoInput;
  }
  // Asks for in.path() and not input, because the stream may have been opened through the logical
  // name. The output is not open yet, so an empty input leaves an existing one untouched.
  if (utl.get_file_size(in.path()) == 0) {
    utl.dbg(1, "TreeAssembler,%s is empty\n", in.path().c_str());
    return kTreeEmptyInput;
  }
  FileStream out;
  if (utl.file_open(out, OpenMode::Write, output, false, NameKind::Path) != OpenResult::Ok &&
      utl.file_open(out, OpenMode::Write, "TreeAssembler", true, NameKind::Logical) !=
          OpenResult::Ok) {
    utl.dbg(1, "TreeAssembler,%s cannot be opened\n", output.c_str());
    return kTreeOutputOpen;
  }

  HeadValues head;
  head.date = get_now_date().value_or("NO DATE");
  head.qlx_version = utl.get_version_data().value_or("");
  head.devconf_version = devconf_tool_version(utl);
  int rc = assemble(utl, in, out, head, settings, &g_cancel);
  utl.file_close(in);
  // The output's last bytes are written at the close: a failure there is a failed write.
  if (utl.file_close(out) != 0 && rc == kTreeOk) {
    utl.dbg(1, "TreeAssembler,write error(%s) at the close\n", output.c_str());
    rc = kTreeWrite;
  }
  // The flag is looked at once more, as a SIGTERM may have come after assemble returned; the
  // result is then a cancel even if the output is complete.
  if (g_cancel) rc = kTreeCancelled;
  utl.dbg(1, "TreeAssembler end (%d)\n", rc);
  return rc;
}

}  // namespace

int treeassembler_main(int argc, char** argv) {
  // The braces clear sa_flags, so SA_RESTART is not set and a blocking call may return early on
  // SIGTERM, which lets the flag be seen.
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (g_cancel) return kTreeCancelled;
  // Running out of memory becomes a return code of its own, and the streams opened in run are
  // destroyed on the way out.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return kTreeNoMemory;
  }
}

}  // namespace qlx::devconf
