// Patrol's small auxiliary routines (see aux_basic.h).
#include "patrol/aux_basic.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/sys.h"
#include "common/timestr.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

namespace {

// Cuts at the first NUL and clears trailing blanks and control characters.
std::string clean_text(std::string_view text, size_t max) {
  // The limit is applied before the NUL search, so text past `max` plays no part. With `max` 8,
  // "ABC", two blanks, a NUL and more text is first cut to five characters at the NUL and then to
  // "ABC".
  std::string s(text.substr(0, std::min(text.size(), max)));
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  while (!s.empty()) {
    // iscntrl takes only values of unsigned char or EOF; without the cast a byte above 0x7f could
    // reach it as a negative number.
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c != ' ' && !std::iscntrl(c)) break;
    s.pop_back();
  }
  return s;
}

// Takes off only blanks and tabs at the end, so that padded table texts can equal identifiers that
// clean_text has already trimmed.
std::string rtrim_blanks(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// ------------------------------------------------------------------------- identification

NonTargetTable NonTargetTable::from_hddt(const std::string& path) {
  NonTargetTable t;
  // Without file info both lists stay empty, and check_identifier then leaves both of its flags
  // false.
  if (auto info = read_hddt_file_info(path)) {
    t.vendors = read_hddt_file_tarlist(path, info->targets);
    t.pairs = read_hddt_file_nonlist(path, info->nontargets);
  }
  return t;
}

IdentifierCheck check_identifier(Patrol& p, std::string_view vendor, std::string_view product,
                                 const NonTargetTable& table) {
  IdentifierCheck r;
  r.vendor = clean_text(vendor, 8);
  r.product = clean_text(product, 16);
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1620", {"vendor ", r.vendor});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1620", {"product", r.product});
  // The comparison is exact apart from the trimming: case and leading blanks count. A vendor that
  // clean_text reduced to nothing matches only a blank entry.
  r.vendor_listed = std::any_of(table.vendors.begin(), table.vendors.end(),
                                [&](const std::string& v) { return rtrim_blanks(v) == r.vendor; });
  // Both texts must match within one entry; the vendor of one pair and the product of another do
  // not add up to a match.
  r.nontarget = std::any_of(table.pairs.begin(), table.pairs.end(), [&](const HddtNonTarget& e) {
    return rtrim_blanks(e.vendor) == r.vendor && rtrim_blanks(e.product) == r.product;
  });
  return r;
}

// ------------------------------------------------------------------------- dumps

void pdump(Patrol& p, const void* data, size_t size) {
  if (!p.debug()) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::string rule(64, '-');
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1999", {rule});
  p.ptl_printf(
      kIsNumber | kRouteDbg, nullptr, "D1900",
      {static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<unsigned>(size)});
  // A size of 20 gives two lines, at offsets 0 and 16; the second holds four real bytes, twelve
  // zero bytes and four characters. A size of 0 gives only the separators and the D1900 line.
  for (size_t off = 0; off < size; off += 16) {
    std::array<unsigned, 4> words{};
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      unsigned char c = off + i < size ? bytes[off + i] : 0;
      // Each byte pushes the earlier ones up, so the bytes 01 02 03 04 give 0x01020304 whatever
      // the byte order of the host.
      words[i / 4] = (words[i / 4] << 8) | c;
      if (off + i < size) chars += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1910",
                 {static_cast<unsigned>(off), words[0], words[1], words[2], words[3], chars});
  }
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1999", {rule});
}

long datafile_evidence(Patrol& p, std::FILE* f, std::string_view name) {
  if (!f) return -1;
  // The position is taken first, both to restore it at the end and to turn away a stream that
  // cannot be positioned before anything reaches the trace.
  long saved = std::ftell(f);
  if (saved < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1998", {name});
  long count = 0;
  std::string line;
  // An int, so that EOF stays distinct from a data byte of 0xff.
  int c;
  // Writes the collected line and starts the next one. It is called once per line, so an empty
  // line is traced and counted too.
  auto put = [&] {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1000", {line});
    line.clear();
    ++count;
  };
  while ((c = std::fgetc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') put();
  }
  // A last line without a newline still counts: "a\nb" gives 2, and so does "a\nb\n", where
  // nothing is left over here.
  if (!line.empty()) put();
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1999");
  // The loop ends with the end-of-file or error flag set; it is cleared before the position goes
  // back, so that the caller can go on reading.
  std::clearerr(f);
  std::fseek(f, saved, SEEK_SET);
  return count;
}

uint64_t bound(uint64_t value, uint64_t unit) {
  if (unit == 0) return value;
  uint64_t rest = value % unit;
  // For 1000 and a unit of 512 the rest is 488, so 24 is added and the result is 1024. The unit
  // need not be a power of two; the sum must fit in 64 bits.
  return rest == 0 ? value : value + (unit - rest);
}

int set_priority(int increment) {
  // nice returns the new nice value, and -1 is a valid one. Only errno, cleared beforehand, tells
  // it from a failure.
  errno = 0;
  int r = ::nice(increment);
  return (r == -1 && errno != 0) ? -1 : 0;
}

// ------------------------------------------------------------------------- processors

CpuIdWords get_cpu_id(const CpuIdWords& saved) { return saved; }

uint16_t conv_type_1(Patrol& p, const CpuIdWords& words) {
  const char* fn = "conv_type_1";
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1110", {fn});
  // The words 0x1, 0x2, 0x3 and 0xf4 give 0x4321: word 0 fills the lowest digit, and the upper 28
  // bits of each word are dropped.
  uint16_t mask = 0;
  for (size_t i = 0; i < words.size(); ++i)
    mask = static_cast<uint16_t>(mask | ((words[i] & 0x0fu) << (4 * i)));
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1998", {"set mask", static_cast<unsigned>(mask)});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1111", {fn});
  return mask;
}

int check_apic_conv(Patrol& p, const std::string& data_dir, uint16_t& mask) {
  std::ifstream in(data_dir + "/apicconv.txt");
  if (!in) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "T1101", {"apicconv.txt", "not found"});
    return -1;
  }
  bool any = false;
  std::string line;
  while (std::getline(in, line)) {
    int apic = 0, cpu = 0;
    char extra = 0;
    // `extra` is there to catch text after the two numbers: "3 5" converts two items and is used,
    // while "3" gives one and "3 5 x" three, and both are skipped.
    int n = std::sscanf(line.c_str(), "%d %d %c", &apic, &cpu, &extra);
    if (n != 2 || cpu < 0 || cpu > 15 || apic < 0) continue;
    // Bits are only added, so those the caller had set remain, and `mask` is unchanged when -1 is
    // returned. The line "3 5" adds 0x0020.
    mask = static_cast<uint16_t>(mask | (1u << cpu));
    any = true;
  }
  if (!any) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "T1100",
                 {"[SMBIOS] Additional CPU Properties (Type 190, SubType 02h) not found"});
    return -1;
  }
  return 0;
}

