/*
 * Matches text against a small set of scanf conversions and fills "%s" formats, walking each
 * pattern by hand. parse_conversion is the only reader of scan conversions: scan_pattern_valid
 * runs it over the whole pattern first, so scan_text can use its results without testing ok again
 * and cannot assign more than kScanFields fields. fill_format reads its output formats with its
 * own code and shares no state with the matcher.
 */
#include "parts/scanpat.h"

#include <algorithm>
#include <bitset>

namespace qlx::parts {

namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Unlike
// isspace, the result does not depend on the locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One conversion of a scan pattern, read from just after its "%".
struct Conversion {
  bool suppress = false;
  size_t width = 0;      // 0: none given
  char conv = 0;         // 's', '[', 'c' or '%'
  std::bitset<256> set;  // for '['
  size_t end = 0;        // pattern index after the conversion
  bool ok = false;
};

// Takes the index just after the "%". A pattern that ends early, an unknown letter or an unclosed
// set returns with ok false and end still 0, so a caller must test ok before moving to end. "%%"
// is accepted only without "*" or width.
Conversion parse_conversion(std::string_view p, size_t i) {
  Conversion c;
  if (i < p.size() && p[i] == '%') {
    c.conv = '%';
    c.end = i + 1;
    c.ok = true;
    return c;
  }
  if (i < p.size() && p[i] == '*') {
    c.suppress = true;
    ++i;
  }
  while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
    // The cap keeps a long run of digits from overflowing the width.
    c.width = std::min<size_t>(c.width * 10 + static_cast<size_t>(p[i] - '0'), 1u << 20);
    ++i;
  }
  if (i >= p.size()) return c;
  char k = p[i++];
  if (k == 's' || k == 'c') {
    c.conv = k;
    c.end = i;
    c.ok = true;
    return c;
  }
  if (k != '[') return c;
  c.conv = '[';
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  std::bitset<256> members;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return c;  // no closing bracket
    unsigned char ch = static_cast<unsigned char>(p[i]);
    // A "]" in first place, also after "^", is a member and does not close the set: "[]a]" matches
    // "]" and "a".
    if (ch == ']' && !first) {
      ++i;
      break;
    }
    bool was_first = first;
    first = false;
    // a range "a-z": a dash between two members, not first, not last, not reversed
    if (ch == '-' && !was_first && i + 1 < p.size() && p[i + 1] != ']') {
      // For "a-z" the "a" is already a member when the dash is reached, so it is looked up again
      // as the low end. A reversed pair such as "z-a" falls through and makes the dash an ordinary
      // member.
      unsigned char lo = static_cast<unsigned char>(p[i - 1]);
      unsigned char hi = static_cast<unsigned char>(p[i + 1]);
      if (lo <= hi) {
        // v is wider than a byte so that the loop can end when hi is 255.
        for (unsigned v = lo; v <= hi; ++v) members.set(v);
        i += 2;
        continue;
      }
    }
    members.set(ch);
    ++i;
  }
  c.set = negate ? ~members : members;
  c.end = i;
  c.ok = true;
  return c;
}

}  // namespace

bool scan_pattern_valid(std::string_view pattern, std::string* why) {
  size_t assigning = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      ++i;
      continue;
    }
    Conversion c = parse_conversion(pattern, i + 1);
    if (!c.ok) {
      if (why) *why = "unsupported conversion";
      return false;
    }
    // "%%" and suppressed conversions store nothing and so use up no field.
    if (c.conv != '%' && !c.suppress) ++assigning;
    i = c.end;
  }
  if (assigning > kScanFields) {
    if (why) *why = "too many conversions";
    return false;
  }
  return true;
}

