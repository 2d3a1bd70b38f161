// The dynamic INI resolver.
#include "agentpoll/dynini.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "agentpoll/snmp_session.h"
#include "common/classes/utility_classes/qlx_pipe.h"
#include "common/classes/utility_classes/string_util.h"
#include "common/ini.h"
#include "common/qlx_format.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx {

namespace {

constexpr const char* kNotFoundDefault = "__ERROR__ERROR__ERROR__";
constexpr size_t kKeyValueSize = 2048;  // a key's raw value
constexpr size_t kMethodSize = 64;      // METHOD, VALUE_TYPE, PLUS_VALUE
constexpr size_t kOidSize = 2048;       // OID
constexpr size_t kHostSize = 256;       // HOST, COMMUNITY
constexpr size_t kCommandSize = 1024;   // a command line after the directories
constexpr size_t kCommonIniPathSize = 256;
constexpr int kSnmpRetries = 3;
constexpr int kSnmpTimeout = 5000;
constexpr const char* kHidden = "********";

void trace(const char* fmt, ...) QLX_PRINTF(1, 2);
void trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  classlib::_trprintf("%s", text.c_str());
}

// At most size-1 characters, as a C buffer of `size` bytes holds them.
void cut_to(std::string& s, size_t size) {
  const size_t max = size > 0 ? size - 1 : 0;
  if (s.size() > max) s.resize(max);
}

// A C text ends at its first NUL.
void cut_at_nul(std::string& s) {
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The decimal reading of a text as atoi gives it, kept within int.
int decimal(const std::string& text) {
  auto n = sys::parse_leading_int(text, std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max());
  return n ? static_cast<int>(n->value) : 0;
}

int clamp_int(long long v) {
  return static_cast<int>(
      std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Reads one key of a section with resolution, one level deeper than `ctx`.
int read_key(const DyniniContext& ctx, int depth, const std::string& section, const char* key,
             std::string& out, size_t size, bool secret = false) {
  DyniniContext sub;
  sub.ini_path = ctx.ini_path;
  sub.depth = depth;
  sub.section = section;
  sub.key = key;
  sub.result = &out;
  sub.size = size;
  sub.secret = secret;
  return dynini_get_inner(sub);
}

const std::array<DyniniFunctionEntry, 2> kFunctions{{
    {"GetCommonIniSnmpQagCommunity", &GetCommonIniSnmpQagCommunity},
    {"GetCommonIniSnmpMmbCommunity", &GetCommonIniSnmpMmbCommunity},
}};

std::optional<std::string> common_ini_value(const char* key, const char* def, size_t size) {
  auto path = get_common_ini_filepath();
  if (!path) return std::nullopt;
  return GetPrivateProfileString("SNMP", key, def, *path, size);
}

}  // namespace

std::span<const DyniniFunctionEntry> dynini_builtin_functions() { return kFunctions; }

int dynini_get(const std::string& ini_path, const std::string& section, const std::string& key,
               std::string& result, size_t size, std::span<const DyniniFunctionEntry> /*table*/) {
  // clang-format off
  trace("<<libdynini>> dynini_get(inifile=\"%s\", section=\"%s\", key=\"%s\", buf=%08X, bufsize=%d)\n",
        ini_path.c_str(), section.c_str(), key.c_str(),
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(&result)), static_cast<int>(size));
  // clang-format on
  result.clear();
  if (::access(ini_path.c_str(), F_OK) != 0) return kDyniniNoIniFile;
  DyniniContext ctx;
  ctx.ini_path = ini_path;
  ctx.section = section;
  ctx.key = key;
  ctx.result = &result;
  ctx.size = size;
  return dynini_get_inner(ctx);
}

int dynini_get_inner(DyniniContext& ctx) {
  trace("<<libdynini>> dynini_get_inner(\"%s\", \"%s\", recursive_count=%d)\n", ctx.section.c_str(),
        ctx.key.c_str(), ctx.depth);
  if (ctx.depth > kDyniniMaxDepth) return kDyniniTooDeep;
  std::string value =
      GetPrivateProfileString(ctx.section, ctx.key, kNotFoundDefault, ctx.ini_path, kKeyValueSize);
  if (value == kNotFoundDefault) {
    trace("<<libdynini>> Not found: %s::%s\n", ctx.section.c_str(), ctx.key.c_str());
    return kDyniniNotFound;
  }
  return dynini_rpc(ctx, value);
}

namespace {

// A value while it is resolved: pieces of the INI's own text, which may hold references,
// and results put in their place, which are text only and never scanned again (a command's
// output, a function's or an agent's answer can never name a command to run).
struct Piece {
  std::string text;
  bool own = true;  // the INI's own text
};

// The first reference in the INI's own text: the text from the first "[[[" to the first
// "]]]" behind it within one piece; nullopt when there is none.
std::optional<std::string> first_reference(const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    if (!p.own) continue;
    const size_t open = p.text.find("[[[");
    if (open == std::string::npos) continue;
    const size_t close = p.text.find("]]]", open + 3);
    if (close == std::string::npos) continue;
    return p.text.substr(open + 3, close - open - 3);
  }
  return std::nullopt;
}

// Puts `result` in place of every occurrence of `whole` in the INI's own text.
void replace_reference(std::vector<Piece>& pieces, const std::string& whole,
                       const std::string& result) {
  std::vector<Piece> out;
  for (Piece& p : pieces) {
    if (!p.own) {
      out.push_back(std::move(p));
      continue;
    }
    size_t from = 0;
    for (size_t at; (at = p.text.find(whole, from)) != std::string::npos;
         from = at + whole.size()) {
      if (at > from) out.push_back({p.text.substr(from, at - from), true});
      out.push_back({result, false});
    }
    if (from < p.text.size()) out.push_back({p.text.substr(from), true});
  }
  pieces = std::move(out);
}

size_t length_of(const std::vector<Piece>& pieces) {
  size_t n = 0;
  for (const Piece& p : pieces) n += p.text.size();
  return n;
}

}  // namespace