int check_cpu_list(Patrol& p, int simultaneous, int processors, int fallback) {
  // With `processors` below 1 no value passes. `fallback` is returned as given, without a check
  // against the range.
  if (simultaneous >= 1 && simultaneous <= processors) return simultaneous;
  p.ptl_printf(kIsNumber | kRouteEvent | kRouteTrc, nullptr, "W2825", {"CPU Diag Simultaneously"});
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1825",
               {simultaneous, qlx::format("1 to %d", processors)});
  return fallback;
}

int exec_offline(Patrol& p) {
  p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1110", {"exec_offline"});
  p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1111", {"exec_offline"});
  return 0;
}

int cpuprobe_failed(Patrol& p) {
  p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1110", {"cpuprobe_failed"});
  p.ptl_printf(kIsNumber | kRouteTrc | kRouteDbg, nullptr, "T1111", {"cpuprobe_failed"});
  return 0;
}

// ------------------------------------------------------------------------- time

std::string conv_time_utcdate(time_t t) { return qlx::date2iso8601_std(t); }

namespace {

// Parses "%b %d %H:%M:%S" (and the year when `with_year`) from the whole text.
bool parse_stamp(const std::string& text, bool with_year, struct tm& tm) {
  // strptime sets only the fields its format names, so the others must start from zero.
  tm = {};
  const char* fmt = with_year ? "%b %d %H:%M:%S %Y" : "%b %d %H:%M:%S";
  const char* end = ::strptime(text.c_str(), fmt, &tm);
  // A null `end` means the text does not fit the format. Otherwise it points at the first unused
  // character, and only blanks may follow there: "Jan 5 10:00:00 host" is refused.
  if (!end) return false;
  while (*end == ' ') ++end;
  return *end == '\0';
}

// Blanks at both ends go and each inner run of white space becomes one blank, so "Jan", two blanks
// and "5" come out as "Jan 5".
std::string join_words(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

int set_year_value(std::string_view stamp, time_t now) {
  struct tm tm {};
  if (!parse_stamp(join_words(stamp), false, tm)) return -1;
  struct tm nowtm {};
  localtime_r(&now, &nowtm);
  int year = nowtm.tm_year + 1900;
  tm.tm_year = nowtm.tm_year;
  // A negative value lets mktime find out itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  // With `now` at 2 January 2024, "Dec 31 23:00:00" would fall in December 2024, after `now`, so
  // the year is 2023. When mktime fails, the current year stays.
  if (t != -1 && t > now) --year;
  return year;
}

time_t conv_date_time(std::string_view text) {
  struct tm tm {};
  if (!parse_stamp(join_words(text), true, tm)) return -1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

time_t get_systime_messages(std::string_view line, time_t now) {
  // "Jan", two blanks and "5 10:00:00" take 15 characters, and the 16th is the blank after the
  // stamp. A one-digit day must be padded to two columns; otherwise the next word's first letter
  // gets in and the stamp is refused.
  std::string_view head = line.substr(0, std::min<size_t>(line.size(), 16));
  int year = set_year_value(head, now);
  if (year < 0) return -1;
  // join_words drops the blank at the end of the head, and the year makes the text the form
  // conv_date_time needs, such as "Jan 5 10:00:00 2024".
  return conv_date_time(join_words(head) + " " + std::to_string(year));
}

// ------------------------------------------------------------------------- ana_io.trc

int AnaTrace::inttrace(const std::string& log_dir) {
  if (log_dir.empty()) return -1;
  if (trace_.init(log_dir + "/ana_io.trc", qlx::trace_presets::buffered(4096, 100)) != 0) return -1;
  trace_.purge();
  return 0;
}

void AnaTrace::endtrace() {
  // A call while the trace is not initialised does nothing. The flush has to come before the end,
  // while the trace is still open.
  if (!trace_.initialised()) return;
  trace_.flush();
  trace_.end();
}

long check_extention_count(const std::string& path) {
  auto slash = path.rfind('/');
  // "/var/log/x" is split into "/var/log" and "x.", a bare "x" is looked up in ".", and "/x" keeps
  // its slash so that the root directory is searched.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  long best = -1;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(base)) continue;
    auto v = sys::parse_uint(n.substr(base.size()), 0x7fffffffULL);
    // The comparison is by number, so 12 beats 3, which an order by name would not give.
    if (v && static_cast<long>(*v) > best) best = static_cast<long>(*v);
  }
  ::closedir(d);
  return best;
}

}  // namespace qlx::patrol
