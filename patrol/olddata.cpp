// The older data-file routines of patrol.
#include "patrol/olddata.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/sys.h"
#include "patrol/datafiles.h"
#include "patrol/patrol.h"
#include "patrol/settings.h"

namespace qlx::patrol {

namespace {

// Reads and writes small line-oriented data files, several of them with headers that announce the
// lines after them. get_devlist gathers CPUs, a fixed memory entry and disks from the system's
// device directories, filters the disks through the vendor lists of the disk target file and
// writes a device list that read_dev_file can parse again. read_env_file and the set_next
// functions work instead on streams held in the data-file table of Patrol, and set the position of
// the shared stream before using it. Failures come back as nullopt or -1, many of them with
// messages through ptl_printf.
constexpr size_t kMaxCpus = 128;
constexpr size_t kMaxDisks = 17576;

// A file that cannot be opened gives an empty list, just as an empty file does; callers that must
// tell the two apart pass `ok`.
std::vector<std::string> lines_of(const std::string& path, bool* ok = nullptr) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (ok) *ok = static_cast<bool>(in);
  std::string l;
  while (std::getline(in, l)) {
    StrNrDelete(l);
    out.push_back(l);
  }
  return out;
}

// Index of the line after the first one that begins with `header`, or npos.
size_t after(const std::vector<std::string>& lines, std::string_view header) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(header)) return i + 1;
  return std::string::npos;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string l;
  std::getline(in, l);
  StrNrDelete(l);
  return l;
}

std::string trim(std::string s) {
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) ||
                        std::iscntrl(static_cast<unsigned char>(s.back()))))
    s.pop_back();
  return s;
}

struct TestName {
  int bit;
  const char* name;
};
// Returns a reference to a static table, so callers may keep it. Kinds without tests get the empty
// table, in which no name is found.
const std::vector<TestName>& table_of(EnvValue t) {
  static const std::vector<TestName> cpu = {{1, "fp"}, {2, "fpa"}};
  static const std::vector<TestName> mem = {
      {1, "MSCAN"}, {2, "MARCH"}, {4, "MASEST"}, {8, "BMOVE"}};
  static const std::vector<TestName> hdd = {{1, "sector"}};
  static const std::vector<TestName> none;
  switch (t) {
    case EnvValue::CpuTests:
      return cpu;
    case EnvValue::MemTests:
      return mem;
    case EnvValue::HddTests:
      return hdd;
    default:
      return none;
  }
}

}  // namespace

// ------------------------------------------------------------------------- pat_hddt.txt

std::optional<HddtInfo> read_hddt_file_info(const std::string& path) {
  bool ok = false;
  auto lines = lines_of(path, &ok);
  if (!ok) return std::nullopt;
  HddtInfo info;
  size_t t = after(lines, "[TARGET_INFO]");
  size_t n = after(lines, "[NONTARGET_INFO]");
  // A header on the last line makes the index equal to lines.size(), meaning that no count follows
  // it. Both sections are required, in either order.
  if (t == std::string::npos || t >= lines.size() || n == std::string::npos || n >= lines.size())
    return std::nullopt;
  info.targets = static_cast<int>(std::max(0L, read_decimal(lines[t])));
  info.nontargets = static_cast<int>(std::max(0L, read_decimal(lines[n])));
  return info;
}

std::vector<std::string> read_hddt_file_tarlist(const std::string& path, int count) {
  auto lines = lines_of(path);
  std::vector<std::string> out;
  size_t i = after(lines, "[TARGET_LIST]");
  // Stops at the count, the end of the file or the next bracketed header, whichever comes first,
  // so a count that is too high cannot run into the next section. A missing header leaves i at
  // npos and the list empty.
  for (; i != std::string::npos && i < lines.size() && static_cast<int>(out.size()) < count; ++i) {
    if (lines[i].starts_with("[")) break;
    out.push_back(lines[i].substr(0, 8));
  }
  return out;
}

std::vector<HddtNonTarget> read_hddt_file_nonlist(const std::string& path, int count) {
  auto lines = lines_of(path);
  std::vector<HddtNonTarget> out;
  size_t i = after(lines, "[NONTARGET_LIST]");
  // An entry takes two lines, so i + 1 must exist as well; a vendor line at the end of the file
  // with no product line is dropped.
  for (; i != std::string::npos && i + 1 < lines.size() && static_cast<int>(out.size()) < count;
       i += 2) {
    if (lines[i].starts_with("[") || lines[i + 1].starts_with("[")) break;
    out.push_back({lines[i].substr(0, 8), lines[i + 1].substr(0, 16)});
  }
  return out;
}

