/*
 * Reads device-configuration XML from standard input, adds an error element after each attr line
 * that matches a rule, and writes the result to standard output. The settings file names the rule
 * files; each is parsed into one device entry holding attribute rules, which in turn hold value
 * rules. The filter then walks the XML with the entry of the dev it is in. The trace runs on
 * built-in limits until the settings are read. A missing settings or template file, or exhausted
 * memory, lets the XML through unchanged.
 */
#include "parts/faultmark.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "devconf/xml_lines.h"
#include "parts/line_reader.h"
#include "parts/scanpat.h"

namespace qlx::parts {

namespace {

// The line limits count the line feed. A longer line is not dropped but comes in pieces, each then
// treated as a line: with 179, a line of 200 characters gives pieces of 179 and 21.
constexpr size_t kConfLineMax = 179;
constexpr size_t kErrDevLineMax = 195;
constexpr size_t kRuleLineMax = 199;
constexpr size_t kTemplateLineMax = 195;
constexpr size_t kXmlLineMax = 4094;
constexpr size_t kNameMax = 127;
constexpr size_t kDateMax = 29;
constexpr size_t kMessageMax = 510;

// Removes the last line feed and then the last carriage return.
std::string_view chomp_rule(std::string_view s) {
  // The line feed has to go first, since in "DEV=x\r\n" the carriage return is only at the end
  // after that.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string cut(std::string_view v, size_t n) { return std::string(c_text(v).substr(0, n)); }

// An integer as the rule files write them: decimal, hexadecimal after 0x, octal after 0.
long rule_number(std::string_view v) {
  // strtol needs a terminated string, which a view into the file's text is not. "0x10" gives 16,
  // "010" gives 8, and text without digits gives 0.
  std::string s(c_text(v));
  return std::strtol(s.c_str(), nullptr, 0);
}

}  // namespace

// Goes over the text twice because the settings and the ERROR_DEV names have different line
// limits. A setting given twice keeps its last value, while each ERROR_DEV line adds a name.
void parse_faultmark_conf(std::string_view text, FaultmarkConf& conf) {
  ScanFields f;
  {
    TextLines lines(text, kConfLineMax);
    std::string_view raw;
    while (lines.next(raw)) {
      std::string_view line = c_text(raw);
      // The line feed is still on the line in this pass, so a blank line shows as one that begins
      // with it; the second pass removes it and tests for empty only.
      if (line.empty() || line.front() == '#' || line.front() == '\n') continue;
      if (scan_text(line, "%s = %s", f) != 2) continue;
      if (f[0] == "GEN_NUM")
        conf.gen_num = std::clamp(leading_long(f[1]), 1L, kGenNumMax);
      else if (f[0] == "LOG_SIZE")
        conf.log_size = leading_long(f[1]);
    }
  }
  TextLines lines(text, kErrDevLineMax);
  std::string_view raw;
  while (lines.next(raw)) {
    std::string_view line = c_text(chomp_rule(raw));
    if (line.empty() || line.front() == '#') continue;
    if (scan_text(line, "%s = %s", f) != 2 || f[0] != "ERROR_DEV") continue;
    conf.error_devs.push_back(f[1].substr(0, kNameMax));
  }
}

// Nesting in the file is by order alone: a COMMENT line belongs to the last ATTR before it, and
// TYPE, LEVEL, DETAIL and SUMMARY belong to the last COMMENT under that ATTR. A line that comes
// before its parent is skipped without a trace record, and so is one with an unknown key.
void parse_rule_file(std::string_view text, const std::string& file_name, DeviceRules& dev,
                     const FaultTraceSink& trace, const RuleTableIndex& at) {
  TextLines lines(text, kRuleLineMax);
  std::string_view raw;
  // Counts the lines that are neither blank nor comments; it serves as the number in the ATTR_NUM
  // and COMMENT_NUM trace records.
  int index = 0;
  size_t values_read = 0;  // value rules of this file so far
  auto accepted = [&](const char* key, std::string_view value, size_t idx) {
    if (trace)
      trace("read_xml_set", qlx::format("faultmark_xml_%s, %s = %.*s (%zu)\n", file_name.c_str(),
                                        key, static_cast<int>(value.size()), value.data(), idx));
  };
  while (lines.next(raw)) {
    std::string_view line = c_text(chomp_rule(raw));
    if (line.empty() || line.front() == '#') continue;
    ++index;
    auto value_of = [&line](std::string_view key) { return line.substr(key.size()); };
    if (starts_with(line, "DEV=")) {
      // Replaces the ERROR_DEV name, and it is this new name that the filter compares with the
      // device type.
      dev.name = cut(value_of("DEV="), kNameMax);
      accepted("DEV", dev.name, at.type);
    } else if (starts_with(line, "ATTR_NUM=")) {
      dev.attr_num = rule_number(value_of("ATTR_NUM="));
      accepted("ATTR_NUM", value_of("ATTR_NUM="), static_cast<size_t>(index));
    } else if (starts_with(line, "COMMENT_NUM=")) {
      dev.comment_num = rule_number(value_of("COMMENT_NUM="));
      accepted("COMMENT_NUM", value_of("COMMENT_NUM="), static_cast<size_t>(index));
    } else if (starts_with(line, "ATTR=")) {
      dev.attrs.push_back({cut(value_of("ATTR="), kNameMax), {}});
      // The new rule is already in the list, hence the - 1: with 2 attribute rules in earlier
      // files, the first one here is traced as 2 + 1 - 1 = 2.
      accepted("ATTR", dev.attrs.back().prefix, at.attrs_before + dev.attrs.size() - 1);
    } else if (starts_with(line, "COMMENT=")) {
      if (dev.attrs.empty()) continue;  // a value rule needs its attribute rule
      auto& values = dev.attrs.back().values;
      values.push_back({cut(value_of("COMMENT="), 255), "", "", "", ""});
      ++values_read;
      accepted("COMMENT", values.back().prefix, at.values_before + values_read - 1);
    } else {
      struct Key {
        const char* key;
        size_t width;
        std::string ValueRule::*field;
      };
      // Each key goes with the most characters kept of its value and the member of the value rule
      // that takes it, so one loop serves all four.
      static const Key keys[] = {{"TYPE=", 63, &ValueRule::type},
                                 {"LEVEL=", 63, &ValueRule::level},
                                 {"DETAIL=", 255, &ValueRule::detail},
                                 {"SUMMARY=", 255, &ValueRule::summary}};
      for (const Key& k : keys) {
        if (!starts_with(line, k.key)) continue;
        // A fresh ATTR has no value rules yet, so a TYPE line directly after it is ignored rather
        // than given to the previous attribute's last rule.
        if (dev.attrs.empty() || dev.attrs.back().values.empty()) break;
        auto& rule = dev.attrs.back().values.back();
        rule.*k.field = cut(value_of(k.key), k.width);
        // The key without its equals sign, as the trace record adds its own.
        std::string key(k.key, std::string_view(k.key).size() - 1);
        accepted(key.c_str(), rule.*k.field, at.values_before + values_read - 1);
        break;
      }
    }
  }
}

// The line feed is kept so that an element made from the template ends its own line in the output.
std::string parse_template(std::string_view text) {
  TextLines lines(text, kTemplateLineMax);
  std::string_view line;
  while (lines.next(line))
    if (!line.empty() && line.front() == '<') return std::string(c_text(line));
  return {};
}

// Carries one piece of state from line to line, the rules of the device being read: set at a dev
// line, used at attr lines and cleared at the closing tag. Each line is copied out before it is
// examined, so an inserted element follows the attr that caused it.
std::string faultmark_filter(std::string_view xml, const std::vector<DeviceRules>& types,
                             std::string_view tmpl, const FaultTraceSink& trace) {
  auto tr = [&trace](const char* step, const std::string& m) {
    if (trace) trace(step, m);
  };
  std::string out;
  out.reserve(xml.size() + 1024);
  std::string root_date;
  bool have_date = false;
  const DeviceRules* current = nullptr;
  TextLines lines(xml, kXmlLineMax);
  std::string_view line;
  while (lines.next(line)) {
    out += line;
    if (!have_date && devconf::contains(line, "<root ")) {
      size_t p = line.find("date=");
      // "date=" is 5 characters long, so the opening quote must stand at p + 5 and the value
      // begins at p + 6. Without a closing quote the rest of the line is taken. The search goes on
      // at a later root line if this one has no date.
      if (p != std::string_view::npos && p + 5 < line.size() && line[p + 5] == '"') {
        size_t b = p + 6;
        size_t e = line.find('"', b);
        if (e == std::string_view::npos) e = line.size();
        root_date = cut(line.substr(b, e - b), kDateMax);
        have_date = true;
        tr("date_get", "root date = " + root_date + "\n");
      } else {
        tr("date_get", "Nothing Date [XML], date= Not Found.\n");
      }
    }
    if (devconf::contains(line, "<dev ")) {
      // Cleared before the new type is known, so that a dev without quotes or without rules does
      // not go on using the previous device's rules.
      current = nullptr;
      size_t q1 = line.find('"');
      size_t q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string_view::npos) {
        tr("dev_check", "Double Quotesion [XML], \" Not Found.\n");
        continue;
      }
      // The type is whatever stands between the first two quotes of the line, so it has to be the
      // first attribute of the dev tag.
      std::string_view type = line.substr(q1 + 1, q2 - q1 - 1);
      for (const DeviceRules& d : types) {
        // The first entry that fits wins, and a name beginning with all_device fits every type.
        // Such an entry therefore hides those after it in the settings file.
        if (starts_with(d.name, "all_device") || d.name == type) {
          current = &d;
          break;
        }
      }
    } else if (devconf::contains(line, "<attr ") && current != nullptr) {
      size_t q = line.find('"');
      size_t gt = line.find('>');
      if (q == std::string_view::npos || gt == std::string_view::npos) continue;
      // Both views run to the end of the line, since the rules are compared as prefixes: a rule
      // "stat" fits the names "stat" and "status" alike, whereas a rule that includes the closing
      // quote fits only the exact name.
      std::string_view name = line.substr(q + 1);
      std::string_view value = line.substr(gt + 1);
      const AttrRule* attr = nullptr;
      for (const AttrRule& a : current->attrs)
        if (starts_with(name, a.prefix)) {
          attr = &a;
          break;
        }
      // Only the first fitting attribute rule is used. If none of its value rules fits, later
      // attribute rules are not tried even when their prefix fits too.
      if (attr == nullptr) continue;
      const ValueRule* rule = nullptr;
      for (const ValueRule& v : attr->values)
        if (starts_with(value, v.prefix)) {
          rule = &v;
          break;
        }
      if (rule == nullptr) continue;
      // The order here is the order in which the fields are handed to the template: date, type,
      // level, detail, summary. An empty one is traced, but the element is still inserted.
      const std::pair<const char*, const std::string*> parts[] = {{"date", &root_date},
                                                                  {"type", &rule->type},
                                                                  {"level", &rule->level},
                                                                  {"detail", &rule->detail},
                                                                  {"summary", &rule->summary}};
      std::string fields[5];
      for (size_t i = 0; i < 5; ++i) {
        if (parts[i].second->empty())
          tr("error_tag_element_chk",
             std::string("Nothing Error tag Element = ") + parts[i].first + ".\n");
        // no value may end an attribute of the template early or split its line
        fields[i] = devconf::escape_attr(*parts[i].second);
      }
      out += fill_format(tmpl, fields, 5);
    } else if (devconf::contains(line, "</dev>")) {
      current = nullptr;
    }
  }
  return out;
}

// ------------------------------------------------------------------ the program

namespace {

// The rotating trace faultmark_trc<n>.txt. No record is lost silently: a rotation that fails
// is traced in the live generation (once a run: it fails again at every record), and a record
// that cannot be appended is reported on standard error (the first one at once, how many at
// the end), since standard output carries the XML.
class FaultTrace {
 public:
  explicit FaultTrace(std::string dir) : dir_(std::move(dir)) {}
  // Both limits start with defaults because records are written before the settings file has been
  // read; faultmark_main then sets them.
  long gen_num = 4;
  long log_size = 128;

