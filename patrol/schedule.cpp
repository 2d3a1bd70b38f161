// The schedule work of patrol: pat_new_sche.txt and pat_sche2.txt from the settings and the
// device configuration.
#include "patrol/schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/ini.h"
#include "common/sys.h"
#include "patrol/entry.h"
#include "patrol/history.h"
#include "patrol/patrol.h"

namespace qlx::patrol {

namespace {

// Longest target list, in characters, that add_target lets build up before it starts leaving items
// out.
constexpr size_t kTargetListMax = 511;

// Any stat failure counts as absent, so a path that cannot be reached looks the same as a missing
// file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// The text between the first ">" and the next "<", or nullopt.
std::optional<std::string> attr_value(const std::string& line) {
  // The first ">" ends the opening tag, so an attr element holding AB12 gives AB12. An element
  // with nothing between its tags gives an empty string, not nullopt. Both marks must be on the
  // same line.
  size_t gt = line.find('>');
  if (gt == std::string::npos) return std::nullopt;
  size_t lt = line.find('<', gt + 1);
  if (lt == std::string::npos) return std::nullopt;
  return line.substr(gt + 1, lt - gt - 1);
}

// Replaces a schedule file whole: a crash leaves the old file or the new one, never a part.
bool replace_file(const std::string& path, const std::string& data) {
  return sys::write_file_atomic(path, data).ok();
}

// An item that would push the list past the limit is left out whole, never cut, and a shorter one
// after it may still fit. With 502 characters in the list, "/dev/sdb" makes 511 and goes in, while
// "/dev/sdab" would make 512 and is dropped.
void add_target(std::string& list, const std::string& item) {
  std::string next = list.empty() ? item : list + "," + item;
  if (next.size() <= kTargetListMax) list = next;
}

// Saved disk rows of an old schedule, for carrying addresses over.
struct SavedRow {
  std::string device, serial, address;
};

// Builds the whole schedule in memory and replaces the file only at the end, so a failure on the
// way leaves the old schedule as it was. With `carry` null each disk starts at address zero;
// otherwise a disk whose serial number is among the saved rows takes over that row's address.
// Returns 0, or -1 when the device configuration cannot be opened or the file cannot be written.
int create_schedule(Patrol& p, const std::vector<SavedRow>* carry) {
  const char* fn = "CreateSchedule";
  p.trace("[%s] Start.\n", fn);
  ReadEnvIni(p);
  const auto& s = p.settings;
  std::string text;
  std::string targets;
  text += "[CPU_SCHEDULE]\n";
  text += s.cpu_on ? "cpu_exe=ON\ncpu_next_go=ON\n" : "cpu_exe=OFF\ncpu_next_go=OFF\n";
  text += "[MEM_SCHEDULE]\n";
  if (s.mem_on) {
    text += "mem_exe=ON\n";
    // Memory gets next_go only when the CPU test is off, so the two are never both marked to go
    // first.
    text += s.cpu_on ? "mem_next_go=OFF\n" : "mem_next_go=ON\n";
  } else {
    text += "mem_exe=OFF\nmem_next_go=OFF\n";
  }
  if (s.cpu_on) add_target(targets, "CPU");
  if (s.mem_on) add_target(targets, "Memory");

  auto disks = scan_disks(p, false, fn);
  if (!disks) {
    // Without the device configuration an existing schedule keeps its disk rows and their
    // addresses; only a missing one is written with the CPU and memory sections alone.
    if (!exists(p.paths.sche) && !replace_file(p.paths.sche, text))
      p.trace("[%s] Can't open %s.\n", fn, p.paths.sche.c_str());
    p.trace("[%s] end.( -1 )\n", fn);
    return -1;
  }
  // Only even rows can start with next_go=ON, and at most hdd_max of them; `remembered` ends as
  // the last even row that found no room, or 0 if all did. Five disks with hdd_max 1: row 0 is ON,
  // rows 1 and 3 are OFF as odd rows, rows 2 and 4 are OFF for lack of room, and hdd_next_gusu
  // becomes 4. UpdateSchedule follows the same rule and must be changed together with this one.
  int even_on = 0;
  int remembered = 0;
  int n = 0;
  for (const auto& d : *disks) {
    std::string address = "0x0000000000000000";
    if (carry) {
      // Rows are matched by serial number and not by device name, so a disk that now has another
      // /dev/sd path keeps its address. The first saved row with the serial wins; a disk without a
      // match keeps the zero address.
      for (size_t k = 0; k < carry->size(); ++k) {
        // The whole serial number: SER10 is not SER1.
        if (d.serial == (*carry)[k].serial) {
          address = (*carry)[k].address;
          p.trace("[%s] HDD(%d) match!!\n", "CompareSchedule", static_cast<int>(k));
          break;
        }
      }
    }
    text += qlx::format("[HDD_SCHEDULE %d]\n", n);
    text += qlx::format("serial_number=%s\n", d.serial.c_str());
    if (!s.hdd_on) {
      text += "hdd_exe=OFF\nhdd_next_go=OFF\n";
    } else if (n % 2 == 1) {
      text += "hdd_exe=ON\nhdd_next_go=OFF\n";
    } else if (even_on < s.hdd_max_data) {
      text += "hdd_exe=ON\nhdd_next_go=ON\n";
      ++even_on;
    } else {
      text += "hdd_exe=ON\nhdd_next_go=OFF\n";
      remembered = n;
    }
    text += qlx::format("address=%s\n", address.c_str());
    text += qlx::format("device_name=%s\n", d.device.c_str());
    text += qlx::format("hdd_ide=%d\n", d.ide);
    if (s.hdd_on) add_target(targets, d.device);
    ++n;
  }
  text += "[TEST_SCHEDULE]\n";
  text += qlx::format("hdd_all_num=%d\n", n);
  text += qlx::format("hdd_timeout=%d\n", s.hdd_timeout);
  text += qlx::format("hdd_max=%d\n", s.hdd_max_data);
  text += qlx::format("hdd_next_gusu=%d\n", remembered);
  text += "hdd_next_kisu=1\n";
  text += qlx::format("hdd_start_kigu=%d\n", 1);
  text += qlx::format("cpu_timeout=%d\n", s.cpu_timeout);
  text += qlx::format("mem_timeout=%d\n", s.mem_timeout);
  if (!replace_file(p.paths.sche, text)) {
    p.trace("[%s] Can't open %s.\n", fn, p.paths.sche.c_str());
    p.trace("[%s] end.( -1 )\n", fn);
    return -1;
  }
  // The history is touched only after the schedule is in place; a failed write has already
  // returned above.
  ptl_change_hist(p, p.mode(), targets);
  ptl_change_hist2(p, p.mode());
  p.trace("[%s] end.( 0 )\n", fn);
  return 0;
}

}  // namespace

bool usable_device_path(const std::string& path) {
  // 7 is the length of "/dev/sd", so the bare prefix is refused. "/dev/sdab" passes, "/dev/sda1"
  // fails on its digit, and the "NO DATA" that scan_disks stores for an unterminated path fails on
  // the prefix.
  if (!path.starts_with("/dev/sd") || path.size() == 7) return false;
  for (size_t i = 7; i < path.size(); ++i) {
    char c = path[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::vector<NonTarget> load_nontarget(Patrol& p, const char* fn) {
  std::vector<NonTarget> list;
  long number = GetPrivateProfileInt("NON_TARGETLIST", "number", 1, p.paths.nontarget);
  // A count out of range yields an empty list, not an error: the scan goes on and no disk is
  // excluded by vendor and model.
  if (number < 0 || number > 65536) {
    p.trace("[%s] hdd_non Alloc Error.(size= %d byte)\n", fn,
            static_cast<int>(number * 1024 > INT32_MAX ? INT32_MAX : number * 1024));
    return list;
  }
  for (long i = 0; i < number; ++i) {
    std::string section = qlx::format("LIST%ld", i);
    NonTarget e;
    e.vendor = GetPrivateProfileString(section, "vendor", "NO_DATA", p.paths.nontarget, 512);
    e.model = GetPrivateProfileString(section, "model", "NO_DATA", p.paths.nontarget, 512);
    list.push_back(std::move(e));
  }
  return list;
}

bool non_target_match(const std::vector<NonTarget>& list, const std::string& vendor,
                      const std::string& model) {
  // Every string starts with the empty string, so without this test a disk with neither vendor nor
  // model would match the first filled entry and be excluded.
  if (vendor.empty() || model.empty()) return false;
  for (const auto& e : list) {
    if (e.vendor.empty() || e.model.empty()) continue;
    // The entry must be as long as the disk's text or longer: an entry model "ABC123" excludes a
    // disk that reports "ABC", but an entry "ABC" does not exclude a disk that reports "ABC123".
    if (e.vendor.starts_with(vendor) && e.model.starts_with(model)) return true;
  }
  return false;
}

// Walks the XML line by line with two flags instead of a parser. Outside a disk it waits for a dev
// line with a /dev/sd path; inside, `type_open` means the disk is not yet known to be an HDD;
// after that it gathers serial, vendor and model until the status line decides whether a row is
// added. Each element must therefore keep its tag and value on one line. A readable file without
// disks gives an empty vector, which callers treat as success, unlike nullopt.
std::optional<std::vector<ScannedDisk>> scan_disks(Patrol& p, bool padiag, const char* fn) {
  std::ifstream in(p.paths.devconf_new);
  if (!in) {
    p.trace("[%s] Can't Open %s.\n", fn, p.paths.devconf_new.c_str());
    return std::nullopt;
  }
  std::vector<NonTarget> nontarget = load_nontarget(p, fn);
  std::vector<ScannedDisk> out;
  bool in_disk = false, type_open = false;
  std::string device;
  int ide = 0;
  std::string serial, vendor, model;  // carried from disk to disk
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 4094) line.resize(4094);
    // The software part ends the scan for good; no disk after this line is looked at.
    if (has(line, "<dev") && has(line, "type") && has(line, "SOFTWARE")) {
      p.trace("[%s] Read Skip because XML Line is %s.\n", fn, "SOFTWARE");
      break;
    }
    if (!in_disk) {
      size_t at = line.find("/dev/sd");
      if (has(line, "<dev") && has(line, "phypath") && at != std::string::npos) {
        p.trace("[%s] String is Hit(%s)\n", fn, line.c_str());
        // The path runs up to its closing quote. Without one the device becomes "NO DATA", which
        // usable_device_path refuses later, so the disk never reaches the schedule.
        size_t quote = line.find('"', at);
        device = quote == std::string::npos ? "NO DATA" : line.substr(at, quote - at);
        ide = has(line, "/IDE") ? 1 : 0;
        in_disk = true;
        // A line with "LogicalDrive" ahead of the device path is taken as a disk at once. For the
        // others the type is open and a type line has to say HDD first.
        type_open = line.substr(0, at).find("LogicalDrive") == std::string::npos;
      }
      continue;
    }
    // The patrol scan stays in the disk across nested dev lines until a closing tag; the padiag
    // scan leaves it at the next dev line as well.
    if (has(line, "</dev>") || (padiag && has(line, "<dev"))) {
      in_disk = false;
      continue;
    }
    if (!has(line, "<attr")) continue;
    // While the type is open, other attributes are passed over, so a serial, vendor or model
    // placed before the type line is not picked up.
    if (type_open) {
      if (has(line, "\"scsi_type\"") || has(line, "\"ide_type\"") || has(line, "\"type\"")) {
        if (has(line, ">HDD<")) {
          p.trace("[%s] Type is HDD(%s)\n", fn, device.c_str());
          type_open = false;
        } else {
          p.trace("[%s] Type not HDD(%s)\n", fn, device.c_str());
          // Leaving the disk here makes the scan ignore the rest of its attributes and wait for
          // the next dev line.
          in_disk = false;
        }
      }
      continue;
    }
    if (has(line, "\"status\"")) {
      // The status line settles the disk. With the type open again, further attributes are skipped
      // unless another type line says HDD, so serial, vendor and model have to come before the
      // status to count for this row.
      type_open = true;
      // The angle brackets tie the test to the whole value: "ok" passes, "not ok" does not.
      if (!(has(line, ">ok<") || has(line, ">OK<") || has(line, ">Ok<") ||
            has(line, ">Operational<") || has(line, ">operational<"))) {
        p.trace("[%s] status not ok(%s)\n", fn, device.c_str());
        continue;
      }
      p.trace("[%s] status is ok(%s)\n", fn, device.c_str());
      if (non_target_match(nontarget, vendor, model)) {
        p.trace("[%s] Non Target Match( xml_vendor=%s, xml_model=%s )\n", fn, vendor.c_str(),
                model.c_str());
        continue;
      }
      if (!usable_device_path(device)) {
        p.trace("[%s] Device path not usable, disk skipped(%s)\n", fn, device.c_str());
        continue;
      }
      out.push_back({device, ide, serial, vendor, model});
    } else if (has(line, "\"S/N\"")) {
      if (auto v = attr_value(line)) {
        serial = *v;
        p.trace("[%s] S/N(%s)\n", fn, serial.c_str());
      } else {
        p.trace("[%s] Failed to Get S/N(%s)\n", fn, line.c_str());
      }
    } else if (has(line, "\"vendor\"")) {
      if (auto v = attr_value(line)) {
        vendor = *v;
        p.trace("[%s] vendor(%s)\n", fn, vendor.c_str());
      } else {
        p.trace("[%s] Failed to Get vendor(%s)\n", fn, line.c_str());
      }
    } else if (has(line, "\"model\"")) {
      if (auto v = attr_value(line)) {
        model = *v;
        p.trace("[%s] model(%s)\n", fn, model.c_str());
      } else {
        p.trace("[%s] Failed to Get model(%s)\n", fn, line.c_str());
      }
    }
  }
  return out;
}

ScheduleRows schedule_rows(const std::string& path) {
  ScheduleRows r;
  r.declared = GetPrivateProfileInt("TEST_SCHEDULE", "hdd_all_num", 0, path);
  // A count that is missing, zero or negative means no rows, and the sections are not counted at
  // all.
  if (r.declared <= 0) return r;
  long present = 0;
  for (const auto& name : GetPrivateProfileSectionNames(path, size_t{1} << 24)) {
    if (name.starts_with("HDD_SCHEDULE ")) ++present;
  }
  // The smaller number wins, so a wrong count cannot send callers through sections that are not
  // there. hdd_all_num=5 with three sections gives 3; hdd_all_num=2 with three sections gives 2.
  r.usable = std::min(r.declared, present);
  return r;
}

bool ScheduleWriter::operator()(const std::string& sec, const char* key, const std::string& value) {
  // Once a write has failed `ok_` stays false and nothing more is written. Callers can thus issue
  // several writes and test only the last result.
  if (ok_ && !WritePrivateProfileString(sec, key, value, path_)) {
    p_.trace("[%s] Can't write %s of [%s] in %s.\n", fn_, key, sec.c_str(), path_.c_str());
    ok_ = false;
  }
  return ok_;
}

// Starts from nothing: no saved rows are passed, so all disk addresses become zero.
int CreateSchedule(Patrol& p) { return create_schedule(p, nullptr); }

// Changes the switches of the existing schedule in place. The device configuration is not scanned,
// so the disk rows and their addresses stay. Returns -1 when there is no schedule and -2 when a
// key cannot be written; sched_main makes a new schedule only for -1.
int UpdateSchedule(Patrol& p) {
  const char* fn = "UpdateSchedule";
  const std::string& f = p.paths.sche;
  p.trace("[%s] Start.\n", fn);
  if (!exists(f)) {
    p.trace("[%s] Not Found %s.\n", fn, f.c_str());
    p.trace("[%s] end.( -1 )\n", fn);
    return -1;
  }
  ReadEnvIni(p);
  const auto& s = p.settings;
  // Every key is written whole or not at all; the first that cannot be written ends the update.
  ScheduleWriter put(p, fn, f);
  auto failed = [&] {
    p.trace("[%s] end.( -2 )\n", fn);
    return -2;
  };
  const char* cpu = s.cpu_on ? "ON" : "OFF";
  put("CPU_SCHEDULE", "cpu_exe", cpu);
  // This one test also covers the cpu_exe write above, because a failure sticks.
  if (!put("CPU_SCHEDULE", "cpu_next_go", cpu)) return failed();
  p.trace("[%s] Cpu Update OK.\n", fn);
  put("MEM_SCHEDULE", "mem_exe", s.mem_on ? "ON" : "OFF");
  if (!put("MEM_SCHEDULE", "mem_next_go", s.mem_on && !s.cpu_on ? "ON" : "OFF")) return failed();
  p.trace("[%s] Memory Update OK.\n", fn);
  long rows = schedule_rows(f).usable;
  // The limit comes from the schedule file itself, not from the settings just read.
  long max = GetPrivateProfileInt("TEST_SCHEDULE", "hdd_max", 128, f);
  // All rows are switched off first. The loop below then only has to turn rows on, and odd rows
  // and those beyond the limit keep next_go=OFF from here.
  for (long n = 0; n < rows; ++n) {
    std::string sec = qlx::format("HDD_SCHEDULE %ld", n);
    put(sec, "hdd_exe", "OFF");
    put(sec, "hdd_next_go", "OFF");
  }
  long remembered = 0;
  if (s.hdd_on) {
    long even_on = 0;
    for (long n = 0; n < rows; ++n) {
      std::string sec = qlx::format("HDD_SCHEDULE %ld", n);
      put(sec, "hdd_exe", "ON");
      if (n % 2 != 0) continue;
      // With six rows and a limit of 2, rows 0 and 2 get next_go=ON and row 4 is remembered for
      // hdd_next_gusu.
      if (even_on < max) {
        put(sec, "hdd_next_go", "ON");
        ++even_on;
      } else {
        remembered = n;
      }
    }
  }
  put("TEST_SCHEDULE", "hdd_next_gusu", std::to_string(remembered));
  put("TEST_SCHEDULE", "hdd_start_kigu", "1");
  // The results of the disk writes above were not looked at; a failure in any of them shows here.
  if (!put("TEST_SCHEDULE", "hdd_next_kisu", "1")) return failed();
  p.trace("[%s] Hdd Update OK.\n", fn);
  ptl_change_hist2(p, p.mode());
  p.trace("[%s] end.( 0 )\n", fn);
  return 0;
}

// Rebuilds the schedule from the current device configuration while keeping the addresses of disks
// already known. Returns -1 when there is no schedule to start from and -2 when the rebuild fails,
// which leaves the old file in place; callers act differently on the two.
int CompareSchedule(Patrol& p) {
  const char* fn = "CompareSchedule";
  const std::string& f = p.paths.sche;
  p.trace("[%s] Start.\n", fn);
  if (!exists(f)) {
    p.trace("[%s] Not Found %s.\n", fn, f.c_str());
    p.trace("[%s] end.( -1 )\n", fn);
    return -1;
  }
  // The rows the file holds; a count beyond them is refused.
  auto rows_of = schedule_rows(f);
  long rows = rows_of.usable;
  if (rows_of.declared > rows)
    p.trace("[%s] hdd_type Alloc Error.(size= %d byte)\n", fn,
            static_cast<int>(
                std::min<long long>(static_cast<long long>(rows_of.declared) * 1536, INT32_MAX)));
  // The old rows have to be read into memory before create_schedule runs, since it replaces the
  // very file they come from.
  std::vector<SavedRow> saved;
  for (long n = 0; n < rows; ++n) {
    std::string sec = qlx::format("HDD_SCHEDULE %ld", n);
    SavedRow r;
    r.device = GetPrivateProfileString(sec, "device_name", "NO DATA", f, 512);
    r.serial = GetPrivateProfileString(sec, "serial_number", "NO DATA", f, 512);
    r.address = GetPrivateProfileString(sec, "address", "0x00000000", f, 512);
    saved.push_back(std::move(r));
  }
  if (create_schedule(p, &saved) != 0) {
    p.trace("[%s] end.( -2 )\n", fn);
    return -2;
  }
  p.trace("[%s] end.( 0 )\n", fn);
  return 0;
}

// The padiag counterpart of create_schedule. It keeps no rows from the former schedule: start
// addresses come from a separate backup file, looked up by device path and not by serial number.
int PadiagCreateSchedule(Patrol& p) {
  const char* fn = "PadiagCreateSchedule";
  p.trace("[%s] Start.\n", fn);
  ReadPadiagIni(p);
  const auto& s = p.padiag;
  std::string text;
  std::string targets;
  text += "[CPU_SCHEDULE]\n";
  text += s.cpu ? "cpu=ON\n" : "cpu=OFF\n";
  text += "[MEM_SCHEDULE]\n";
  text += s.mem ? "mem=ON\n" : "mem=OFF\n";
  if (s.cpu) add_target(targets, "CPU");
  if (s.mem) add_target(targets, "Memory");
  auto disks = scan_disks(p, true, fn);
  if (!disks) {
    // As in create_schedule, an existing file is left alone when the device configuration cannot
    // be opened, and only a missing one gets the CPU and memory sections. The result is -1 either
    // way.
    if (!exists(p.paths.sche2) && !replace_file(p.paths.sche2, text))
      p.trace("[%s] Can't open %s.\n", fn, p.paths.sche2.c_str());
    p.trace("[%s] end.( -1 )\n", fn);
    return -1;
  }
  int n = 0;
  for (const auto& d : *disks) {
    // The lookup key is the device path cut to 63 characters; a disk without an entry starts at
    // address zero.
    std::string key = d.device.substr(0, 63);
    std::string address =
        GetPrivateProfileString("HDD_NEXT_LBA", key, "0x0000000000000000", p.paths.lba_bup, 512);
    text += qlx::format("[HDD_SCHEDULE %d]\n", n);
    text += s.hdd ? "hdd=ON\n" : "hdd=OFF\n";
    text += qlx::format("address=%s\n", address.c_str());
    text += qlx::format("device_name=%s\n", d.device.c_str());
    text += qlx::format("hdd_ide=%d\n", d.ide);
    if (s.hdd) add_target(targets, d.device);
    ++n;
  }
  text += "[TEST_SCHEDULE]\n";
  text += qlx::format("hdd_all_num=%d\n", n);
  text += qlx::format("level=%d\n", s.level);
  text += qlx::format("time=%d\n", s.time);
  if (!replace_file(p.paths.sche2, text)) {
    p.trace("[%s] Can't open %s.\n", fn, p.paths.sche2.c_str());
    p.trace("[%s] end.( -1 )\n", fn);
    return -1;
  }
  PadiagChangeHist(p, p.mode(), targets);
  PadiagChangeHist2(p, p.mode());
  p.trace("[%s] end.( 0 )\n", fn);
  return 0;
}

// Picks the schedule work by run mode. Returns -1 only for a failed reload or confchg; QLXstart
// and modes without schedule work end with 0.
int sched_main(Patrol& p) {
  const char* fn = "sched_main";
  p.trace("[%s] Patrol Schedule Creation Started.\n", fn);
  // With start true the limit is not looked at. The call sets the run's start time, and the
  // general clock keeps the seconds it has counted.
  p.run.check_time(true, 0);
  ptl_histfile_cntl(p, patrol_history_path(p));
  ptl_histfile_cntl(p, padiag_history_path(p));
  // Shared ending for patrol schedule failures: it also issues message E3823, which the padiag
  // failure below does not.
  auto patrol_failed = [&] {
    p.ptl_file_cntl(2, 0xFF, nullptr);
    p.ptl_printf(kIsNumber | kRouteEvent, nullptr, "E3823");
    p.trace("[%s] Error:Patrol Schedule Creation Error Ended.\n", fn);
    return -1;
  };
  switch (p.mode()) {
    case kModeReload: {
      // An update that cannot write its keys fails as such: remaking the schedule would lose
      // the disks' addresses.
      int r = UpdateSchedule(p);
      // A missing schedule (-1) is made afresh, and the mode fails only if that fails too; a
      // failed write (-2) is final.
      if (r == -2 || (r != 0 && CreateSchedule(p) != 0)) return patrol_failed();
      // Reload is the one mode here that also makes the padiag schedule. If this fails, the patrol
      // schedule written just before stays.
      if (PadiagCreateSchedule(p) != 0) {
        p.ptl_file_cntl(2, 0xFF, nullptr);
        p.trace("[%s] Error:Padiag Schedule Creation Error Ended.\n", fn);
        return -1;
      }
      break;
    }
    case kModeConfchg: {
      int r = CompareSchedule(p);
      if (r == -1) {
        // There are no old addresses to carry over, so the disks start at zero.
        if (CreateSchedule(p) != 0) return patrol_failed();
      } else if (r == -2) {
        return patrol_failed();
      } else {
        p.trace("[%s] Patrol Confchg Succedd.\n", fn);
      }
      break;
    }
    case kModeQLXstart:
      // A failure at start is only traced, and the mode still ends with 0.
      if (CompareSchedule(p) != 0) {
        p.trace("[%s] Patrol QLXstart Not Create Schedule.\n", fn);
      } else {
        p.trace("[%s] Patrol QLXstart Create Schedule.\n", fn);
      }
      break;
    default:
      p.trace("[%s] Not Create Schedule.\n", fn);
      break;
  }
  p.trace("[%s] Patrol Schedule Creation Ended.\n", fn);
  return 0;
}

}  // namespace qlx::patrol
