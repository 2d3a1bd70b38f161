// Typed formatting of message formats.
#include "patrol/msgformat.h"

#include <algorithm>

namespace qlx::patrol {

// Expands printf-like formats by hand from typed arguments. format_message walks the format once,
// copies plain characters and collects the flags, width, precision and length of a conversion in a
// Spec; integer() then turns a number into a sign or base prefix and digits, and pad() brings it
// to the width. Arguments are consumed strictly from left to right, those for a * width or
// precision included, so their order must match the format. The MsgArg readers convert between the
// number types and give an empty text or 0 when the kind does not fit.
std::string_view MsgArg::text() const {
  if (const auto* s = std::get_if<std::string_view>(&v_)) return *s;
  return {};
}

long long MsgArg::as_signed() const {
  if (const auto* v = std::get_if<long long>(&v_)) return *v;
  if (const auto* v = std::get_if<unsigned long long>(&v_)) return static_cast<long long>(*v);
  return 0;
}

unsigned long long MsgArg::as_unsigned() const {
  if (const auto* v = std::get_if<long long>(&v_)) return static_cast<unsigned long long>(*v);
  if (const auto* v = std::get_if<unsigned long long>(&v_)) return *v;
  return 0;
}

namespace {

// A width or precision of -1 means that the format gave none.
struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = -1;
  int precision = -1;
  int bits = 32;  // width of the integer argument
};

std::string digits(unsigned long long v, unsigned base, bool upper) {
  if (v == 0) return "0";
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s.push_back(set[v % base]);
    v /= base;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::string pad(const std::string& body, const Spec& sp, const std::string& prefix = {},
                bool numeric = false) {
  size_t len = body.size() + prefix.size();
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) return prefix + body;
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.left) return prefix + body + std::string(fill, ' ');
  // Zeros go between prefix and digits: -42 at width 6 becomes -00042. A precision turns zero fill
  // off, and the left flag has already won above.
  if (numeric && sp.zero && sp.precision < 0) return prefix + std::string(fill, '0') + body;
  return std::string(fill, ' ') + prefix + body;
}

std::string integer(const MsgArg* a, char conv, const Spec& sp) {
  bool is_signed = conv == 'd' || conv == 'i';
  unsigned long long mask = sp.bits >= 64 ? ~0ULL
                                          : (sp.bits == 16  ? 0xffffULL
                                             : sp.bits == 8 ? 0xffULL
                                                            : 0xffffffffULL);
  std::string prefix;
  std::string body;
  if (is_signed) {
    long long v = a ? a->as_signed() : 0;
    if (sp.bits < 64) {
      if (sp.bits == 8)
        v = static_cast<signed char>(v);  // NOLINT(bugprone-signed-char-misuse): %hhd sign-extends
      else if (sp.bits == 16)
        v = static_cast<short>(v);
      else
        v = static_cast<int>(v);
    }
    // Negating in unsigned arithmetic keeps the smallest long long valid, whose magnitude does not
    // fit the signed type.
    unsigned long long mag =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    body = digits(mag, 10, false);
    if (v < 0)
      prefix = "-";
    else if (sp.plus)
      prefix = "+";
    else if (sp.space)
      prefix = " ";
  } else {
    // The mask cuts a sign-extended argument to its length: -1 prints as ffffffff with %x and as
    // ff with %hhx.
    unsigned long long v = (a ? a->as_unsigned() : 0) & mask;
    unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    body = digits(v, base, conv == 'X');
    if ((sp.alt && v != 0 && (conv == 'x' || conv == 'X')) || conv == 'p')
      prefix = conv == 'X' ? "0X" : "0x";
    if (sp.alt && conv == 'o' && body[0] != '0') body.insert(body.begin(), '0');
  }
  if (sp.precision >= 0) {
    // As in C, value 0 with precision 0 prints no digits. Otherwise the precision is a minimum
    // digit count that leaves out the sign, so -42 with %.5d gives -00042.
    if (sp.precision == 0 && body == "0") body.clear();
    if (body.size() < static_cast<size_t>(sp.precision))
      body.insert(0, static_cast<size_t>(sp.precision) - body.size(), '0');
  }
  return pad(body, sp, prefix, true);
}

}  // namespace

std::string format_message(std::string_view fmt, MsgArgs args) {
  std::string out;
  size_t next = 0;
  // Past the last argument this gives nullptr, which integer() reads as 0 and %s as an empty text.
  auto take = [&]() -> const MsgArg* { return next < args.size() ? &args[next++] : nullptr; };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    size_t start = i++;
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.left = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '#')
        sp.alt = true;
      else
        break;
    }
    auto number = [&](int& into) {
      if (i < fmt.size() && fmt[i] == '*') {
        const MsgArg* a = take();
        long long v = a ? a->as_signed() : 0;
        into = static_cast<int>(v < -100000 ? -100000 : v > 100000 ? 100000 : v);
        ++i;
        return;
      }
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (fmt[i] - '0');
        // Clamping after each digit keeps the next multiplication by ten within int, however long
        // the run of digits is.
        if (v > 100000) v = 100000;
        ++i;
      }
      into = v;
    };
    number(sp.width);
    // A width below -1 can come only from *: -8 means left-aligned in 8 columns.
    if (sp.width < -1) {
      sp.left = true;
      sp.width = -sp.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      number(sp.precision);
      if (sp.precision < 0) sp.precision = 0;
    }
    while (i < fmt.size()) {
      char l = fmt[i];
      if (l == 'h') {
        // The first h gives 16 bits, the second 8.
        sp.bits = sp.bits == 16 ? 8 : 16;
      } else if (l == 'l' || l == 'j' || l == 'z' || l == 't' || l == 'L' || l == 'q') {
        sp.bits = 64;
      } else {
        break;
      }
      ++i;
    }
    // The format ended inside a conversion, so the unfinished piece is copied out from its percent
    // sign.
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    switch (conv) {
      case '%':
        out.push_back('%');
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        out += integer(take(), conv, sp);
        break;
      case 'p': {
        Spec p = sp;
        p.bits = 64;
        out += integer(take(), 'p', p);
        break;
      }
      case 'c': {
        const MsgArg* a = take();
        std::string s(1, a ? static_cast<char>(a->as_signed()) : '\0');
        if (a && a->is_text()) s = std::string(a->text().substr(0, 1));
        out += pad(s, sp);
        break;
      }
      case 's': {
        const MsgArg* a = take();
        std::string s;
        if (a) s = a->is_text() ? std::string(a->text()) : std::to_string(a->as_signed());
        if (sp.precision >= 0 && s.size() > static_cast<size_t>(sp.precision))
          s.resize(sp.precision);
        out += pad(s, sp);
        break;
      }
      default:
        // No value argument is taken here, so the conversions that follow keep their places.
        out.append(fmt.substr(start, i - start + 1));
        break;
    }
  }
  return out;
}

}  // namespace qlx::patrol