  void record(const char* step, const std::string& message) {
    std::string rec = head(step) + message.substr(0, kMessageMax);
    const long gens = std::clamp(gen_num, 1L, kGenNumMax);
    // Clamped before the multiplication so that it cannot overflow; a negative size becomes 0. A
    // setting of 128 gives 131072 bytes.
    const long long limit = std::clamp<long long>(log_size, 0, LLONG_MAX / 1024) * 1024;
    const std::string g0 = gen(0);
    // One rotation per crossing of the limit: a generation 0 that is still empty takes the
    // record, however large.
    auto id = sys::file_id(g0);
    // With a limit of 131072, a file of 131000 bytes and a record of 100 rotate, as 131100 is over
    // it; a sum of exactly 131072 still fits. A generation 0 that cannot be looked up leads to a
    // rotation as well.
    if (!id || (id->size > 0 && id->size + static_cast<long long>(rec.size()) > limit))
      rotate(step, static_cast<int>(gens));
    append(g0, rec);
  }
  void rc(const char* step, int code) { record(step, qlx::format("Return Code = %d\n", code)); }

  // Tells on standard error how many records were lost, if any.
  void finish() const {
    if (lost_ > 0)
      std::fprintf(stderr, "faultmark: %ld of %ld trace records not written\n", lost_, records_);
  }

