// Fuzzes faultmark's rule handling: the input is faultmark_conf, a rule file, the template
// and the XML, separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "parts/faultmark.h"

namespace {
std::string_view take(std::string_view& rest) {
  size_t p = rest.find('\0');
  std::string_view piece = rest.substr(0, p);
  rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  return piece;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view conf_text = take(rest), rule_text = take(rest), tmpl_text = take(rest);
  std::string_view xml = rest;

  qlx::parts::FaultmarkConf conf;
  qlx::parts::parse_faultmark_conf(conf_text, conf);
  std::vector<qlx::parts::DeviceRules> types;
  for (const auto& name : conf.error_devs) {
    if (name.size() > 127) std::abort();
    types.push_back({name, 0, 0, {}});
  }
  if (types.empty()) types.push_back({"x", 0, 0, {}});
  // every type reads the same rule file: rules of one never reach another
  for (auto& t : types) qlx::parts::parse_rule_file(rule_text, t.name, t, nullptr);
  std::string tmpl = qlx::parts::parse_template(tmpl_text);
  if (!tmpl.empty() && tmpl.front() != '<') std::abort();
  std::string out = qlx::parts::faultmark_filter(xml, types, tmpl, nullptr);
  if (out.size() < xml.size()) std::abort();
  return 0;
}
