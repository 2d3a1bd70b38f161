#pragma once
// Monitor messages: one syslog message "MRX::ZNPKqlx:<text>" at LOG_NOTICE, facility
// LOG_LOCAL<n> from common.ini [mrx] facility, sent only when [mrx] enable is non-zero.
#include <string>
#include <string_view>

namespace qlx {

struct MrxSettings {
  int enable = 0;
  int facility = 0;
};

// `format` is the caller's fixed text with three "%s": the model, the serial field
// ("<serial>\" hostname:\"<host>") and `arg`. Values are substituted, never used as a format.
// 0 when sent, -1 for an empty format, -2 when messages are switched off.
int qlx_mrx_msg(std::string_view format, std::string_view arg);

// The syslog facility code of a [mrx] facility value: LOG_LOCAL<n> for 0 to 7, LOG_LOCAL0
// for any other value.
int mrx_syslog_facility(int facility);

// Reads [mrx] of $QLX_config/common.ini into `s` (values found before stay when missing).
int check_config_file(MrxSettings& s);
// Model and serial from the SYSTEM dev of $QLX_data[/MB]/devconf_cur.xml.
int get_serial_model(std::string& serial, std::string& model);

}  // namespace qlx