 private:
  std::string gen(long n) const { return dir_ + "/faultmark_trc" + std::to_string(n) + ".txt"; }

  // The record's start: local time with milliseconds, and the step.
  static std::string head(const char* step) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    time_t s = tv.tv_sec;
    localtime_r(&s, &tm);
    return qlx::format("%04d/%02d/%02d %02d:%02d:%02d %03d,[%s],", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(tv.tv_usec / 1000), step);
  }

  // Every generation one up, the oldest dropped, so that generation 0 starts empty.
  void rotate(const char* step, int gens) {
    sys::Status st;
    if (gens == 1) {
      const std::string g0 = gen(0);
      // With a single generation there is nothing to move up, so the file is removed; one that is
      // already gone counts as success.
      if (::unlink(g0.c_str()) != 0 && errno != ENOENT) st = sys::errno_error("unlink " + g0);
    } else {
      // Generations count from 0, so 4 of them are the files 0 to 3 and the oldest is 3.
      st = sys::rotate_generations({.name = [this](int n) { return gen(n); }, .oldest = gens - 1});
    }
    if (st || rotation_traced_) return;
    rotation_traced_ = true;
    // Written with append directly, because record would test the size and try the failing
    // rotation again.
    append(gen(0), head(step) + "Error:trace rotation failed (" + st.error().message() + ")\n");
  }

