/*
 * Text helpers that split, match, replace, trim and convert strings, mostly in buffers the caller
 * owns. safe_strtok does the splitting for string_tokenize, which the version functions and the
 * blank-separated form of scsi_identifier build on. The hexadecimal readers share read_hex and
 * skip_gap, and both halt at the terminating NUL, so an incomplete digit group becomes an error.
 * Functions that can run out of room differ in what they leave behind: some cut the text, others
 * return null or -1, so check each one before relying on its output.
 */
#include "common/classes/utility_classes/string_util.h"

#include <fcntl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/sys.h"
#include "common/trace.h"

namespace qlx::classlib {

namespace {

bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_c_space(char c) { return in_set(c, sys::kCBlanks); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at p; -1 when one is not hexadecimal (or the text ends).
long read_hex(const char* p, int digits) {
  long v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = hex_value(p[i]);
    // Returning at the first bad character also keeps p[i] from running past the terminator, which
    // is not a digit either.
    if (d < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
    v = v * 16 + d;
  }
  return v;
}

// Moves p past `gap` characters, stopping at the end of the text.
const char* skip_gap(const char* p, size_t gap) {
  for (size_t i = 0; i < gap && *p != '\0'; ++i) ++p;
  return p;
}

// Collects the four-digit codes of a text; nullopt on a code that is not hexadecimal.
std::optional<std::wstring> read_unicode_codes(const char* hex, size_t gap, bool stop_at_zero) {
  std::wstring codes;
  const char* p = hex;
  while (*p != '\0') {
    long v = read_hex(p, 4);
    if (v < 0) return std::nullopt;
    if (v == 0 && stop_at_zero) break;
    codes.push_back(static_cast<wchar_t>(v));
    // The last code needs no gap behind it: with gap 1, "0041 0042" gives 0x41 and 0x42.
    p = skip_gap(p + 4, gap);
  }
  return codes;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Token splitting

const char* safe_strtok::first(std::string_view text, std::string_view delims) {
  // Texts end at a NUL, as the character buffers they come from do.
  text_.assign(text.substr(0, text.find('\0')));
  delims_.assign(delims.substr(0, delims.find('\0')));
  pos_ = 0;
  return next();
}

// Each pass cuts one piece and moves pos_ behind its delimiter; an empty piece sends the loop
// round again. For "a,,b" split at "," the first call gives "a" and sets pos_ to 2, the second
// passes over the empty piece at 2 and gives "b" from 3, and the third finds pos_ unset and gives
// null.
const char* safe_strtok::next() {
  while (pos_) {
    // A delimiter at the very end leaves pos_ equal to the length, which substr accepts and
    // answers with an empty rest.
    std::string_view rest = std::string_view(text_).substr(*pos_);
    size_t cut = delims_.empty() ? std::string_view::npos : rest.find_first_of(delims_);
    if (cut == std::string_view::npos) {
      token_.assign(rest);
      pos_.reset();
    } else {
      token_.assign(rest.substr(0, cut));
      *pos_ += cut + 1;
    }
    if (!token_.empty()) return token_.c_str();
  }
  return nullptr;
}

int string_tokenize(std::string_view text, std::string_view delims, std::vector<std::string>& out) {
  safe_strtok tok;
  // Each token is copied into out because t points into the splitter, whose buffer the next call
  // overwrites.
  for (const char* t = tok.first(text, delims); t != nullptr; t = tok.next()) out.emplace_back(t);
  return static_cast<int>(out.size());
}

// Walks text (t) and pattern (p) side by side. Pattern "%:%" on "a:b" takes "a" up to the colon,
// matches the colon, takes "b" to the end and returns 2. After a mismatch, out keeps the fields
// found so far.
int ultra_sscanf(std::string_view text, std::string_view pattern, std::vector<std::string>& out) {
  out.clear();
  size_t t = 0;
  size_t p = 0;
  int fields = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '%' && p + 1 < pattern.size() && pattern[p + 1] == '%') {
      if (t >= text.size() || text[t] != '%') return -1;
      ++t;
      p += 2;
    } else if (pattern[p] == '%') {
      size_t end = text.size();
      if (p + 1 < pattern.size()) {
        // The character behind a field is not itself a percent sign, since a pair of them was
        // taken as a literal above.
        end = text.find(pattern[p + 1], t);
        // A missing end character lets the field take all the remaining text; the literal that
        // follows then finds nothing left and the match fails.
        if (end == std::string_view::npos) end = text.size();
      }
      out.emplace_back(text.substr(t, end - t));
      ++fields;
      t = end;
      ++p;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return -1;
      ++t;
      ++p;
    }
  }
  return t == text.size() ? fields : -1;
}

// ---------------------------------------------------------------------------------------
// Replacement

char* strrpc(char* buf, const char* pattern, const char* replacement, size_t size) {
  if (size == 0) return nullptr;
  const size_t plen = std::strlen(pattern);
  if (plen == 0) return buf;  // nothing to search for
  const size_t rlen = std::strlen(replacement);
  size_t len = std::strlen(buf);
  char* p = buf;
  while ((p = std::strstr(p, pattern)) != nullptr) {
    const size_t new_len = len - plen + rlen;
    // Checked before anything moves, so the replacement that does not fit leaves the text as the
    // previous one made it.
    if (new_len > size - 1) return nullptr;
    // Moves the tail with its terminator. Replacing "-" by "::" in "a-b" moves 3 - 1 - 1 + 1 = 2
    // bytes, "b" and the NUL; the regions may overlap, hence memmove.
    std::memmove(p + rlen, p + plen, len - static_cast<size_t>(p - buf) - plen + 1);
    std::copy_n(replacement, rlen, p);  // into the middle of the text: no terminator
    len = new_len;
    // Continuing behind the inserted text keeps a replacement that contains the pattern, such as
    // "a" by "aa", from being replaced again without end.
    p += rlen;
  }
  return buf;
}

bool strrpc(std::string& buf, std::string_view pattern, std::string_view replacement, size_t size) {
  if (size == 0) return false;
  if (pattern.empty()) return true;
  size_t at = 0;
  while ((at = buf.find(pattern, at)) != std::string::npos) {
    // Tests the resulting length first, so a refused replacement does not alter buf.
    if (buf.size() - pattern.size() + replacement.size() > size - 1) return false;
    buf.replace(at, pattern.size(), replacement);
    at += replacement.size();
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Small text functions

int strcnt(std::string_view text, char c) {
  int n = 0;
  for (char x : text) n += x == c ? 1 : 0;
  return n;
}

char* strccpy(char* dst, const char* text, char stop) {
  size_t i = 0;
  for (; text[i] != '\0' && text[i] != stop; ++i) dst[i] = text[i];
  dst[i] = '\0';
  return dst;
}

char* strcncpy(char* dst, const char* text, char stop, size_t max) {
  size_t i = 0;
  for (; i < max && text[i] != '\0' && text[i] != stop; ++i) dst[i] = text[i];
  dst[i] = '\0';
  return dst;
}

const char* strchrs(const char* text, const char* set) {
  for (const char* p = text; *p != '\0'; ++p) {
    // The loop ends before the NUL, which strchr would otherwise find in every set.
    if (std::strchr(set, *p) != nullptr) return p;
  }
  return nullptr;
}

int isnumstr(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return -1;
  }
  return 0;
}

int isengstr(std::string_view text) {
  for (char c : text) {
    if (!is_alpha(c)) return -1;
  }
  return 0;
}

int isnumengstr(std::string_view text) {
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c)) return -1;
  }
  return 0;
}

