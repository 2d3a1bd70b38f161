// Operator requests: the byte stream cut into request lines in arbitrary pieces (checked
// against a one-pass model of the same rules), the side prefix, the fields, the login gate
// and the login arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/hmi_proto.h"

using namespace qlxd::proto;

namespace {

// The line rules written out directly: CR ends a line, LF and NUL are ignored, a line
// reaching kLineMax - 1 characters overflows once and is dropped up to its CR.
std::vector<LineSplitter::Item> model(std::string_view in, bool at_end) {
  std::vector<LineSplitter::Item> out;
  std::string cur;
  bool drop = false;
  for (char c : in) {
    if (c == '\n' || c == '\0') continue;
    if (c == '\r') {
      if (!drop) out.push_back({LineSplitter::Item::Kind::Line, cur});
      drop = false;
      cur.clear();
      continue;
    }
    if (drop) continue;
    cur += c;
    if (cur.size() == kLineMax - 1) {
      out.push_back({LineSplitter::Item::Kind::Overflow, cur});
      cur.clear();
      drop = true;
    }
  }
  if (at_end && !cur.empty()) out.push_back({LineSplitter::Item::Kind::Line, cur});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 61;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  LineSplitter s;
  std::vector<LineSplitter::Item> got;
  for (size_t pos = 0; pos < in.size(); pos += piece) s.feed(in.substr(pos, piece), got);
  if (auto last = s.finish()) got.push_back(*last);

  auto want = model(in, true);
  if (got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].kind != want[i].kind || got[i].text != want[i].text) std::abort();
    const std::string& line = got[i].text;
    if (line.size() > kLineMax - 1) std::abort();
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();

    SideSplit side = strip_side(line);
    if ((side.side == qlxd::Side::MB) != (line.rfind("MB\t", 0) == 0)) std::abort();
    if (side.rest.size() + (side.side == qlxd::Side::MB ? 3 : 0) != line.size()) std::abort();

    std::vector<std::string> all = split_fields(side.rest);
    std::vector<std::string> few = split_fields(side.rest, kMaxFields);
    if (all.empty() || few.empty() || few.size() > kMaxFields) std::abort();
    // Joined back with tabs, every field list gives the line again.
    std::string joined;
    for (size_t k = 0; k < all.size(); ++k) joined += (k ? "\t" : "") + all[k];
    if (joined != side.rest) std::abort();
    for (size_t k = 0; k < few.size(); ++k)
      if (few[k] != all[k]) std::abort();
    if (first_field(side.rest) != all[0]) std::abort();

    bool gate = passes_login_gate(line);
    std::string_view w = first_field(line);
    if (gate != (w == "login" || w == "quit")) std::abort();

    LoginArgs a = parse_login(line);
    if (a.argc != split_fields(line).size()) std::abort();
    LoginCheck c = check_login_shape(a, std::string(kHexLen, 'a'));
    if (c == LoginCheck::Ok &&
        (a.argc != 4 || a.response->size() != kHexLen || *a.nonce != std::string(kHexLen, 'a')))
      std::abort();
    if (a.argc != 4 && c != LoginCheck::BadArgc) std::abort();
    if (check_login_shape(a, "") == LoginCheck::Ok) std::abort();
  }
  std::string crlf;
  append_crlf(crlf, in);
  size_t lf = 0;
  for (char ch : in) lf += ch == '\n';
  if (crlf.size() != in.size() + lf) std::abort();
  return 0;
}