// With "%[^=]=%s", "lang=C x" gives "lang" and "C" and returns 2, the rest being ignored. "lang"
// alone returns 1, "=x" returns 0 because the set matches nothing, and empty input returns -1.
int scan_text(std::string_view in, std::string_view p, ScanFields& fields) {
  for (auto& f : fields) f.clear();
  if (!scan_pattern_valid(p)) return 0;
  size_t i = 0;
  int done = 0;
  // Suppressed conversions do not raise done, so input that ends after only those still gives -1.
  auto input_failure = [&] { return done == 0 ? -1 : done; };
  for (size_t k = 0; k < p.size();) {
    unsigned char pc = static_cast<unsigned char>(p[k]);
    if (is_space(pc)) {
      while (k < p.size() && is_space(static_cast<unsigned char>(p[k]))) ++k;
      while (i < in.size() && is_space(static_cast<unsigned char>(in[i]))) ++i;
      continue;
    }
    if (pc != '%') {
      if (i >= in.size()) return input_failure();
      if (in[i] != p[k]) return done;
      ++i;
      ++k;
      continue;
    }
    Conversion c = parse_conversion(p, k + 1);
    k = c.end;
    size_t width = c.width == 0 || c.width > kFieldMax ? kFieldMax : c.width;
    size_t start = i;
    switch (c.conv) {
      case '%':
        while (i < in.size() && is_space(static_cast<unsigned char>(in[i]))) ++i;
        if (i >= in.size()) return input_failure();
        if (in[i] != '%') return done;
        ++i;
        continue;
      case 's':
        while (i < in.size() && is_space(static_cast<unsigned char>(in[i]))) ++i;
        if (i >= in.size()) return input_failure();
        start = i;
        while (i < in.size() && i - start < width && !is_space(static_cast<unsigned char>(in[i])))
          ++i;
        break;
      case '[':
        // Unlike %s, neither a set nor %c skips leading white space; a pattern must hold a blank
        // to do that.
        if (i >= in.size()) return input_failure();
        while (i < in.size() && i - start < width && c.set.test(static_cast<unsigned char>(in[i])))
          ++i;
        if (i == start) return done;
        break;
      case 'c': {
        // as many as the width asks and the input still has, at least one
        size_t n = c.width == 0 ? 1 : width;
        if (i >= in.size()) return input_failure();
        // Takes what is left when the input is short: "%3c" with two characters remaining assigns
        // both.
        i += std::min(n, in.size() - i);
        break;
      }
      default:
        return done;
    }
    // The index stays in range because the pattern check at the top limits the assigning
    // conversions.
    if (!c.suppress) fields[static_cast<size_t>(done++)] = std::string(in.substr(start, i - start));
  }
  return done;
}

// "%-4s|%3s" with "ab" and "c" gives "ab  |  c". The bound is tested between steps, so one padded
// field can overshoot max until the final resize.
std::string fill_format(std::string_view f, const std::string* fields, size_t nfields, size_t max) {
  std::string out;
  size_t next = 0;
  for (size_t k = 0; k < f.size() && out.size() < max;) {
    if (f[k] != '%') {
      out.push_back(f[k++]);
      continue;
    }
    size_t j = k + 1;
    if (j < f.size() && f[j] == '%') {
      out.push_back('%');
      k = j + 1;
      continue;
    }
    bool left = false;
    while (j < f.size() &&
           (f[j] == '-' || f[j] == '+' || f[j] == ' ' || f[j] == '#' || f[j] == '0')) {
      // Of the flags only "-" has an effect. "0" is skipped as a flag too, so "%05s" pads to five
      // with blanks.
      if (f[j] == '-') left = true;
      ++j;
    }
    size_t width = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9')
      width = std::min<size_t>(width * 10 + static_cast<size_t>(f[j++] - '0'), 1u << 16);
    size_t prec = std::string::npos;
    if (j < f.size() && f[j] == '.') {
      ++j;
      // A dot without digits means precision 0, which leaves the text empty.
      prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9')
        prec = std::min<size_t>(prec * 10 + static_cast<size_t>(f[j++] - '0'), 1u << 16);
    }
    if (j < f.size() && f[j] == 's') {
      std::string_view v;
      if (next < nfields && fields != nullptr) v = fields[next];
      ++next;
      // a C string ends at its first NUL
      if (size_t z = v.find('\0'); z != std::string_view::npos) v = v.substr(0, z);
      if (prec != std::string::npos && v.size() > prec) v = v.substr(0, prec);
      size_t pad = width > v.size() ? width - v.size() : 0;
      if (!left) out.append(pad, ' ');
      out.append(v);
      if (left) out.append(pad, ' ');
      k = j + 1;
      continue;
    }
    // anything else is not a conversion of ours: copied as it stands
    size_t end = j < f.size() ? j + 1 : j;
    // Copies from the "%" through the unknown letter, so "%5d" stays "%5d" and a lone "%" at the
    // end stays too. No field is used up.
    out.append(f.substr(k, end - k));
    k = end;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace qlx::parts
