#pragma once
// analyzer_section_line_reader: the meaningful lines of one section of a text file, headed
// by its name in square brackets; a line beginning with "[" ends the section.
#include <cstddef>

#include "common/classes/utility_classes/analyzer_line_reader.h"

namespace qlx::classlib {

class analyzer_section_line_reader : public analyzer_line_reader {
 public:
  analyzer_section_line_reader() = default;
  ~analyzer_section_line_reader() override = default;

  // Rewinds; with a name (not null), reads on to just behind the first line that begins
  // with "[<name>]" (text may follow the bracket). 0, or -1 with an error line when the
  // section is missing or no file is open. Read errors throw kLineReadError.
  int set_section(const char* name);

  // The next meaningful line of the section; null at end of file or at a line beginning
  // with "[" (information line "Section was end. (read_line="...")"). Throws kLineReadError
  // as the base reader does.
  char* read_line(char* buf, size_t size);
  char* read_line();
};

}  // namespace qlx::classlib