// ------------------------------------------------------------------------- pat_devl.txt

std::vector<int> get_cpu_list(const DevlSources& src) {
  std::vector<int> cpus;
  DIR* d = ::opendir(src.cpu_dir.c_str());
  if (!d) return cpus;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Takes cpu0 or cpu12 but not cpufreq or cpuidle; the minimum of four characters guarantees a
    // digit for atoi.
    if (n.size() < 4 || !n.starts_with("cpu") ||
        !std::all_of(n.begin() + 3, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string online = src.cpu_dir + "/" + n + "/online";
    std::ifstream f(online);
    // A CPU with no online file counts as online, as is usual for one that cannot be switched off.
    if (f && first_line(online) == "0") continue;  // an offline CPU
    cpus.push_back(std::atoi(n.c_str() + 3));
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting comes before the cut and the lowest numbers are kept.
  std::sort(cpus.begin(), cpus.end());
  if (cpus.size() > kMaxCpus) cpus.resize(kMaxCpus);
  return cpus;
}

std::vector<int> get_mem_list() { return {0}; }

std::vector<DevlDisk> get_hdd_list(Patrol& p, const DevlSources& src) {
  const char* fn = "get_hdd_list";
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1110", {fn});
  std::vector<DevlDisk> out;
  std::vector<std::string> targets;
  std::vector<HddtNonTarget> nontargets;
  // If the file is missing or lacks a count, both lists stay empty; the vendor test below then
  // admits every vendor and nothing is excluded.
  if (auto info = read_hddt_file_info(p.paths.hddt)) {
    targets = read_hddt_file_tarlist(p.paths.hddt, info->targets);
    nontargets = read_hddt_file_nonlist(p.paths.hddt, info->nontargets);
  }
  std::vector<std::string> names;
  if (DIR* d = ::opendir(src.block_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 2 && n.starts_with("sd") &&
          std::all_of(n.begin() + 2, n.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        names.push_back(n);
    }
    ::closedir(d);
  } else {
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1112", {fn});
    return out;
  }
  // Shorter names come first, so sdz precedes sdaa; plain text order would put sdaa before sdb.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& n : names) {
    if (out.size() >= kMaxDisks) break;
    std::string dev = src.block_dir + "/" + n + "/device";
    if (first_line(dev + "/type") != "0") continue;  // not a direct-access device
    std::string vendor = trim(first_line(dev + "/vendor")).substr(0, 8);
    std::string product = trim(first_line(dev + "/model")).substr(0, 16);
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1610", {fn, 0, "/dev/" + n});
    if (!targets.empty() && std::none_of(targets.begin(), targets.end(),
                                         [&](const std::string& t) { return trim(t) == vendor; }))
      continue;
    bool excluded = std::any_of(nontargets.begin(), nontargets.end(), [&](const HddtNonTarget& e) {
      return trim(e.vendor) == vendor && trim(e.product) == product;
    });
    if (excluded) continue;
    DevlDisk disk;
    // Numbers are given after filtering, so they run from 0 without gaps and a rejected disk uses
    // none.
    disk.number = static_cast<int>(out.size());
    disk.device = "/dev/" + n;
    disk.bus = 'S';
    out.push_back(disk);
  }
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "D1600",
               {fn, "disks", static_cast<unsigned>(out.size())});
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1111", {fn});
  return out;
}

int get_devlist(Patrol& p, const DevlSources& src) {
  const char* fn = "get_devlist";
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1110", {fn});
  std::string text = "[TARGET_CPU]\n";
  for (int c : get_cpu_list(src)) text += std::to_string(c) + "\n";
  text += "[TARGET_MEM]\n";
  for (int m : get_mem_list()) text += std::to_string(m) + "\n";
  text += "[TARGET_HDD]\n";
  // A disk line holds, for example, 0, /dev/sda and S separated by tabs, the form that sscanf in
  // read_dev_file takes.
  for (const auto& d : get_hdd_list(p, src))
    text += qlx::format("%d\t%s\t%c\n", d.number, d.device.c_str(), d.bus);
  // Replaced whole: a reader never sees a list cut short.
  sys::AtomicWrite how;
  how.durability = sys::Durability::File;
  if (auto st = sys::write_file_atomic(p.paths.devl, text, how); !st) {
    // A failure to create the file is reported with its error code; failures in other steps leave
    // just the T1112 trace. Both return -1.
    if (st.error().step.starts_with("create")) {
      int e = st.error().code;
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fopen", e});
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(e)});
      p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {p.paths.devl, " "});
    }
    p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1112", {fn});
    return -1;
  }
  p.ptl_printf(kIsNumber | kRouteDbg, nullptr, "T1111", {fn});
  return 0;
}

