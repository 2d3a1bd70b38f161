#pragma once
// Event writer: one event line into the event FIFO ($QLX_PIPE, default
// "/var/opt/ZNPKqlx/qlxpipe"), prefixed with "$QLX_SVTYPE;" when that variable is set.
// The writer never blocks: no reader, no FIFO, a full pipe or a path that is not a FIFO
// drop the event and return -1 at once. CR and LF inside the text are replaced by blanks
// (except the one final line feed the caller's format carries), so one call is one line.
// A line goes out in one write of at most PIPE_BUF bytes (a longer line is cut to that size,
// its line feed included): it is either whole in the pipe or not there at all.
#include <string>
#include <string_view>

#include "common/qlx_format.h"

namespace qlx {

inline constexpr const char* kDefaultPipe = "/var/opt/ZNPKqlx/qlxpipe";

// Formats the text (at most 5119 characters) and writes it as one line. 0 or -1.
int event(const char* fmt, ...) QLX_PRINTF(1, 2);
// The same for a ready text.
int event_text(std::string_view text);
// Variant of the pipeline programs: adds the line feed itself.
int event_nl(const char* fmt, ...) QLX_PRINTF(1, 2);

// The FIFO path the writer uses.
std::string event_pipe_path();

}  // namespace qlx
