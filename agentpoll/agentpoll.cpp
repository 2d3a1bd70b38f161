// agentpoll: the overall server status from the server agent's status words.
#include "agentpoll/agentpoll.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agentpoll/dynini.h"
#include "common/classes/utility_classes/string_util.h"
#include "common/event.h"
#include "common/ini.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx::agentpoll {

namespace {

// clang-format off
constexpr const char* kE0448 = "E0448:It failed to get overall status from SNMP service. Please confirm that both SNMP Agent and Server Management Software are working properly.\n";
constexpr const char* kE0431 = "E0431:The QTRP command request error was detected.<<%s>>\n";
// clang-format on

constexpr const char* kDebugVars[] = {"QLX_bin",  "QLX_config", "QLX_log",
                                      "QLX_data", "QLX_temp",   "QLX_update"};

void debug_out(const char* fmt, ...) QLX_PRINTF(1, 2);
void debug_out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  // Flushed at once, so debug lines keep their place among those debug_err() writes to stderr.
  std::fflush(stdout);
}

void debug_err(const char* fmt, ...) QLX_PRINTF(1, 2);
void debug_err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace

void es_trprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  // The cut falls on the finished text, after the arguments are filled in, so a long INI value can
  // shorten a record but not push it past kRecordMax.
  if (text.size() > kRecordMax) text.resize(kRecordMax);
  classlib::_trprintf("%s", text.c_str());
}

// Lenient, unlike parse_status_word(): a text without a leading number gives 0, which shares no
// bit with a word, so such a normal value changes nothing in apply_normal_values().
int status_word(const std::string& text) {
  auto n = sys::parse_leading_int(text);
  if (!n) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(n->value));
}

