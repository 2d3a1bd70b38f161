// Fuzzes the device-configuration XML line library and the parts configuration filter:
// built lines keep their values findable and on one line; the filter passes every input
// byte on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devconf/xml_lines.h"
#include "parts/config_filter.h"
#include "parts/record.h"

using namespace qlx::devconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t third = in.size() / 3;
  std::string a(in.substr(0, third)), b(in.substr(third, third)), c(in.substr(2 * third));

  DevLine d;
  d.type = a;
  d.id = b;
  d.path = child_path("/SYSTEM", a, b);
  d.phypath = c;
  std::string line = dev_line(d, path_depth(*d.path));
  if (line.find('\n') != std::string::npos) std::abort();
  // no value adds a double quote: each of the four attributes has exactly its two
  size_t quotes = 0;
  for (char ch : line) quotes += ch == '"';
  if (quotes != 8) std::abort();
  if (find_attr(line, "type") != std::string_view(escape_attr(a))) std::abort();
  ErrorElement e{a, b, c, "date", "1st", c};
  std::string err = error_line(e, "\t");
  if (err.find('\n') != std::string::npos) std::abort();
  if (escape_text(c, Escape::Five).find_first_of("<>\"'\n") != std::string::npos) std::abort();
  (void)element_text(in);
  (void)dev_type(in);
  (void)root_date(in);
  (void)is_self_closing_dev(in);

  qlx::parts::PartsRecord r;
  r.eid = "eid1";
  r.phypath = "/dev/sda<>" + b;
  r.summary = a;
  std::string records = r.encode();
  qlx::parts::ServerStatus st;
  st.error = true;
  st.date = b;
  std::string out = qlx::parts::filter_config(in, records, st);
  if (out.size() < in.size()) std::abort();
  return 0;
}
