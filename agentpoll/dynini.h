#pragma once
// The dynamic INI: a value read from an INI file may hold references "[[[...]]]" that are
// resolved when it is read:
//   [[[SECTION]]]       the result of a section (METHOD SNMP: one SNMP GET of its OID on its
//                       HOST with its COMMUNITY; METHOD CMD: nothing), plus its PLUS_VALUE;
//   [[[call:NAME]]]     the text of a built-in function ("func:" is the same; any case);
//   [[[cmd:COMMAND]]]   the output of a command line run through the shell, after
//                       "%QLX_bin%" ... "%QLX_update%" are replaced by the directories.
// Every key a section is read with is itself resolved, so references nest. A result takes
// the place of its reference as plain text and is never scanned again: only a reference that
// stands in the INI file itself is evaluated (a command's output, a function's text or an
// agent's answer never runs anything). Resolution is bounded: depth 64 and 64 replacements
// per value. Each step is traced with the prefix
// "<<libdynini>> " on the process's buffered trace.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qlx {

// Result codes.
inline constexpr int kDyniniOk = 0;
inline constexpr int kDyniniNoIniFile = 19;
inline constexpr int kDyniniNotFound = 20;
inline constexpr int kDyniniSnmpError = 30;
inline constexpr int kDyniniTooDeep = 40;
inline constexpr int kDyniniTooManyReplacements = 41;
inline constexpr int kDyniniUnknownOperation = 70;
inline constexpr int kDyniniUnknownFunction = 80;
inline constexpr int kDyniniFunctionNull = 81;
inline constexpr int kDyniniUnknownMethod = 82;
inline constexpr int kDyniniCommandFailed = 90;

inline constexpr int kDyniniMaxDepth = 64;
inline constexpr int kDyniniMaxReplacements = 64;
inline constexpr size_t kDyniniRefResultSize = 1024;  // one reference's result
inline constexpr size_t kDyniniMaxRefText = 255;      // text between "[[[" and "]]]"

// A built-in function: its text (within size-1 characters), or nullopt for "nothing".
using DyniniFunction = std::optional<std::string> (*)(size_t size);
struct DyniniFunctionEntry {
  std::string_view name;
  DyniniFunction fn;
};
// The functions references may call: GetCommonIniSnmpQagCommunity and
// GetCommonIniSnmpMmbCommunity.
std::span<const DyniniFunctionEntry> dynini_builtin_functions();

struct DyniniContext {
  std::string ini_path;
  int depth = 0;
  std::string section;
  std::string key;
  std::string* result = nullptr;  // the resolved value, at most size-1 characters
  size_t size = 0;
  // The value is a secret (a community): its text never reaches the trace.
  bool secret = false;
};

// Reads [section] key of the INI file and resolves it into `result` (at most size-1
// characters). `table` is accepted for the callers' sake and not used: the built-in
// functions are always the ones of dynini_builtin_functions(). 0 or a result code; a value
// that failed to resolve leaves `result` unusable.
int dynini_get(const std::string& ini_path, const std::string& section, const std::string& key,
               std::string& result, size_t size,
               std::span<const DyniniFunctionEntry> table = dynini_builtin_functions());
int dynini_get_inner(DyniniContext& ctx);
// Resolves the references of `value` into ctx.result.
int dynini_rpc(DyniniContext& ctx, const std::string& value);
int dynini_recur_other_section(DyniniContext& ctx, const std::string& section, std::string& result,
                               size_t size);
int dynini_call_func(DyniniContext& ctx, const std::string& name, std::string& result, size_t size);
int dynini_call_cmd_pipe(DyniniContext& ctx, const std::string& command, std::string& result,
                         size_t size);
// Runs the command (after rpc_QLX_envs) through the shell; `result` becomes "%d" of its wait
// status. 0, or 90 when it could not be run. No reference uses it.
int dynini_call_cmd_retcode(const std::string& command, std::string& result);

// Replaces "%QLX_bin%", "%QLX_config%", "%QLX_data%", "%QLX_temp%", "%QLX_log%" and
// "%QLX_update%", in that order, by the values of the variables (a pattern whose variable is
// unset stays). false when a replacement would not fit size-1 characters.
bool rpc_QLX_envs(std::string& text, size_t size);

// The QLX_ directories; nullopt when unset.
std::optional<std::string> get_QLX_bin();
std::optional<std::string> get_QLX_config();
std::optional<std::string> get_QLX_data();
std::optional<std::string> get_QLX_temp();
std::optional<std::string> get_QLX_log();
std::optional<std::string> get_QLX_update();
// "$QLX_config/common.ini" (at most 255 characters); nullopt without QLX_config or when the
// path is longer.
std::optional<std::string> get_common_ini_filepath();

// common.ini [SNMP] QAG_COMMUNITY (default "kolvetrasm"), MMB_COMMUNITY and MG_COMMUNITY
// (default "mendax"); nullopt without a common.ini path.
std::optional<std::string> GetCommonIniSnmpQagCommunity(size_t size);
std::optional<std::string> GetCommonIniSnmpMmbCommunity(size_t size);
std::optional<std::string> GetCommonIniSnmpMgCommunity(size_t size);

}  // namespace qlx