// Strict, because an unreadable status must not pass as 0, which would count as normal.
std::optional<int> parse_status_word(std::string_view text) {
  const size_t b = text.find_first_not_of(sys::kCBlanks);
  if (b == std::string_view::npos) return std::nullopt;
  // The search from the end must succeed here, since a non-blank character was already found; the
  // text is therefore not empty when front() is read.
  text = text.substr(b, text.find_last_not_of(sys::kCBlanks) - b + 1);
  if (text.front() == '+') {  // strtol's plus sign, before digits only
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  // The range covers both the signed and the unsigned spelling of a word: "-1" and "4294967295"
  // give the same 32 bits, while "4294967296" is refused.
  auto n = sys::parse_int(text, INT32_MIN, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(*n));
}

bool ini_name_ok(std::string_view name) {
  // The name is appended to "$QLX_config/", so a slash could lead into another directory and an
  // empty name would leave only the directory.
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// The ran flag is needed as well: status starts at 0, so a command that never started would
// otherwise look like exit 0.
bool PartsEnd::ok() const { return ran && sys::exited_with(status, 0); }

// Works on the running remainder, so order and repeats matter: word 5 with normals 4 and 1 goes 5,
// 1, 0; a second 4 would then find no common bit and be passed over.
int apply_normal_values(int word, const std::vector<std::string>& normals, int which) {
  uint32_t w = static_cast<uint32_t>(word);
  for (const std::string& normal : normals) {
    const uint32_t d = static_cast<uint32_t>(status_word(normal));
    const uint32_t common = w & d;
    if (common != 0) {
      if (which == 1)
        es_trprintf("Normal Match: snmp_get_value1_num=%08x & %08x = %08x\n", w, d, common);
      else
        es_trprintf("Normal Match: snmp_get_value2_num=%08x & %08x = %08x\n", w, d, common);
      // Takes off the whole normal value, not just the common bits: word 6 with normal 2 leaves 4,
      // but word 1 with normal 3 wraps to fffffffe, which is still not 0.
      w -= d;
    } else {
      if (which == 1)
        es_trprintf("Normal Not Match: snmp_get_value1_num=%08x & %08x = %08x\n", w, d, 0u);
      else
        es_trprintf("Normal Not Match: snmp_get_value2_num=%08x & %08x = %08x\n", w, d, 0u);
    }
  }
  return static_cast<int32_t>(w);
}

int Agentpoll::es_trinit() {
  auto log = sys::env("QLX_log");
  if (!log) return -1;
  const std::string file =
      GetPrivateProfileString("TRACE", "FILE_NAME", "agentpoll.log", ini_path_, kValueSize);
  const long max_size = GetPrivateProfileInt("TRACE", "MAX_SIZE", 131072, ini_path_);
  const long max_num = GetPrivateProfileInt("TRACE", "MAX_NUM", 5, ini_path_);
  (void)GetPrivateProfileInt("TRACE", "LEVEL", 1, ini_path_);  // read, not used
  // Checked before the casts to size_t below, where a negative number would turn into a huge size.
  if (file.empty() || max_size <= 0 || max_num <= 0) return -1;
  if (trinit(*log + "/" + file, trace_presets::buffered(static_cast<size_t>(max_size),
                                                        static_cast<size_t>(max_num))) != 0)
    return -1;
  // One empty record proves the file can be written.
  if (trprintf("%s", "") != 0 || trflush() != 0) return -1;
  return 0;
}

int Agentpoll::es_get_dynini(const char* key, std::string& value, size_t size) {
  int code = dynini_get(ini_path_, "AGENTPOLL", key, value, size);
  if (code == kDyniniOk) {
    es_trprintf("OK\n");
    // The value may be an agent's answer: its control characters cannot forge trace lines.
    es_trprintf("%s=%s\n", key, escape_controls(value).c_str());
    if (debug_) debug_out("[DEBUG MODE] %s=%s\n", key, value.c_str());
    return kGetOk;
  }
  es_trprintf("dynini_get(%s) error. (%d)\n", key, code);
  if (debug_) debug_err("[DEBUG MODE] dynini_get(%s) error. (%d)\n", key, code);
  // The SNMP failure is kept apart because run() sends E0448 for it; other failures to resolve a
  // key end the run without an event.
  if (code == kDyniniSnmpError) {
    es_trprintf("SNMP Request Error.\n");
    if (debug_) debug_err("[DEBUG MODE] SNMP Request Error.\n");
    return kGetSnmpFailed;
  }
  return kGetFailed;
}

PartsEnd Agentpoll::parts_setstatus(const std::string& word) {
  const std::string path = sys::env("QLX_bin").value_or("") + "/parts";
  // The command as an operator would type it; it is run without a shell, so no character of
  // the directory or the word can change what runs.
  const std::string cmd = "\"" + path + "\" setstatus " + word;
  es_trprintf("call parts: \"%s\"\n", cmd.c_str());
  if (debug_) debug_out("[DEBUG MODE] cmd: %s\n", cmd.c_str());
  // Empties the open output streams first, so text buffered here comes out ahead of whatever parts
  // prints.
  std::fflush(nullptr);

  PartsEnd end;
  proc::Spec spec;
  spec.path = path;
  spec.argv = {path, "setstatus", word};
  auto child = proc::spawn(spec);
  if (!child) {
    end.error = child.error().message();
    return end;
  }
  end.ran = true;
  // This is the raw wait status, not the exit code: on Linux an exit code of 1 appears as 256, so
  // main2() decodes it before reporting.
  end.status = child->wait();
  return end;
}

int Agentpoll::main2() {
  std::string value1, normal1, value2, normal2;
  for (auto [key, value] : {std::pair<const char*, std::string*>{"SUMMARY_STATUS1", &value1},
                            {"NORMAL_VALUE1", &normal1},
                            {"SUMMARY_STATUS2", &value2},
                            {"NORMAL_VALUE2", &normal2}}) {
    // The first failing key ends the run before parts is called. Its code is returned unchanged as
    // the run's result, so kGetFailed and kGetSnmpFailed must keep the same numbers as
    // kResultIniFailed and kResultReadFailed.
    if (int rc = es_get_dynini(key, *value); rc != kGetOk) return rc;
  }

  const std::string svtype =
      GetPrivateProfileString("AGENTPOLL", "QLX_SVTYPE", "", ini_path_, kValueSize);
  // Has to happen before parts_setstatus() and before run() sends an event, as both depend on the
  // prefix.
  if (!svtype.empty()) ::setenv("QLX_SVTYPE", svtype.c_str(), 1);

  std::vector<std::string> normals1, normals2;
  classlib::string_tokenize(normal1, "\t", normals1);
  classlib::string_tokenize(normal2, "\t", normals2);
  // A status word that is not a number was not read: it never counts as "normal".
  std::optional<int> words[2] = {parse_status_word(value1), parse_status_word(value2)};
  // Both words are checked before either is used, so one unreadable word is enough to leave the
  // recorded status alone.
  for (int i = 0; i < 2; ++i) {
    if (words[i]) continue;
    es_trprintf("SUMMARY_STATUS%d is not a decimal number: \"%s\"\n", i + 1,
                escape_controls(i == 0 ? value1 : value2).c_str());
    return kResultReadFailed;
  }
  int word1 = *words[0];
  int word2 = *words[1];
  es_trprintf("snmp_get_value1_num=%08x, snmp_get_value2_num=%08x\n", static_cast<unsigned>(word1),
              static_cast<unsigned>(word2));
  word1 = apply_normal_values(word1, normals1, 1);
  word2 = apply_normal_values(word2, normals2, 2);
  es_trprintf("snmp_get_value1_num=%d, snmp_get_value2_num=%d\n", word1, word2);

  // Normal needs both remainders to be 0: words 4 and 2 with normals "4" and "2" give "normal",
  // while a word 6 with normal "4" leaves 2 and gives "error".
  const PartsEnd end = parts_setstatus(word1 != 0 || word2 != 0 ? "error" : "normal");
  if (!end.ran) {
    es_trprintf("parts could not be run: %s\n", end.error.c_str());
    if (debug_) debug_out("[DEBUG MODE] parts could not be run: %s\n", end.error.c_str());
    return kResultPartsFailed;
  }
  es_trprintf("parts ret: %d\n", end.status);
  if (debug_) debug_out("[DEBUG MODE] parts ret: %d\n", end.status);
  // Success means the status was recorded, even when the word recorded was "error"; the exit
  // status does not tell the server's state.
  if (end.ok()) return kResultOk;
  // The status was not recorded: parts failed or was ended by a signal.
  if (auto code = proc::exit_code(end.status))
    es_trprintf("parts failed: exit code %d\n", *code);
  else
    es_trprintf("parts failed: killed by signal %d\n", end.status & 0x7f);
  return kResultPartsFailed;
}

int Agentpoll::run() {
  es_trprintf("**************** agentpoll : start ****************\n");
  es_trprintf("INI File: %s\n", ini_path_.c_str());
  const int result = main2();
  if (result == kResultReadFailed) {
    es_trprintf("%s", kE0448);
    event_text(kE0448);
  } else if (result == kResultPartsFailed) {
    // kE0431 holds a %s and must be formatted first; the finished text then goes to both the trace
    // and the event.
    const std::string text = format(kE0431, "QTRP Error");
    es_trprintf("%s", text.c_str());
    event_text(text);
  }
  es_trprintf("**************** agentpoll : end(%d) ****************\n\n", result);
  return result;
}

int agentpoll_main(int argc, char** argv) {
  bool debug = false;
  if (argc == 3 && std::string_view(argv[2]) == "-d") {
    debug = true;
  } else if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  // The INI is a file of $QLX_config (a name that reaches elsewhere could bring commands of
  // its own).
  if (!ini_name_ok(argv[1])) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  // Must come before QLX_config is read below: with -d the INI, the log and parts are all looked
  // up from the current directory, replacing values already set.
  if (debug)
    for (const char* name : kDebugVars) ::setenv(name, ".", 1);

  auto config = sys::env("QLX_config");
  Agentpoll ap(config.value_or("") + "/" + argv[1], debug);
  // Without QLX_config the trace is not even tried, and the message goes to stderr because no
  // trace is open yet.
  if (!config || ap.es_trinit() != 0) {
    std::fprintf(stderr, "[ERR] trace init failed. %s\n", ap.ini_path().c_str());
    return 1;
  }
  return ap.run();
}

}  // namespace qlx::agentpoll
