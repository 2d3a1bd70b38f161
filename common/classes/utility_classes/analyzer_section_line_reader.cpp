/*
 * Narrows the base reader to one section of the file. set_section rewinds and scans for the
 * heading, and read_line then passes on lines until the next heading or end of file. Both work on
 * the stream of the base class, so the file position is their shared state.
 */
#include "common/classes/utility_classes/analyzer_section_line_reader.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/classes/utility_classes/globals.h"

namespace qlx::classlib {

int analyzer_section_line_reader::set_section(const char* name) {
  QLX_TRC_INFO(6, tracef("analyzer_section_line_reader::set_section(\"%s\") started.",
                         name != nullptr ? name : "(null)"));
  if (stream() == nullptr) {
    QLX_TRC_ERROR(6, "analyzer_section_line_reader::set_section()  File not opened.");
    return -1;
  }
  std::rewind(stream());
  if (name == nullptr) return 0;
  const std::string head = tracef("[%s]", name);
  // The base version is called by name because this class's own read_line returns null at the
  // first heading.
  while (const char* line = analyzer_line_reader::read_line()) {
    if (std::strncmp(line, head.c_str(), head.size()) == 0) {
      QLX_TRC_INFO(6, tracef("Section %s is Found.", name));
      return 0;
    }
  }
  QLX_TRC_ERROR(6, tracef("Section %s is Not found.", name));
  return -1;
}

char* analyzer_section_line_reader::read_line(char* buf, size_t size) {
  char* line = analyzer_line_reader::read_line(buf, size);
  if (line == nullptr) return nullptr;
  // The heading is already consumed here, so a further call after this null reads on into the
  // following section.
  if (line[0] == '[') {
    QLX_TRC_INFO(0, tracef("Section was end. (read_line=\"%s\")", line));
    return nullptr;
  }
  return line;
}

char* analyzer_section_line_reader::read_line() { return read_line(own_buffer(), kLineBufferSize); }

}  // namespace qlx::classlib
