#pragma once
// Trace lines of HostInventory's units: one formatted line into the trace log g_log_trc,
// with the message code of the writing source unit (its file name) and the source line.
#include "common/qlx_format.h"

namespace qlx::inventory {

// Message types of the trace log.
inline constexpr int kLogInfo = 1;
inline constexpr int kLogError = 2;

// Writes one line with the code of the unit `src` and local number `local`: the code for
// an information line, 0xF000 plus it for an error line.
void log_unit(int type, int local, const char* src, long line, const char* fmt, ...)
    QLX_PRINTF(5, 6);
// Writes one line with a fixed code.
void log_code(int type, int code, const char* src, long line, const char* fmt, ...)
    QLX_PRINTF(5, 6);

}  // namespace qlx::inventory

#define INV_INFO(local, ...) \
  ::qlx::inventory::log_unit(::qlx::inventory::kLogInfo, local, __FILE__, __LINE__, __VA_ARGS__)
#define INV_ERROR(local, ...) \
  ::qlx::inventory::log_unit(::qlx::inventory::kLogError, local, __FILE__, __LINE__, __VA_ARGS__)