char* del_tail_chars(const char* src, char* dst, const char* set) {
  // memmove allows src and dst to overlap; the extra byte carries the terminator.
  if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
  size_t len = std::strlen(dst);
  while (len > 0 && std::strchr(set, dst[len - 1]) != nullptr) dst[--len] = '\0';
  return dst;
}

std::string& del_tail_chars(std::string& text, std::string_view set) {
  size_t keep = text.find_last_not_of(set);
  // npos means that nothing is to be kept, either because all characters belong to set or because
  // text is empty.
  text.erase(keep == std::string::npos ? 0 : keep + 1);
  return text;
}

namespace {

// The EUC-JP converter of check_char_code_euc: opened once (per thread) and reused, put back
// into its initial state before each text.
struct EucConverter {
  // The value iconv_open returns on failure doubles as the mark for a converter that is not open.
  iconv_t cd = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  std::vector<char> out;
  EucConverter() = default;
  EucConverter(const EucConverter&) = delete;
  EucConverter& operator=(const EucConverter&) = delete;
  ~EucConverter() {
    if (open()) ::iconv_close(cd);
  }
  bool open() const { return cd != reinterpret_cast<iconv_t>(-1); }  // NOLINT
};

}  // namespace

const char* check_char_code_euc(const char* text) {
  try {
    thread_local EucConverter conv;
    if (!conv.open()) {
      conv.cd = ::iconv_open("EUC-JP", "EUC-JP");
      // The converter stays marked as closed, so the next call in this thread tries to open it
      // again.
      if (!conv.open()) return nullptr;
    }
    const size_t len = std::strlen(text);
    // The buffer only grows and is kept for later texts; its contents are not used, as only the
    // result of the conversion matters.
    if (conv.out.size() < len + 2) conv.out.resize(len + 2);
    ::iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(text);  // iconv only reads its input
    char* op = conv.out.data();
    size_t in_left = len;
    size_t out_left = conv.out.size();
    size_t rc = ::iconv(conv.cd, &ip, &in_left, &op, &out_left);
    // The offset is at least 1, so the answer differs from text even when text is empty.
    if (rc == static_cast<size_t>(-1)) return text + len + 1;  // only compared, never read
    return text;
  } catch (const std::bad_alloc&) {
    // Growing the buffer can throw; null keeps that from reaching the caller and reads as a check
    // that could not run.
    return nullptr;
  }
}

