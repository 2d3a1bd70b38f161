#pragma once
// The class library as HostInventory's units use it, and the small helpers they share over
// it: the EUC-JP check of record values and the throttles configured from the settings.
#include <string>

#include "common/classes/utility_classes/analyzer_line_reader.h"
#include "common/classes/utility_classes/analyzer_section_line_reader.h"
#include "common/classes/utility_classes/auto_fp.h"
#include "common/classes/utility_classes/detail_message.h"
#include "common/classes/utility_classes/qlx_pipe.h"
#include "common/classes/utility_classes/qlx_sleep.h"
#include "common/classes/utility_classes/string_util.h"
#include "common/classes/utility_classes/tracelog.h"

namespace qlx::inventory {

using classlib::analyzer_line_reader;
using classlib::analyzer_section_line_reader;
using classlib::auto_fp;
using classlib::QLX_detail_message;
using classlib::QLX_pipe;
using classlib::QLX_sleep;

// The global throttle (loop count SLEEP_LOOP_CNT, value SLEEP_VALUE, enabled by SLEEP_OPTN).
extern QLX_sleep g_sleep;

enum class EucCheck { kValid, kInvalid, kFailed };
// check_char_code_euc on a value.
EucCheck euc_check(const std::string& text);

// A throttle with loop count factor x SLEEP_LOOP_CNT, value SLEEP_VALUE, enabled by
// SLEEP_OPTN of the settings.
QLX_sleep make_throttle(int factor);

}  // namespace qlx::inventory