std::optional<DevlFile> read_dev_file(const std::string& path) {
  bool ok = false;
  auto lines = lines_of(path, &ok);
  if (!ok) return std::nullopt;
  DevlFile out;
  enum { None, Cpu, Mem, Hdd } section = None;
  for (const auto& l : lines) {
    if (l.starts_with("[TARGET_CPU]")) {
      section = Cpu;
    } else if (l.starts_with("[TARGET_MEM]")) {
      section = Mem;
    } else if (l.starts_with("[TARGET_HDD]")) {
      section = Hdd;
    } else if (section == Cpu || section == Mem) {
      long n = read_decimal(l);
      // The range check keeps n inside the 128-entry bit maps; numbers outside it are passed over.
      if (!l.empty() && n >= 0 && n < 128) (section == Cpu ? out.cpus : out.mems)[n] = true;
    } else if (section == Hdd) {
      DevlDisk d;
      char dev[256] = {};
      char bus = 0;
      // The 255 leaves room for the terminating NUL in dev. A line lacking one of the three
      // fields, or with a bus other than S or I, is skipped.
      if (std::sscanf(l.c_str(), "%d %255s %c", &d.number, dev, &bus) == 3 &&
          (bus == 'S' || bus == 'I')) {
        d.device = dev;
        d.bus = bus;
        out.disks.push_back(d);
      }
    }
  }
  return out;
}

std::optional<std::string> read_para_file(const std::string& path, std::string_view section) {
  bool ok = false;
  auto lines = lines_of(path, &ok);
  size_t i = after(lines, section);
  if (!ok || i == std::string::npos || i >= lines.size()) return std::nullopt;
  return lines[i];
}

// ------------------------------------------------------------------------- pat_env0.ini

std::string num_to_tpname(EnvValue table, int bits) {
  std::string out;
  // For the memory table, 5 gives "MSCAN+MASEST", from 1 and 4. Bits without a table entry are
  // dropped, and 0 gives an empty string.
  for (const auto& t : table_of(table)) {
    if (bits & t.bit) out += (out.empty() ? "" : "+") + std::string(t.name);
  }
  return out;
}

std::optional<int> read_env_file(Patrol& p, std::string_view header, EnvValue kind) {
  FileEntry* e = p.files.find("pat_env0.ini");
  auto bad = [&]() -> std::optional<int> {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3826", {});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {e ? e->path : std::string(), " "});
    return std::nullopt;
  };
  if (!e || !e->open()) return bad();
  // The stream is shared through the table and may stand anywhere, so the search starts again from
  // the beginning.
  std::rewind(e->stream.get());
  char buf[512];
  bool found = false;
  std::string value;
  while (std::fgets(buf, sizeof buf, e->stream.get())) {
    std::string l = buf;
    if (found) {
      value = l;
      break;
    }
    StrNrDelete(l);
    if (l.starts_with(header)) found = true;
  }
  if (!found || value.empty()) return bad();
  std::string v = value;
  StrNrDelete(v);
  switch (kind) {
    case EnvValue::OnOff:
      // OnOff compares the raw line with its newline, so ON without a line end is refused; the
      // other kinds use the copy in v.
      if (value == "ON\n") return 1;
      if (value == "OFF\n") return 0;
      return bad();
    case EnvValue::Timeout: {
      if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) return bad();
      long t = read_decimal(v);
      if (t < 5 || t > 50) {
        p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "W2825", {"timeout value"});
        p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1825", {static_cast<int>(t), "5 to 50"});
        return 45;
      }
      return static_cast<int>(t);
    }
    case EnvValue::Weight: {
      // A minus sign is let through so that -3 reaches the range check and becomes 1 with a
      // warning, instead of failing as a malformed file. Timeout refuses it.
      if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-'))
        return bad();
      long w = read_decimal(v);
      if (w < 1) {
        p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "W2825", {"weight value"});
        p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1825", {static_cast<int>(w), "more than 1"});
        return 1;
      }
      return static_cast<int>(w);
    }
    default: {
      int bits = 0;
      size_t start = 0;
      // The <= lets the empty name after a trailing plus be examined: "fp+" looks up "fp", then
      // "", and fails. An empty value fails the same way. "MSCAN+MASEST" yields 1 | 4 = 5.
      while (start <= v.size()) {
        size_t plus = v.find('+', start);
        std::string name =
            v.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        auto& table = table_of(kind);
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const TestName& t) { return name == t.name; });
        if (it == table.end()) return bad();
        bits |= it->bit;
        if (plus == std::string::npos) break;
        start = plus + 1;
      }
      return bits;
    }
  }
}

