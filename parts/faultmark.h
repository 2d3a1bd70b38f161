#pragma once
// faultmark: a filter over the device-configuration XML that inserts an error element after
// each attr line whose device type, attribute name and value match one of its rules.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::parts {

inline constexpr const char* kFaultmarkVersion = "3.2.0";

// faultmark_conf
struct FaultmarkConf {
  long gen_num = 4;
  long log_size = 128;                  // units of 1024 bytes
  std::vector<std::string> error_devs;  // rule file names, in file order (127 characters)
};
// Reads the settings over the values in `conf`; ERROR_DEV names are appended.
void parse_faultmark_conf(std::string_view text, FaultmarkConf& conf);

// A value rule: a prefix of the attribute's value and what the inserted element holds.
struct ValueRule {
  std::string prefix, type, level, detail, summary;
};
// An attribute rule: a prefix of the attribute's name and its value rules in file order.
struct AttrRule {
  std::string prefix;
  std::vector<ValueRule> values;
};
// A device type with the rules of its file.
struct DeviceRules {
  std::string name;                    // the ERROR_DEV name, replaced by the file's DEV line
  long attr_num = 0, comment_num = 0;  // the counts the file declares (not used for indexing)
  std::vector<AttrRule> attrs;
};

// Receives the trace records of the steps: step name and message.
using FaultTraceSink = std::function<void(const char* step, const std::string& message)>;

// Where a rule file's rules stand in the tables of the whole run, for the trace: the device
// type's index and the attribute and value rules of the files read before it.
struct RuleTableIndex {
  size_t type = 0;
  size_t attrs_before = 0;
  size_t values_before = 0;
};

// Fills `dev` from its rule file's text; the tables hold the rules actually read. Each
// accepted line is traced with its table index: DEV with the type's, ATTR with the
// attribute rule's, COMMENT, TYPE, LEVEL, DETAIL and SUMMARY with the value rule's, counted
// over all files of the run.
void parse_rule_file(std::string_view text, const std::string& file_name, DeviceRules& dev,
                     const FaultTraceSink& trace, const RuleTableIndex& at = {});

// The error element template: the first line beginning with "<" (with its line feed), or "".
std::string parse_template(std::string_view text);

// The filter over the XML text: the output text.
std::string faultmark_filter(std::string_view xml, const std::vector<DeviceRules>& types,
                             std::string_view tmpl, const FaultTraceSink& trace);

// The whole program.
int faultmark_main(int argc, char** argv);

}  // namespace qlx::parts
