// The message-file loader of patrol and the test programs.
#include "patrol/msgfile.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace qlx::patrol {

namespace {

// Turns message files into lists of numbers and texts. load_message_file opens the file and takes
// one of two paths: the patrol form hands each line to parse_patrol_message_line and skips those
// it rejects, while the test-program form cuts the lines itself. Both count on fixed columns, and
// each form has its own limits.
constexpr size_t kPatrolLine = 511;
constexpr size_t kPatrolText = 81;
constexpr size_t kPatrolEntries = 128;
constexpr size_t kTestLine = 510;
constexpr size_t kTestText = 80;
constexpr size_t kTestMaxLines = 10000;

// strchr also finds the NUL that ends the set, so a NUL character is refused first.
bool one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

std::optional<MessageEntry> parse_patrol_message_line(const std::string& raw) {
  std::string line = raw.substr(0, kPatrolLine);
  if (line.size() < 7) return std::nullopt;
  if (line[0] != '"' || !one_of(line[1], "IWE") || line[3] != '8' || !one_of(line[4], "02349") ||
      line[6] != '"')
    return std::nullopt;
  MessageEntry e;
  e.number = line.substr(1, 5);
  if (line.size() > 9) {
    std::string seg = line.substr(9, kPatrolText);
    size_t semi = seg.rfind(';');
    // For `"E3823","Schedule creation failed.";` the semicolon is at index 26 of seg, so 25
    // characters stay and the closing quote goes. A semicolon at 0 has no quote before it and
    // leaves the text empty.
    if (semi != std::string::npos && semi > 0) e.text = seg.substr(0, semi - 1);
  }
  return e;
}

std::optional<std::vector<MessageEntry>> load_message_file(const std::string& path,
                                                           MsgFileForm form, int* open_errno) {
  std::ifstream in(path);
  if (!in) {
    if (open_errno) *open_errno = errno ? errno : ENOENT;
    return std::nullopt;
  }
  std::vector<MessageEntry> out;
  std::string line;
  if (form == MsgFileForm::Patrol) {
    while (out.size() < kPatrolEntries && std::getline(in, line)) {
      if (auto e = parse_patrol_message_line(line)) out.push_back(std::move(*e));
    }
    return out;
  }
  size_t lines = 0;
  while (std::getline(in, line)) {
    if (++lines >= kTestMaxLines) return std::nullopt;
    if (line.size() > kTestLine) line.resize(kTestLine);
    if (line.empty() || line[0] != '"') continue;
    size_t last = line.rfind('"');
    line.resize(last);  // last >= 0: the line begins with a quote
    MessageEntry e;
    // A line with just the opening quote is empty by now and still gives an entry, with an empty
    // number.
    e.number = line.size() > 1 ? line.substr(1, 5) : std::string();
    if (line.size() > 9) e.text = line.substr(9, kTestText);
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qlx::patrol
