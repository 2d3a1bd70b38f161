// The settings readers of patrol.
#include "patrol/settings.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "common/ini.h"
#include "patrol/datafiles.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

// Reads the leading number and ignores what follows: " 45 min" gives 45, "-5x" gives -5, and text
// without digits gives 0. There is no error result, so callers cannot tell "0" from bad text.
long read_decimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // Stopping here keeps the result within a 32-bit int, at most 1000000009, so callers can cast
    // it. "12345678901" stops after nine digits as 123456789.
    if (v > 100000000L) break;  // far beyond every limit read here
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Pairs each header line with the next line that is neither blank, a comment nor a header.
// "[time]", "# seconds", "600" gives the pair "[time]" and "600". Pairs are appended to `out` in
// file order, so a header that occurs twice gives two pairs and the later one wins in the readers
// below. Returns false only when the file cannot be opened.
bool read_line_pairs(const std::string& path, const std::vector<std::string_view>& headers,
                     std::vector<std::pair<std::string, std::string>>& out) {
  // The "e" flag closes the descriptor on exec, so programs started by this process do not inherit
  // it.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  std::string pending;  // the header waiting for its value
  bool waiting = false;
  char buf[256];
  // A longer line arrives in pieces. For a value, the first piece is kept and the rest is ignored
  // unless it begins with a header.
  while (std::fgets(buf, 255, f)) {  // lines of at most 254 characters
    std::string line = buf;
    if (line.empty() || line[0] == '#' || line[0] == '\n') continue;
    StrNrDelete(line);
    if (line.empty()) continue;
    bool is_header = false;
    for (auto h : headers) {
      if (line.starts_with(h)) {
        // A header right after another header takes its place, and the first gets no pair. Text
        // behind the header on the same line is ignored.
        pending = std::string(h);
        waiting = true;
        is_header = true;
        break;
      }
    }
    if (is_header) continue;
    if (waiting) {
      out.emplace_back(pending, line);
      waiting = false;
    }
  }
  std::fclose(f);
  return true;
}

namespace {

// Keeps a timeout within 5 to 50: 3 becomes 5 and 90 becomes 50. Text without digits reads as 0
// and so becomes 5.
int clamp_timeout(long v) { return v < 5 ? 5 : v > 50 ? 50 : static_cast<int>(v); }

}  // namespace

