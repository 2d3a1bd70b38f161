#pragma once
// Message files: the numbered message texts installed with the system (pat_msge.txt for
// patrol and for the test programs in patrol mode, onl_msge.txt for the test programs in
// online mode). A line holds the number in double quotes, a comma and the text in double
// quotes, followed (in patrol's reading) by a semicolon:
//     "E3823","Schedule creation failed.";
// One loader reads both forms; the variants differ in which lines they take and how they cut
// the text.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace qlx::patrol {

struct MessageEntry {
  std::string number;  // five characters, e.g. "E3823"
  std::string text;    // the format text
};

enum class MsgFileForm {
  // patrol: lines of at most 511 characters; only numbers of the form letter (I, W or E),
  // digit, "8", one of 0 2 3 4 9, digit; the text from the tenth character, at most 81
  // characters, cut at the last semicolon among them with the closing quote before it
  // (no semicolon: an empty text); at most 128 entries.
  Patrol,
  // test programs: lines of at most 510 characters beginning with a double quote, at most
  // 10000 lines read (reaching that count is an error, as is a file without such lines);
  // the line is cut at its last double quote, the number is characters 1 to 5 and the text
  // runs from character 9, at most 80 characters.
  TestProgram,
};

struct MsgFileResult {
  std::vector<MessageEntry> entries;
  int error = 0;  // errno of a failed open, or 0
};

// Reads the message file at `path`. nullopt when it cannot be opened (`error` in *failure)
// or, for the test-program form, holds no usable line.
std::optional<std::vector<MessageEntry>> load_message_file(const std::string& path,
                                                           MsgFileForm form,
                                                           int* open_errno = nullptr);

// The entry of one line in the patrol form, or nullopt when the line is not taken.
std::optional<MessageEntry> parse_patrol_message_line(const std::string& line);

}  // namespace qlx::patrol