// ------------------------------------------------------------------------- schedule stream

int ptl_fseek(Patrol& p, std::FILE* f, const std::string& path, long base, long offset) {
  if (f && std::fseek(f, base + offset, SEEK_SET) == 0) return 0;
  // errno is saved before the messages, since printing them could change it. A null stream has no
  // errno of its own and is reported as EBADF.
  int e = f ? errno : EBADF;
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fseek", e});
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(e)});
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1953", {static_cast<unsigned>(base)});
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1954", {static_cast<unsigned>(offset)});
  return -1;
}

int set_next_data(Patrol& p, long offset, std::string_view bytes) {
  FileEntry* e = p.files.find("pat_new_sche.txt");
  if (!e) return -1;
  // Nothing is opened here: the stream must already be open, and ptl_fseek turns a null one into
  // -1.
  if (ptl_fseek(p, e->stream.get(), e->path, 0, offset) != 0) return -1;
  if (std::fwrite(bytes.data(), 1, bytes.size(), e->stream.get()) != bytes.size()) return -1;
  return std::fflush(e->stream.get()) == 0 ? 0 : -1;
}

int set_next_event(Patrol& p, long x_offset, long o_offset) {
  // The two marks are separate writes: if the second fails, the X already written stays in the
  // file.
  if (set_next_data(p, x_offset, "X") != 0) return -1;
  return set_next_data(p, o_offset, "O");
}

// ------------------------------------------------------------------------- misc

int move_file(Patrol& p, const std::string& from, const std::string& to) {
  auto fail = [&](const std::string& path, int e) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"fopen", e});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1950", {std::strerror(e)});
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {path, " "});
    return -1;
  };
  // The whole source is in memory before the target is touched, so a read failure leaves the
  // target as it was. The source is not removed.
  auto text = sys::read_file(from);
  if (!text) return fail(from, text.error().code);
  // The copy replaces the file at `to` whole.
  sys::AtomicWrite how;
  how.durability = sys::Durability::File;
  if (auto st = sys::write_file_atomic(to, *text, how); !st) {
    if (st.error().step.starts_with("create")) return fail(to, st.error().code);
    return -1;
  }
  return 0;
}

int check_model_file(Patrol& p) {
  const std::string model = sys::env("QLX_Model").value_or("");
  if (model.empty()) {
    p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "W2895", {"QLX_Model"});
    return -1;
  }
  for (const auto& l : lines_of(p.data_dir + "/diag_mdl.txt")) {
    // The last blank splits name from number, so names may contain blanks: "Model A 3" gives
    // "Model A" and 3.
    size_t sp = l.find_last_of(" \t");
    if (sp == std::string::npos) continue;
    std::string name = l.substr(0, sp);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::replace(name.begin(), name.end(), ';', ' ');
    // Equal length is required first, since a comparison over name.size() characters alone would
    // accept a mere prefix of the model. The first matching line wins.
    if (name.size() == model.size() && ptl_strcmp(name, model, name.size()) == 0)
      return static_cast<int>(read_decimal(l.substr(sp + 1)));
  }
  p.ptl_printf(kIsNumber | kRouteTrc, nullptr, "W2825", {"Simultaneous CPU Diag"});
  return 0;
}

}  // namespace qlx::patrol
