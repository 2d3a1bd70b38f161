#pragma once
// The hard-error keywords (harderr_words) and the scanner that looks for them in a byte
// stream given in pieces.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qlxd {

inline constexpr size_t kKeywordMax = 30;
inline constexpr size_t kKeywordLineMax = 511;

// Parses the file's content: one keyword per line, lines beginning with "#" and empty lines
// skipped, at most kKeywordLineMax characters kept of a line, at most kKeywordMax keywords.
std::vector<std::string> parse_keywords(std::string_view content);

// The daemon's keyword list, loaded from state().words_file by the first caller (the
// system-log watcher at its start, or the event thread if it needs them first).
const std::vector<std::string>& hard_error_keywords();

// Searches a byte stream, given in pieces, for any of the keywords. Bytes are raw (a NUL byte
// is an ordinary byte); a keyword split between two pieces is found, because the last
// (longest keyword - 1) bytes of the stream are kept in front of the next piece.
class KeywordScanner {
 public:
  explicit KeywordScanner(const std::vector<std::string>* words = nullptr);
  void set_words(const std::vector<std::string>* words);
  // Forgets the kept bytes (the stream starts anew, e.g. another file).
  void reset() { tail_.clear(); }
  // Scans the next piece; the keyword found (only matches ending inside this piece count),
  // or nullptr.
  const std::string* feed(const char* data, size_t n);
  // Keeps the last bytes of `data` as if it had been scanned (without scanning it).
  void keep_tail(const char* data, size_t n);
  size_t overlap() const { return overlap_; }

 private:
  const std::vector<std::string>* words_ = nullptr;
  size_t overlap_ = 0;
  std::string tail_;
  std::string buf_;
};

}  // namespace qlxd
