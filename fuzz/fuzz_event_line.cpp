// Event records: the FIFO stream cut into records in arbitrary pieces, side prefixes,
// classification, the event-log line, and the keyword scanner against a whole-text search.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/event_records.h"
#include "scheduler/keywords.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the piece size, the second the keyword length.
  const size_t piece = 1 + data[0] % 97;
  const size_t klen = 1 + data[1] % 8;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Records: at most 1023 characters, never a line feed, and every line of the input gives
  // exactly one record (the last one only when ended by a line feed).
  qlxd::RecordSplitter sp;
  std::vector<std::string> records;
  for (size_t p = 0; p < text.size(); p += piece) {
    std::string_view part = text.substr(p, piece);
    sp.feed(part.data(), part.size(), [&](std::string_view r) { records.emplace_back(r); });
  }
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  size_t last_lf = text.rfind('\n');
  size_t tail = last_lf == std::string_view::npos ? text.size() : text.size() - last_lf - 1;
  if (records.size() != lines + (tail > qlxd::kRecordMax ? 1 : 0)) abort();
  // The keyword is taken from the front of the input; the rest is the text searched.
  std::vector<std::string> words;
  if (text.size() < klen) return 0;
  words.emplace_back(text.substr(0, klen));
  text.remove_prefix(klen);
  for (const auto& r : records) {
    if (r.size() > qlxd::kRecordMax || r.find('\n') != std::string::npos) abort();
    qlxd::EventRecord e = qlxd::split_side(r);
    if (e.text.size() > r.size()) abort();
    auto kind = qlxd::classify_event(e.text, words);
    if (kind == qlxd::EventKind::Numbered && !qlxd::is_numbered_message(e.text)) abort();
    std::string line = qlxd::event_log_line(0, e.text);
    if (line.size() > 511 || line.back() != '\n') abort();
  }

  // The scanner over pieces finds a keyword exactly when the whole text holds one.
  qlxd::KeywordScanner sc(&words);
  bool found = false;
  for (size_t p = 0; p < text.size() && !found; p += piece) {
    std::string_view part = text.substr(p, piece);
    found = sc.feed(part.data(), part.size()) != nullptr;
  }
  bool whole = !words.empty() &&
               memmem(text.data(), text.size(), words[0].data(), words[0].size()) != nullptr;
  if (found != whole) abort();
  return 0;
}
