#pragma once
// String utilities of the class library: small functions over NUL-terminated character
// buffers and string vectors, and the copying token splitter safe_strtok.
//
// No function allocates a result for its caller: results go into buffers the caller owns
// (with their size where one is given), into a string vector the caller passes, or into a
// buffer owned by the object. None writes a trace line, none throws, and pointer arguments
// are not checked unless a comment says so.
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"

namespace qlx::classlib {

// Splits a text at any character of a delimiter set without touching the caller's text.
// Call first() once, then next() until it answers null; first() may start over. Tokens are
// never empty (runs of delimiters and leading or trailing ones are skipped). A returned
// token lives in the object and stays valid until the next call or the object's end.
class safe_strtok {
 public:
  safe_strtok() = default;
  virtual ~safe_strtok() = default;

  // Keeps copies of text and delimiters (each up to a NUL, as in the buffer it comes from);
  // the first token, or null when the text holds none.
  const char* first(std::string_view text, std::string_view delims);
  // The next token, or null at the end.
  const char* next();

 private:
  std::string text_;
  std::string delims_;
  std::string token_;
  std::optional<size_t> pos_;  // start of the unsplit rest in text_; none when used up
};

// Appends every non-empty token of text (split at any character of delims, as safe_strtok)
// to out; returns out's size afterwards, earlier contents included.
int string_tokenize(std::string_view text, std::string_view delims, std::vector<std::string>& out);

// Matches text against a pattern of literal characters and fields written "%" ("%%" is one
// literal percent sign). A field takes the text up to the first occurrence of the pattern
// character after the "%" (to the end when the "%" ends the pattern) and may be empty.
// Clears out and appends one string per field; the number of fields, or -1 on a mismatch
// (text and pattern must end together).
int ultra_sscanf(std::string_view text, std::string_view pattern, std::vector<std::string>& out);

// Replaces every occurrence of pattern in the NUL-terminated buf of `size` bytes,
// in place, searching on behind each inserted replacement. Returns buf, or null when a
// replacement would make the text longer than size - 1 (the replacements already made stay).
// An empty pattern leaves buf as it is.
char* strrpc(char* buf, const char* pattern, const char* replacement, size_t size);
// The same on a string limited to size - 1 characters: true, or false where the char version
// gives null (buf then holds the replacements made so far).
bool strrpc(std::string& buf, std::string_view pattern, std::string_view replacement, size_t size);

// Number of occurrences of c in text.
int strcnt(std::string_view text, char c);
// Copies text up to, not including, the first stop character (or to its end) into dst,
// terminates the copy; returns dst.
char* strccpy(char* dst, const char* text, char stop);
// strccpy copying at most max characters (dst needs max + 1 bytes).
char* strcncpy(char* dst, const char* text, char stop, size_t max);
// The first character of text that belongs to set; null when none does or text is empty.
const char* strchrs(const char* text, const char* set);
// 0 when every character is a decimal digit (also for the empty text); -1 otherwise.
int isnumstr(std::string_view text);
// 0 when all characters are letters (isengstr) or letters and digits (isnumengstr); -1
// otherwise.
int isengstr(std::string_view text);
int isnumengstr(std::string_view text);
// Copies src to dst when they differ, then removes every trailing character that belongs to
// set; returns dst.
char* del_tail_chars(const char* src, char* dst, const char* set);
// The same in place on a string.
std::string& del_tail_chars(std::string& text, std::string_view set);

// Checks that text is valid EUC-JP (by an iconv conversion EUC-JP to EUC-JP). Answers text
// itself when it is; another non-null pointer (only to compare, never to dereference) when
// the check stops at an invalid or incomplete sequence; null when the check cannot run.
const char* check_char_code_euc(const char* text);

// How bintohex treats what the output already holds.
enum class HexOutput {
  Replace,  // the output is emptied first (agentpoll)
  Append,   // the digits are appended to what it holds (HostInventory)
};
// Writes each of `count` bytes as two upper-case hexadecimal digits ("%02X"), separator (may
// be null) between pairs, into out of out_size bytes; digits and separators are appended only
// as far as they fit, so out never holds more than out_size - 1 characters. Returns out.
char* bintohex(char* out, const unsigned char* bytes, size_t out_size, size_t count,
               const char* separator, HexOutput mode = HexOutput::Replace);

// Parses pairs of hexadecimal digits, each pair followed by `gap` characters that are passed
// over, into out (at most out_size bytes); *count (when given) receives the number of bytes.
// hextostr stops at a zero byte and NUL-terminates out (out_size counts the terminator).
// Null on a pair that is not hexadecimal.
unsigned char* hextobin(unsigned char* out, const char* hex, size_t out_size, size_t gap,
                        size_t* count = nullptr);
char* hextostr(char* out, const char* hex, size_t out_size, size_t gap);
// The same for two-byte character codes (four hexadecimal digits each), converted to
// multibyte characters of the current locale (wcstombs). unicodehextostr stops at a zero
// code and NUL-terminates out; unicodehextobin converts every code and gives the byte count.
// Null on a code that is not hexadecimal or does not convert.
char* unicodehextobin(char* out, const char* hex, size_t out_size, size_t gap,
                      size_t* count = nullptr);
char* unicodehextostr(char* out, const char* hex, size_t out_size, size_t gap);
// Hexadecimal text to a number; *status is 0 only when the whole text converted without a
// range error, -1 otherwise.
unsigned long hextonum(const char* hex, int* status);

// 0 when each of the `count` bytes is printable ASCII (0x20 to 0x7E); -1 otherwise or when
// count is not positive.
int check_ascii_code(const char* bytes, int count);
// vsnprintf into buf; returns buf.
char* snprintf_rbuf(char* buf, size_t size, const char* fmt, ...) QLX_PRINTF(3, 4);
// Always -1; write nothing.
int vc_snprintf_conform_c99(char* buf, size_t size, const char* fmt, ...) QLX_PRINTF(3, 4);
int vc_vsnprintf_conform_c99(char* buf, size_t size, const char* fmt, va_list ap) QLX_PRINTF(3, 0);

// Copies text into out (out_size bytes) with every run of white space (CR and LF included)
// replaced by one blank; null, with out emptied, when the result does not fit.
char* str_cut_short(const char* text, char* out, size_t out_size);
// The "."- and "-"-separated parts of a version text joined by single blanks, into out;
// 0, or -1 when the result is longer than out_size - 1.
int conv_version_str(const char* version, char* out, size_t out_size);
// Compares the converted form of version with the converted form of prefix over the
// prefix's length: -1 when smaller, 1 when equal or greater, -2 on a null argument or a
// failed conversion.
int check_mg_ver_str(const char* version, const char* prefix);
// Reads at most size bytes of a file into buf, which is cleared first; 0 when the whole file
// fitted, -1 otherwise (a file of size bytes or more does not fit: buf stays terminated).
int readfile_to_mem(const char* path, char* buf, size_t size);

// Case-converted copy of src into dst; returns dst.
char* strtoupper(char* dst, const char* src);
char* strtolower(char* dst, const char* src);
// Number of non-overlapping occurrences of pattern in text (0 for an empty pattern).
int strstrcnt(std::string_view text, std::string_view pattern);
// 1 when v holds text, 0 otherwise.
int vector_find(const std::vector<std::string>& v, std::string_view text);
// Copies src without its leading and trailing characters of set into dst (dst_size bytes,
// cut to dst_size - 1 characters); returns dst.
char* trim(char* dst, const char* src, const char* set, size_t dst_size);

// Splits a SCSI identification text into vendor (8), product (16) and revision (4)
// characters, trailing blanks removed: at_blanks splits at runs of blanks (vendor, then
// product, then revision, each cut to its width), otherwise at the fixed positions 0, 8 and
// 24. 0, or -1 when at_blanks finds fewer than three words.
int scsi_identifier(std::string_view text, bool at_blanks, std::string& vendor,
                    std::string& product, std::string& revision);

// Formats one record (cut to 923 characters) and writes it as text, never as a format, to
// the process's buffered trace (common/trace.h process_trace), then flushes it. Returns 0.
int _trprintf(const char* fmt, ...) QLX_PRINTF(1, 2);  // NOLINT(bugprone-reserved-identifier)

}  // namespace qlx::classlib