// Loads the patrol settings and copies the test names to the parameter file. The test names are
// cleared first; switches and timeouts whose header is absent keep the value they had.
void ReadEnvIni(Patrol& p) {
  const char* fn = "ReadEnvIni";
  auto& s = p.settings;
  p.trace("[%s] Start.\n", fn);
  s.cpu_test.clear();
  s.mem_test.clear();
  s.hdd_test.clear();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!read_line_pairs(p.paths.env0,
                       {"[CPUDIAG_EXE]", "[CPUDIAG_TEST]", "[CPUDIAG_TIMEOUT]", "[MEMDIAG_EXE]",
                        "[MEMDIAG_TEST]", "[MEMDIAG_TIMEOUT]", "[HDDDIAG_EXE]", "[HDDDIAG_TEST]",
                        "[HDDDIAG_TIMEOUT]"},
                       pairs)) {
    p.trace("[%s] File Open Failed.( %s )\n", fn, p.paths.env0.c_str());
    p.trace("[%s] Default Value Set.\n", fn);
    // Without the file only timeouts and test names get defaults. The on/off switches and
    // hdd_max_data stay as they were, because the function returns before reading the maximum.
    s.cpu_timeout = s.mem_timeout = s.hdd_timeout = 45;
    s.cpu_test = "Instruction+Register";
    s.mem_test = "BMOVE";
    s.hdd_test = "sector";
    WritePrivateProfileString("CPUDIAG_PARAM", "tp", s.cpu_test, p.paths.para);
    WritePrivateProfileString("MEMDIAG_PARAM", "tp", s.mem_test, p.paths.para);
    WritePrivateProfileString("HDDDIAG_PARAM", "tp", s.hdd_test, p.paths.para);
    p.trace("[%s] Warning End.\n", fn);
    return;
  }
  for (auto& [header, raw] : pairs) {
    std::string value = raw.substr(0, 511);
    // Only capitals at the start of the value count: "ON" is on, while "on" is off here, although
    // ReadPadiagIni accepts it.
    bool on = value.starts_with("ON");
    if (header == "[CPUDIAG_EXE]") {
      s.cpu_on = on;
      p.trace("[%s] CPUDIAG_EXE = %d ( 0->OFF, 1->ON).\n", fn, s.cpu_on);
    } else if (header == "[MEMDIAG_EXE]") {
      s.mem_on = on;
      p.trace("[%s] MEMDIAG_EXE = %d ( 0->OFF, 1->ON).\n", fn, s.mem_on);
    } else if (header == "[HDDDIAG_EXE]") {
      s.hdd_on = on;
      p.trace("[%s] HDDDIAG_EXE = %d ( 0->OFF, 1->ON).\n", fn, s.hdd_on);
    } else if (header == "[CPUDIAG_TEST]") {
      s.cpu_test = value;
      WritePrivateProfileString("CPUDIAG_PARAM", "tp", value, p.paths.para);
      p.trace("[%s] CPUDIAG_TEST = %s.\n", fn, value.c_str());
    } else if (header == "[MEMDIAG_TEST]") {
      s.mem_test = value;
      WritePrivateProfileString("MEMDIAG_PARAM", "tp", value, p.paths.para);
      p.trace("[%s] MEMDIAG_TEST = %s.\n", fn, value.c_str());
    } else if (header == "[HDDDIAG_TEST]") {
      s.hdd_test = value;
      WritePrivateProfileString("HDDDIAG_PARAM", "tp", value, p.paths.para);
      p.trace("[%s] HDDDIAG_TEST = %s.\n", fn, value.c_str());
    } else if (header == "[CPUDIAG_TIMEOUT]") {
      s.cpu_timeout = clamp_timeout(read_decimal(value));
      p.trace("[%s] CPUDIAG_TIMEOUT = %d.\n", fn, s.cpu_timeout);
    } else if (header == "[MEMDIAG_TIMEOUT]") {
      s.mem_timeout = clamp_timeout(read_decimal(value));
      p.trace("[%s] MEMDIAG_TIMEOUT = %d.\n", fn, s.mem_timeout);
    } else if (header == "[HDDDIAG_TIMEOUT]") {
      s.hdd_timeout = clamp_timeout(read_decimal(value));
      p.trace("[%s] HDDDIAG_TIMEOUT = %d.\n", fn, s.hdd_timeout);
    }
  }
  // The disk maximum comes from the parameter file and is not clamped. With 0 or less,
  // create_schedule gives no disk row next_go=ON.
  s.hdd_max_data =
      static_cast<int>(GetPrivateProfileInt("HDDDIAG_PARAM", "max", 128, p.paths.para));
  p.trace("[%s] End.\n", fn);
}

void ReadPadiagIni(Patrol& p) {
  const char* fn = "ReadPadiagIni";
  auto& s = p.padiag;
  p.trace("[%s] Start.\n", fn);
  std::vector<std::pair<std::string, std::string>> pairs;
  // "[year]" has no branch below, but listing it makes its line count as a header, so it is never
  // taken as the value of a header before it.
  if (!read_line_pairs(p.paths.padiag, {"[cpu]", "[mem]", "[hdd]", "[level]", "[time]", "[year]"},
                       pairs)) {
    p.trace("[%s] File Open Failed.( %s )\n", fn, p.paths.padiag.c_str());
    p.trace("[%s] Default Value Set.\n", fn);
    // Without the file all three tests are off, so the padiag schedule is still made, with each
    // test marked OFF.
    s.cpu = s.mem = s.hdd = 0;
    s.level = 1;
    s.time = 3600;
    p.trace("[%s] Warning End.\n", fn);
    return;
  }
  for (auto& [header, value] : pairs) {
    // "on" and "ON" are accepted but "On" is not; whatever else the value holds means off.
    bool on = value.starts_with("on") || value.starts_with("ON");
    if (header == "[cpu]") {
      s.cpu = on;
      p.trace("[%s] cpu = %d ( 0->off, 1->on).\n", fn, s.cpu);
    } else if (header == "[mem]") {
      s.mem = on;
      p.trace("[%s] mem = %d ( 0->off, 1->on).\n", fn, s.mem);
    } else if (header == "[hdd]") {
      s.hdd = on;
      p.trace("[%s] hdd = %d ( 0->off, 1->on).\n", fn, s.hdd);
    } else if (header == "[level]") {
      // Level and time are stored as read, with no range check here; read_decimal's bound makes
      // the casts fit.
      s.level = static_cast<int>(read_decimal(value));
      p.trace("[%s] level = %d.\n", fn, s.level);
    } else if (header == "[time]") {
      s.time = static_cast<int>(read_decimal(value));
      p.trace("[%s] time = %d.\n", fn, s.time);
    }
  }
  p.trace("[%s] End.\n", fn);
}

}  // namespace qlx::patrol