int dynini_rpc(DyniniContext& ctx, const std::string& value) {
  trace("<<libdynini>> dynini_rpc(inivalue=\"%s\")\n", ctx.secret ? kHidden : value.c_str());
  std::string first = value;
  cut_to(first, ctx.size);
  std::vector<Piece> pieces{{std::move(first), true}};
  auto finish = [&](int code) {
    std::string& cur = *ctx.result;
    cur.clear();
    for (const Piece& p : pieces) cur += p.text;
    return code;
  };

  for (int replacements = 0;;) {
    const std::optional<std::string> found = first_reference(pieces);
    if (!found) return finish(kDyniniOk);
    const std::string& ref = *found;
    if (ref.size() > kDyniniMaxRefText) {
      trace("<<libdynini>> Reference too long: %.*s...\n", static_cast<int>(kDyniniMaxRefText),
            ref.c_str());
      return finish(kDyniniUnknownOperation);
    }

    std::string res;
    int code;
    const size_t colon = ref.find(':');
    if (colon == std::string::npos) {
      code = dynini_recur_other_section(ctx, ref, res, kDyniniRefResultSize);
    } else {
      const std::string_view op = std::string_view(ref).substr(0, colon);
      const std::string arg = ref.substr(colon + 1);
      if (iequals(op, "call") || iequals(op, "func")) {
        code = dynini_call_func(ctx, arg, res, kDyniniRefResultSize);
      } else if (iequals(op, "cmd")) {
        code = dynini_call_cmd_pipe(ctx, arg, res, kDyniniRefResultSize);
      } else {
        trace("<<libdynini>> Unknown Operation: %s.\n", ref.c_str());
        return finish(kDyniniUnknownOperation);
      }
    }
    if (code != kDyniniOk) return finish(code);
    cut_at_nul(res);

    // Every occurrence of the whole reference at once.
    const std::string whole = "[[[" + ref + "]]]";
    replace_reference(pieces, whole, res);
    if (length_of(pieces) + 1 > ctx.size) {
      // The value would not fit: a partly replaced value is of no use, and trying again would
      // only evaluate the same reference up to the replacement limit.
      trace("<<libdynini>> Replacement does not fit: %s\n", whole.c_str());
      return finish(kDyniniTooManyReplacements);
    }
    if (++replacements >= kDyniniMaxReplacements) return finish(kDyniniTooManyReplacements);
  }
}

int dynini_recur_other_section(DyniniContext& ctx, const std::string& section, std::string& result,
                               size_t size) {
  const int depth = ctx.depth + 1;
  result.clear();
  std::string method, value_type;
  if (int rc = read_key(ctx, depth, section, "METHOD", method, kMethodSize); rc != 0) return rc;
  if (int rc = read_key(ctx, depth, section, "VALUE_TYPE", value_type, kMethodSize); rc != 0)
    return rc;

  if (method == "SNMP") {
    std::string oid, host, community;
    if (int rc = read_key(ctx, depth, section, "OID", oid, kOidSize); rc != 0) return rc;
    if (int rc = read_key(ctx, depth, section, "HOST", host, kHostSize); rc != 0) return rc;
    if (int rc = read_key(ctx, depth, section, "COMMUNITY", community, kHostSize, true); rc != 0)
      return rc;
    trace("<<libdynini>> SNMP Request: HOST=%s, OID=%s\n", host.c_str(), oid.c_str());
    std::string answer;
    int rc = get_snmp_str_value(host, community, kSnmpRetries, kSnmpTimeout, oid, CQlxSnmp::kGet,
                                answer, size);
    if (rc != 0) {
      trace("<<libdynini>> SNMP Request Error: %d\n", rc);
      return kDyniniSnmpError;
    }
    cut_at_nul(answer);
    trace("<<libdynini>> SNMP Result: %s\n", escape_controls(answer).c_str());
    result = std::move(answer);  // text only: a result is never scanned for references
  } else if (method == "CMD") {
    // Nothing to fetch: the result is PLUS_VALUE alone.
  } else {
    trace("<<libdynini>> Unknown Method: %s\n", method.c_str());
    return kDyniniUnknownMethod;
  }

  std::string plus;
  if (read_key(ctx, depth, section, "PLUS_VALUE", plus, kMethodSize) == 0) {
    const int base = decimal(result);
    const int add = decimal(plus);
    const int sum = clamp_int(static_cast<long long>(base) + add);
    trace("<<libdynini>> PLUS_VALUE: %d(result_buf) + %d(plus_value) -> %d\n", base, add, sum);
    result = format("%d", sum);
  }
  cut_to(result, size);
  return kDyniniOk;
}