char* bintohex(char* out, const unsigned char* bytes, size_t out_size, size_t count,
               const char* separator, HexOutput mode) {
  if (out_size == 0) return out;
  if (mode == HexOutput::Replace) out[0] = '\0';
  // In Append mode out must already hold a terminated string; with Replace this length is 0.
  size_t len = std::strlen(out);
  auto put = [&](char c) {
    // One byte stays reserved for the terminator, which is rewritten after each character. With
    // out_size 4 and separator ":", the bytes 1F 2E give "1F:".
    if (len + 1 < out_size) {
      out[len++] = c;
      out[len] = '\0';
    }
  };
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    // The separator goes only between bytes of this call, so appended digits follow the existing
    // text directly.
    if (i > 0 && separator != nullptr) {
      for (const char* s = separator; *s != '\0'; ++s) put(*s);
    }
    // The high half comes first: 0x3C gives "3", then "C".
    put(kDigits[bytes[i] >> 4]);
    put(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

unsigned char* hextobin(unsigned char* out, const char* hex, size_t out_size, size_t gap,
                        size_t* count) {
  size_t n = 0;
  const char* p = hex;
  // A full output ends the loop as a success, and the rest of the text is not examined.
  while (*p != '\0' && n < out_size) {
    long v = read_hex(p, 2);
    // On this path *count is not set, though out may already hold earlier bytes.
    if (v < 0) return nullptr;
    out[n++] = static_cast<unsigned char>(v);
    p = skip_gap(p + 2, gap);
  }
  if (count != nullptr) *count = n;
  return out;
}

char* hextostr(char* out, const char* hex, size_t out_size, size_t gap) {
  if (out_size == 0) return nullptr;
  size_t n = 0;
  const char* p = hex;
  // Keeps one byte free for the terminator, so out_size 4 takes at most three characters.
  while (*p != '\0' && n + 1 < out_size) {
    long v = read_hex(p, 2);
    // The terminator has not been written yet, so after null out must not be read as a string.
    if (v < 0) return nullptr;
    if (v == 0) break;
    out[n++] = static_cast<char>(v);
    p = skip_gap(p + 2, gap);
  }
  out[n] = '\0';
  return out;
}

char* unicodehextobin(char* out, const char* hex, size_t out_size, size_t gap, size_t* count) {
  auto codes = read_unicode_codes(hex, gap, false);
  if (!codes) return nullptr;
  std::mbstate_t state{};
  std::string bytes;
  char mb[MB_LEN_MAX];
  for (wchar_t wc : *codes) {
    // A zero code yields one zero byte here, so in a single-byte encoding "00410000" gives two
    // bytes, "A" and NUL.
    size_t n = std::wcrtomb(mb, wc, &state);
    if (n == static_cast<size_t>(-1)) return nullptr;
    bytes.append(mb, n);
  }
  // Everything is converted into a temporary first, so out is untouched unless the whole result
  // fits.
  if (bytes.size() > out_size) return nullptr;
  std::copy(bytes.begin(), bytes.end(), out);  // bytes, not a string
  if (count != nullptr) *count = bytes.size();
  return out;
}

char* unicodehextostr(char* out, const char* hex, size_t out_size, size_t gap) {
  auto codes = read_unicode_codes(hex, gap, true);
  if (!codes || out_size == 0) return nullptr;
  // With a null target wcstombs only measures; the length leaves out the terminator, hence the + 1
  // in the next test.
  size_t need = std::wcstombs(nullptr, codes->c_str(), 0);
  if (need == static_cast<size_t>(-1) || need + 1 > out_size) return nullptr;
  std::wcstombs(out, codes->c_str(), out_size);
  return out;
}

unsigned long hextonum(const char* hex, int* status) {
  char* end = nullptr;
  // strtoul sets errno only on failure, so an old ERANGE would otherwise be mistaken for its own.
  errno = 0;
  unsigned long v = std::strtoul(hex, &end, 16);
  // The first test rejects a text without digits, the second one with trailing characters: "12G"
  // returns 0x12 with status -1. Leading white space, a sign and "0x" are accepted by strtoul.
  const bool whole = end != hex && *end == '\0' && errno != ERANGE;
  if (status != nullptr) *status = whole ? 0 : -1;
  return v;
}

int check_ascii_code(const char* bytes, int count) {
  if (count <= 0) return -1;
  for (int i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c > 0x7E) return -1;
  }
  return 0;
}

char* snprintf_rbuf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The length vsnprintf reports is dropped, so a caller cannot tell a shortened text from a whole
  // one.
  std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return buf;
}

