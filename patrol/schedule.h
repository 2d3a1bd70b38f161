#pragma once
// Schedule creation: the schedule work of the modes QLXstart, reload and confchg, the makers
// of pat_new_sche.txt (patrol) and pat_sche2.txt (padiag), and the scan of devconf_new.xml
// that finds the disks.
#include <optional>
#include <string>
#include <vector>

namespace qlx::patrol {

class Patrol;

// A disk row found by the scan.
struct ScannedDisk {
  std::string device;  // /dev/sd followed by letters
  int ide = 0;
  std::string serial, vendor, model;
};

struct NonTarget {
  std::string vendor, model;
};

// Loads pat_nontarget.ini.
std::vector<NonTarget> load_nontarget(Patrol& p, const char* fn);
// True when a non-target entry names the disk: the entry's vendor begins with the disk's
// vendor and the entry's model with the disk's model. An empty vendor or model never matches.
bool non_target_match(const std::vector<NonTarget>& list, const std::string& vendor,
                      const std::string& model);
// True for a device path of exactly "/dev/sd" followed by one or more letters.
bool usable_device_path(const std::string& path);

// Scans devconf_new.xml; nullopt when it cannot be opened. The padiag scan also ends a disk
// at a line holding "<dev".
std::optional<std::vector<ScannedDisk>> scan_disks(Patrol& p, bool padiag, const char* fn);

// The disk rows of a schedule file: hdd_all_num of [TEST_SCHEDULE] as it stands, and how
// many of them the file can hold (no more than it has [HDD_SCHEDULE n] sections), which is
// what a run walks.
struct ScheduleRows {
  long declared = 0;
  long usable = 0;
};
ScheduleRows schedule_rows(const std::string& path);

// Writes keys of a schedule file one at a time, each whole or not at all. The first key that
// cannot be written is traced for `fn` and ends the writing: later keys are left alone.
class ScheduleWriter {
 public:
  ScheduleWriter(Patrol& p, const char* fn, const std::string& path)
      : p_(p), fn_(fn), path_(path) {}
  // Writes one key unless an earlier one failed; false once any has failed.
  bool operator()(const std::string& sec, const char* key, const std::string& value);
  bool ok() const { return ok_; }

 private:
  Patrol& p_;
  const char* fn_;
  const std::string& path_;
  bool ok_ = true;
};

int CreateSchedule(Patrol& p);
int UpdateSchedule(Patrol& p);
int CompareSchedule(Patrol& p);
int PadiagCreateSchedule(Patrol& p);

}  // namespace qlx::patrol