int dynini_call_func(DyniniContext& /*ctx*/, const std::string& name, std::string& result,
                     size_t size) {
  trace("<<libdynini>> Call Function: %s()\n", name.c_str());
  result.clear();
  const std::string_view wanted = std::string_view(name).substr(0, kDyniniRefResultSize);
  for (const auto& entry : kFunctions) {
    if (entry.name.substr(0, kDyniniRefResultSize) != wanted) continue;
    std::optional<std::string> text = entry.fn(size);
    if (!text) {
      trace("<<libdynini>> Function return is NULL.\n");
      return kDyniniFunctionNull;
    }
    result = std::move(*text);
    cut_to(result, size);
    return kDyniniOk;
  }
  trace("<<libdynini>> Unknown Function: %s()\n", name.c_str());
  return kDyniniUnknownFunction;
}

int dynini_call_cmd_pipe(DyniniContext& /*ctx*/, const std::string& command, std::string& result,
                         size_t size) {
  trace("<<libdynini>> dynini_call_cmd_pipe(%s)\n", command.c_str());
  result.clear();
  std::string cmd = command;
  cut_to(cmd, kCommandSize);
  if (!rpc_QLX_envs(cmd, kCommandSize)) {
    trace("<<libdynini>> Command too long: %s\n", cmd.c_str());
    return kDyniniCommandFailed;
  }
  trace("<<libdynini>> Process Start: %s\n", cmd.c_str());
  classlib::QLX_pipe pipe;
  if (pipe.open(cmd, "r") != 0) return kDyniniCommandFailed;
  const size_t room = size > 0 ? size - 1 : 0;
  char buf[4096];
  size_t n;
  // Everything is read, so the command never blocks on a full pipe; what does not fit the
  // result is dropped.
  while ((n = std::fread(buf, 1, sizeof buf, pipe.fp())) > 0) {
    if (result.size() < room) result.append(buf, std::min(n, room - result.size()));
  }
  pipe.close();  // the command's status is not looked at
  trace("<<libdynini>> Process End: %s\n", cmd.c_str());
  return kDyniniOk;
}

int dynini_call_cmd_retcode(const std::string& command, std::string& result) {
  result.clear();
  std::string cmd = command;
  cut_to(cmd, kCommandSize);
  if (!rpc_QLX_envs(cmd, kCommandSize)) return kDyniniCommandFailed;
  proc::Spec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", cmd};
  auto child = proc::spawn(spec);
  if (!child) return kDyniniCommandFailed;
  result = format("%d", child->wait());
  return kDyniniOk;
}

bool rpc_QLX_envs(std::string& text, size_t size) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> kVars{{
      {"%QLX_bin%", "QLX_bin"},
      {"%QLX_config%", "QLX_config"},
      {"%QLX_data%", "QLX_data"},
      {"%QLX_temp%", "QLX_temp"},
      {"%QLX_log%", "QLX_log"},
      {"%QLX_update%", "QLX_update"},
  }};
  for (const auto& [pattern, name] : kVars) {
    auto value = sys::env(name);
    if (!value) continue;
    if (!classlib::strrpc(text, pattern, *value, size)) return false;
  }
  return true;
}

std::optional<std::string> get_QLX_bin() { return sys::env("QLX_bin"); }
std::optional<std::string> get_QLX_config() { return sys::env("QLX_config"); }
std::optional<std::string> get_QLX_data() { return sys::env("QLX_data"); }
std::optional<std::string> get_QLX_temp() { return sys::env("QLX_temp"); }
std::optional<std::string> get_QLX_log() { return sys::env("QLX_log"); }
std::optional<std::string> get_QLX_update() { return sys::env("QLX_update"); }

std::optional<std::string> get_common_ini_filepath() {
  // Built once per value of QLX_config (once per run, as the directory does not change).
  static std::optional<std::string> from;
  static std::optional<std::string> path;
  auto config = get_QLX_config();
  if (config != from || !path) {
    from = config;
    path.reset();
    if (config) {
      std::string p = *config + "/common.ini";
      if (p.size() < kCommonIniPathSize) path = std::move(p);
    }
  }
  return path;
}

std::optional<std::string> GetCommonIniSnmpQagCommunity(size_t size) {
  return common_ini_value("QAG_COMMUNITY", "kolvetrasm", size);
}

std::optional<std::string> GetCommonIniSnmpMmbCommunity(size_t size) {
  return common_ini_value("MMB_COMMUNITY", "mendax", size);
}

std::optional<std::string> GetCommonIniSnmpMgCommunity(size_t size) {
  return common_ini_value("MG_COMMUNITY", "mendax", size);
}

}  // namespace qlx