int vc_snprintf_conform_c99(char* /*buf*/, size_t /*size*/, const char* /*fmt*/, ...) { return -1; }

int vc_vsnprintf_conform_c99(char* /*buf*/, size_t /*size*/, const char* /*fmt*/, va_list /*ap*/) {
  return -1;
}

char* str_cut_short(const char* text, char* out, size_t out_size) {
  if (out_size == 0) return nullptr;
  // Building the result apart from out lets text and out be the same buffer.
  std::string shortened;
  for (const char* p = text; *p != '\0';) {
    if (is_c_space(*p)) {
      // Runs at either end are kept as one blank too: two blanks, "a", CR, LF and "b" become " a
      // b".
      shortened.push_back(' ');
      while (*p != '\0' && is_c_space(*p)) ++p;
    } else {
      shortened.push_back(*p++);
    }
  }
  if (shortened.size() > out_size - 1) {
    out[0] = '\0';
    return nullptr;
  }
  std::memcpy(out, shortened.c_str(), shortened.size() + 1);
  return out;
}

namespace {

// Empty parts vanish in the splitting, so "2.10-3" becomes "2 10 3" and "1..2" becomes "1 2".
std::optional<std::string> converted_version(const char* version) {
  std::vector<std::string> parts;
  string_tokenize(version, ".-", parts);
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined.push_back(' ');
    joined += part;
  }
  return joined;
}

}  // namespace

int conv_version_str(const char* version, char* out, size_t out_size) {
  auto joined = converted_version(version);
  if (!joined || out_size == 0 || joined->size() > out_size - 1) return -1;
  std::memcpy(out, joined->c_str(), joined->size() + 1);
  return 0;
}

int check_mg_ver_str(const char* version, const char* prefix) {
  if (version == nullptr || prefix == nullptr) return -2;
  auto v = converted_version(version);
  auto p = converted_version(prefix);
  if (!v || !p) return -2;
  // Characters are compared, not numeric values. "2.10.3" against prefix "2.10" compares "2 10"
  // with "2 10" and gives 1; a version that ends early, "2" against "2.1", sorts lower and gives
  // -1.
  return v->compare(0, p->size(), *p) < 0 ? -1 : 1;
}

