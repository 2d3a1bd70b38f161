// Fuzzes testmenu's filter: the input is diag.conf and the XML, separated by a NUL byte. The
// filter must pass every input byte through in order, whatever the menu rows and the XML.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag/menu.h"
#include "diag/testmenu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  size_t p = rest.find('\0');
  std::string_view conf_text = rest.substr(0, p);
  std::string_view xml = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);

  qlx::diag::MenuConf conf;
  conf.opened = true;
  size_t pos = 0;
  while (pos < conf_text.size() && conf.rows.size() < qlx::diag::kMenuRowsMax) {
    size_t e = conf_text.find('\n', pos);
    if (e == std::string_view::npos) e = conf_text.size();
    qlx::diag::MenuRow row;
    if (qlx::diag::parse_menu_row(conf_text.substr(pos, e - pos), row)) conf.rows.push_back(row);
    pos = e + 1;
  }
  (void)qlx::diag::offered_test_programs(conf);

  const std::string out = qlx::diag::testmenu_filter(xml, conf, false);
  // Every input byte comes out, in order.
  size_t i = 0;
  for (char c : out)
    if (i < xml.size() && c == xml[i]) ++i;
  if (i != xml.size()) std::abort();
  // With QLX_PN only the one version line is added.
  const std::string pn = qlx::diag::testmenu_filter(xml, conf, true);
  const bool versioned = xml.find("<version ") != std::string_view::npos;
  if (!versioned && pn != xml) std::abort();
  if (versioned && pn.size() <= xml.size()) std::abort();
  return 0;
}