  void append(const std::string& path, const std::string& rec) {
    // Counts lost records too, so that finish can give the loss as a share of the total.
    ++records_;
    auto st = sys::append_file(path, rec, 0666);
    if (st) return;
    if (lost_++ == 0)
      std::fprintf(stderr, "faultmark: trace record not written: %s\n",
                   st.error().message().c_str());
  }

  std::string dir_;
  bool rotation_traced_ = false;
  long records_ = 0;
  long lost_ = 0;
};

// Writes to standard output; false (errno set) when it did not take all of it.
bool write_out(const std::string& s) {
  if (!s.empty() && std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) return false;
  // Buffered output may fail only when it is flushed, so success is known here and not after
  // fwrite.
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

// Runs the steps in a fixed order: input, environment, settings, rule files, template, filter,
// output. A break out of the one-pass loop leaves `ok` false, which makes the output step write
// the XML as it was read.
int faultmark_main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "vl") {
    std::fprintf(stderr,
                 "faultmark ver.%s\nUsage:faultmark < XML     Insert errors into config\n"
                 "      faultmark vl        this message print\n",
                 kFaultmarkVersion);
    return 1;
  }
  // the XML is read whole first, so that every failure can still pass it on unchanged
  const std::string xml = read_stream(stdin);
  std::string dirs[4];
  const char* names[] = {"QLX_bin", "QLX_log", "QLX_config", "QLX_update"};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<std::string> v = sys::env(names[i]);
    if (!v) {
      std::fprintf(stderr, "E0671:Failed to Get Environment Variables. Variable = %s\n", names[i]);
      // The trace does not exist yet, as its directory is one of these variables, so the message
      // goes to standard error.
      return write_out(xml) ? 0 : 1;
    }
    dirs[i] = std::move(*v);
  }
  const std::string& log = dirs[1];
  const std::string& config = dirs[2];
  const std::string& update = dirs[3];

  FaultTrace tr(log);
  auto sink = [&tr](const char* step, const std::string& m) { tr.record(step, m); };
  tr.record("setup",
            qlx::format("*** faultmark (pid=%d) arg=%s\n", static_cast<int>(getpid()), "--"));
  tr.record("main", "faultmark (config) Started.\n");

  std::string result;
  bool ok = false;
  try {
    do {
      std::string conf_path = config + "/faultmark_conf";
      std::string conf_text;
      if (!read_whole_file(conf_path, conf_text)) {
        tr.record("read_config", "E0673:Failed to Open File. File= " + conf_path + "\n");
        tr.rc("read_config", 1);
        break;
      }
      FaultmarkConf conf;
      parse_faultmark_conf(conf_text, conf);
      // From here on records rotate by the configured limits instead of the defaults.
      tr.gen_num = conf.gen_num;
      tr.log_size = conf.log_size;
      tr.record("read_config", qlx::format("faultmark_conf File Data, GEN_NUM=%ld LOG_SIZE=%ld.\n",
                                           conf.gen_num, conf.log_size));
      tr.rc("read_config", 0);

      std::vector<DeviceRules> types;
      for (const auto& name : conf.error_devs) {
        tr.record("read_config_err_dev", "faultmark_conf, ERROR_DEV=" + name + ".\n");
        types.push_back({name, 0, 0, {}});
      }
      tr.rc("read_config_err_dev", 0);

      RuleTableIndex at;
      for (size_t i = 0; i < types.size(); ++i) {
        DeviceRules& d = types[i];
        at.type = i;
        std::string file = "faultmark_xml_" + d.name;
        std::string path = update;
        path += '/';
        path += file;
        std::string text;
        if (!read_whole_file(path, text)) {
          tr.record("sub_config", path + " Not Found.\n");
          // Unlike a missing template, this does not end the run. The entry stays in the list
          // under its ERROR_DEV name without rules, so a device that matches it gets no element.
          continue;
        }
        // A copy, because the parser takes the file name by reference and a DEV line overwrites
        // d.name; the trace would otherwise change names in the middle of the file.
        std::string file_name = d.name;
        parse_rule_file(text, file_name, d, sink, at);
        // Advanced only after the file is parsed, as the parser adds its own counts. After a first
        // file with 2 attribute rules holding 3 and 4 value rules, the next one starts at 2 and 7.
        at.attrs_before += d.attrs.size();
        for (const AttrRule& a : d.attrs) at.values_before += a.values.size();
      }
      tr.rc("read_xml_set", 0);

      std::string tmpl_path = update + "/faultmark_err_tag_format";
      std::string tmpl_text;
      if (!read_whole_file(tmpl_path, tmpl_text)) {
        tr.record("read_err_tag_format", "E0673:Failed to Open File. File= " + tmpl_path + "\n");
        tr.rc("read_err_tag_format", 1);
        break;
      }
      std::string tmpl = parse_template(tmpl_text);
      tr.rc("read_err_tag_format", 0);

      result = faultmark_filter(xml, types, tmpl, sink);
      ok = true;
      for (const char* t : {"dev_tbl", "attr_tbl", "comment_tbl"})
        tr.record("config_tbl_area_free", std::string("Free = ") + t + ".\n");
    } while (false);
  } catch (const std::bad_alloc&) {
    tr.record("tbl_area_get", "E0674:Failed to Allocate. tbl= rules size[byte]= 0\n");
    // Memory can also run out in the trace records after the filter, when `ok` is already true.
    ok = false;
  }
  // The XML not written is the one failure that ends with 1: nothing was passed on.
  int code = 0;
  if (!write_out(ok ? result : xml)) {
    // Saved at once, since writing the trace record may change errno.
    const int err = errno;
    tr.record("main", qlx::format("Error:stdout:write error:errno=%d\n", err));
    code = 1;
  }
  tr.record("main", "faultmark (config) Ended.\n");
  tr.finish();
  return code;
}

}  // namespace qlx::parts