int readfile_to_mem(const char* path, char* buf, size_t size) {
  if (size == 0) return -1;
  std::memset(buf, 0, size);
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return -1;
  // Reading at most size - 1 bytes leaves the last cleared byte as the terminator.
  auto n = sys::read_full(fd->get(), buf, size - 1);
  if (!n) {
    // Wipes what a failed read may have left, so buf is an empty string again.
    std::memset(buf, 0, size);
    return -1;
  }
  char more;
  // One further read tells a file that just fits from a longer one: a file of size - 1 bytes meets
  // its end here and gives 0. A longer file gives -1 with its first size - 1 bytes left in buf.
  auto extra = sys::read_some(fd->get(), &more, 1);
  return extra && *extra == 0 ? 0 : -1;
}

char* strtoupper(char* dst, const char* src) {
  size_t i = 0;
  for (; src[i] != '\0'; ++i) {
    char c = src[i];
    // Only ASCII letters change, whatever the locale. Each character is read before its place is
    // written, so dst may be src; the same holds for strtolower.
    dst[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  dst[i] = '\0';
  return dst;
}

char* strtolower(char* dst, const char* src) {
  size_t i = 0;
  for (; src[i] != '\0'; ++i) {
    char c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  dst[i] = '\0';
  return dst;
}

int strstrcnt(std::string_view text, std::string_view pattern) {
  // find matches an empty pattern without advancing, so the loop below would not end.
  if (pattern.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    // The search resumes behind the whole match, so "aa" counts twice in "aaaa".
    ++n;
  }
  return n;
}

int vector_find(const std::vector<std::string>& v, std::string_view text) {
  for (const std::string& s : v) {
    if (s == text) return 1;
  }
  return 0;
}

char* trim(char* dst, const char* src, const char* set, size_t dst_size) {
  if (dst_size == 0) return dst;
  std::string_view s(src);
  std::string_view chars(set);
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) {
    dst[0] = '\0';
    return dst;
  }
  size_t e = s.find_last_not_of(chars);
  // Both ends are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, which keeps two
  // characters.
  std::string_view kept = s.substr(b, e - b + 1);
  if (kept.size() > dst_size - 1) kept = kept.substr(0, dst_size - 1);
  // The kept part still lies in src, so memmove makes trimming in place possible.
  std::memmove(dst, kept.data(), kept.size());
  dst[kept.size()] = '\0';
  return dst;
}

int scsi_identifier(std::string_view text, bool at_blanks, std::string& vendor,
                    std::string& product, std::string& revision) {
  auto cut = [](std::string_view s, size_t width) {
    // The width is applied before the blanks are stripped, so a field holds at most width
    // characters and may end up empty.
    std::string r(s.substr(0, width));
    del_tail_chars(r, " ");
    return r;
  };
  if (at_blanks) {
    std::vector<std::string> words;
    // words starts empty, so the returned size is the word count of this text; words beyond the
    // third are ignored.
    if (string_tokenize(text, " ", words) < 3) return -1;
    vendor = cut(words[0], 8);
    product = cut(words[1], 16);
    revision = cut(words[2], 4);
    return 0;
  }
  auto field = [&](size_t at, size_t width) {
    // substr throws when it starts beyond the end, so a text too short for a field gives an empty
    // one. Ten characters fill vendor, leave two for product and none for revision, and the result
    // is still 0.
    return at < text.size() ? cut(text.substr(at), width) : std::string();
  };
  vendor = field(0, 8);
  product = field(8, 16);
  revision = field(24, 4);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Trace record

int _trprintf(const char* fmt, ...) {  // NOLINT(bugprone-reserved-identifier)
  char record[924];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(record, sizeof record, fmt, ap);
  va_end(ap);
  // A formatting failure leaves the buffer contents unusable, so an empty record is written
  // instead.
  if (n < 0) record[0] = '\0';
  trprintf("%s", record);
  trflush();
  return 0;
}

}  // namespace qlx::classlib
