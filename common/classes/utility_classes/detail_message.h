#pragma once
// QLX_detail_message: the text of the last failure of a device-access object (at most 1023
// characters), empty after construction. Device classes derive from it virtually, so one text
// serves a whole hierarchy; callers copy the text into their own trace lines.
#include <string>

#include "common/qlx_format.h"

namespace qlx::classlib {

class QLX_detail_message {
 public:
  QLX_detail_message() = default;
  virtual ~QLX_detail_message() = default;

  // Formats the text (cut at 1023 characters); returns vsnprintf's result (the length the
  // whole text would have).
  int print_msg(const char* fmt, ...) QLX_PRINTF(2, 3);
  // Empties the text.
  void clear_last_detail_message() { text_.clear(); }
  const std::string& get_last_detail_message() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qlx::classlib
