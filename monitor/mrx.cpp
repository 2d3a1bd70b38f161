// mrx: one sub-command per run, framed by the operation log and the process registry.
#include "monitor/mrx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/ini.h"
#include "common/mrxmsg.h"
#include "common/proc_identity.h"
#include "common/subprocess.h"

namespace qlx::mrx {

namespace {

// Runs one sub-command: run_mrx starts the session and the operation log, registers the pid, lets
// CommandLine turn the words into a Command and hands that to one handler, whose result becomes
// the exit code. Settings and the process registry are ini files shared between runs, so handlers
// group related reads under a file lock and reach both through the Session. The disk commands load
// the mount sections into a table and work from that copy; the list command writes each change to
// the file first and to the table second.
constexpr long kDefaultMaxMountp = 256;

// Unsupported stands for words that were recognised and counted but have no handler here. Such a
// run passes through all the framing and ends with kUnsupported, whereas a refused command line
// yields no Command and ends with 1.
enum class Cmd {
  QlxStart,
  QlxEnd,
  SyslogIp,
  SyslogTest,
  Unsupported,
  ResourceIp,
  ResourceEnable,
  ResourceDisable,
  ResourceList,
  ResourceSet,
  ResourceReport,
  ResourceTest,
};

// The parser builds this by position, as in Command{cmd, address, device, on}, so the order of the
// fields matters.
struct Command {
  Cmd cmd = Cmd::Unsupported;
  std::string address;  // enable/disable
  std::string device;   // set: cpu, memory, memory_virtual or disk.<mount point>
  bool on = false;      // set
};

// The command line being checked: the words, their count and the trace of refusals.
class CommandLine {
 public:
  // The vector is kept by reference and must outlive the parser. Members are initialised in the
  // order of their declaration, so argc_ has to stay declared before n_, which is computed from
  // it.
  CommandLine(const std::vector<std::string>& argv, Session& s)
      : argv_(argv), s_(s), argc_(static_cast<int>(argv.size())), n_(argc_ - 1) {}

  // The command, or nullopt after a refusal (traced).
  std::optional<Command> parse() {
    // This also covers an empty vector: argc_ is then 0 and n_ is -1, so argv_[1] is not touched.
    if (n_ < 1) {
      s_.trace("ERROR: parameter count error(argc=%d). \n", argc_);
      return std::nullopt;
    }
    const std::string& w1 = argv_[1];
    if (w1 == "QLXstart" || w1 == "QLXend") {
      if (n_ != 1) {
        s_.trace("ERROR: parameter count error(argv=%s, argc=%d).\n", w1.c_str(), argc_);
        return std::nullopt;
      }
      return Command{w1 == "QLXstart" ? Cmd::QlxStart : Cmd::QlxEnd};
    }
    if (w1 != "syslog" && w1 != "resource" && w1 != "vdk") {
      s_.trace("ERROR: parameter error(Not Supported Parameter, %s).\n", w1.c_str());
      return std::nullopt;
    }
    // The branches below read argv_[2] through w2() without a test of their own, so this check
    // must come before them.
    if (n_ < 2) {
      s_.trace("ERROR: Nothing 3rdParameter Error(argv=%s, argc=%d).\n", w1.c_str(), argc_);
      return std::nullopt;
    }
    if (w1 == "syslog") return syslog();
    if (w1 == "vdk") return vdk();
    return resource();
  }

 private:
  const std::string& w1() const { return argv_[1]; }
  const std::string& w2() const { return argv_[2]; }

  std::optional<Command> count_error() {
    s_.trace("ERROR: parameter count error(argv=%s %s, argc=%d).\n", w1().c_str(), w2().c_str(),
             argc_);
    return std::nullopt;
  }
  std::optional<Command> not_supported() {
    s_.trace("ERROR: parameter error(Not Supported Parameter, %s %s).\n", w1().c_str(),
             w2().c_str());
    return std::nullopt;
  }
  std::optional<Command> exactly_two(Cmd c) {
    if (n_ != 2) return count_error();
    return Command{c};
  }
  // enable/disable [address]
  std::optional<Command> with_address(Cmd c) {
    if (n_ > 3) return count_error();
    Command cmd{c};
    // Without a third argument the address stays empty, which makes cmd_resource_switch fall back
    // on the stored one.
    if (n_ == 3) {
      if (s_.ip_check(argv_[3]) != 0) {
        s_.trace("ERROR: mrx_ip_check() error(%s).\n", argv_[3].c_str());
        return std::nullopt;
      }
      cmd.address = argv_[3];
    }
    return cmd;
  }

  // Even commands that end as Unsupported have their words counted: "syslog filter" is accepted as
  // Unsupported, while "syslog filter x" is a count error.
  std::optional<Command> syslog() {
    const std::string& w = w2();
    if (w == "ip") return exactly_two(Cmd::SyslogIp);
    if (w == "test") return exactly_two(Cmd::SyslogTest);
    if (w == "enable" || w == "disable") return with_address(Cmd::Unsupported);
    if (w == "filter" || w == "forwarding" || w == "machine") return exactly_two(Cmd::Unsupported);
    if (w == "set")
      return n_ > 6 ? count_error() : std::optional<Command>(Command{Cmd::Unsupported});
    return not_supported();
  }

  std::optional<Command> vdk() {
    const std::string& w = w2();
    if (w == "enable" || w == "disable" || w == "status") return exactly_two(Cmd::Unsupported);
    s_.trace("ERROR: parameter error(argv=%s %s).\n", w1().c_str(), w.c_str());
    return std::nullopt;
  }

  std::optional<Command> resource() {
    const std::string& w = w2();
    if (w == "ip") return exactly_two(Cmd::ResourceIp);
    if (w == "list") return exactly_two(Cmd::ResourceList);
    if (w == "report") return exactly_two(Cmd::ResourceReport);
    if (w == "test") return exactly_two(Cmd::ResourceTest);
    if (w == "enable") return with_address(Cmd::ResourceEnable);
    if (w == "disable") return with_address(Cmd::ResourceDisable);
    if (w == "set") return resource_set();
    return not_supported();
  }

  std::optional<Command> resource_set() {
    // The count leaves out the program name: "resource set cpu on" gives 4, with the device in
    // argv_[3] and the switch word in argv_[4].
    if (n_ != 4) return count_error();
    const std::string& dev = argv_[3];
    // cmd_resource_set cuts the mount point out at the first slash, so a disk device without one
    // must be refused here: "disk./home" passes, "disk.home" does not.
    const bool disk = dev.compare(0, 5, "disk.") == 0 && dev.find('/') != std::string::npos;
    if (!disk && dev != "cpu" && dev != "memory" && dev != "memory_virtual") {
      s_.trace("ERROR: parameter error(Device Not Supported, %s).\n", dev.c_str());
      return std::nullopt;
    }
    if (argv_[4] != "on" && argv_[4] != "off") {
      s_.trace("ERROR: parameter error(Not on/off, %s).\n", argv_[4].c_str());
      return std::nullopt;
    }
    return Command{Cmd::ResourceSet, "", dev, argv_[4] == "on"};
  }

  const std::vector<std::string>& argv_;
  Session& s_;
  const int argc_;  // with the program name
  const int n_;     // the arguments after it
};

// Any failure of stat counts as absent, a directory that may not be searched included, and the
// kind of file is not looked at.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool settings_exist(Session& s) {
  if (file_exists(s.settings_path())) return true;
  s.trace("ERROR: mrx_set.ini does not exist.\n");
  return false;
}

// ---- syslog ----

// The address standing at the start of `rest`, in its family's standard form; "" if none.
std::string address_of(std::string_view rest) {
  // The colon is tested first because an IPv6 address may itself end in dotted form, while an IPv4
  // address holds no colon.
  int family = 0;
  if (rest.find(':') != std::string_view::npos)
    family = AF_INET6;
  else if (rest.find('.') != std::string_view::npos)
    family = AF_INET;
  else
    return {};
  // Without a delimiter the position is npos and substr takes the whole rest. inet_pton then
  // accepts the word only if all of it is an address.
  size_t end = rest.find_first_of(" \t\n\"");
  const std::string word(rest.substr(0, end));
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(family, word.c_str(), buf) != 1) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, buf, text, sizeof text)) return {};
  return text;
}

// A missing configuration file and one without an address print the same two lines and both return
// kOk; only the trace tells them apart.
int cmd_syslog_ip(Session& s, std::FILE* out, const MrxOptions& opts) {
  const std::string addr = syslog_forward_address(opts.syslog_conf, s);
  if (addr.empty())
    std::fprintf(out, "disabled\nNO_DATA\n");
  else
    std::fprintf(out, "enabled\n%s\n", addr.c_str());
  return kOk;
}

int cmd_syslog_test(Session& s) {
  if (s.dirs().data.empty()) return kFail;
  MrxSettings settings;
  check_config_file(settings);
  std::string text = "mrxsyslogtest";
  std::ifstream in(s.dirs().data + "/mrx_test_log.dat");
  if (!in) {
    s.trace("WARNING: mrx_test_log.dat does not exist. use default test data.\n");
  } else {
    // The first line with its line feed, at most 511 characters.
    std::string line;
    char c;
    while (line.size() < 511 && in.get(c)) {
      line += c;
      if (c == '\n') break;
    }
    // An existing file replaces the default text even when it is empty; the message then carries
    // the prefix alone.
    text = line;
  }
  const std::string msg = "MRX::ZNPKqlx:" + text + "\n";
  ::syslog(LOG_NOTICE | mrx_syslog_facility(settings.facility), "%s", msg.c_str());
  return kOk;
}

// ---- resource settings ----

int cmd_resource_ip(Session& s, std::FILE* out) {
  if (!settings_exist(s)) return kFail;
  std::optional<long> enable;
  std::optional<std::string> ip;
  {
    // Both keys are read under one hold of the lock, so the switch and the address belong to the
    // same state of the file. The lock is released before the address is checked and printed.
    FileLock lk = s.file_lock(kLockSettings);
    if (!lk) return kFail;
    enable = ini_int(s.settings_path(), "RESOURCE", "enable");
    ip = ini_get(s.settings_path(), "RESOURCE", "ip_address");
  }
  // A missing value reads as disabled, like any number other than 1.
  const bool on = enable && *enable == 1;
  std::fprintf(out, "%s\n", on ? "enabled" : "disabled");
  const bool valid = ip && !ip->empty() && s.ip_check(*ip) == 0;
  std::fprintf(out, "%s\n", valid ? ip->c_str() : "NO_DATA");
  s.set_ok_word(on ? "ENABLE" : "DISABLE");
  s.set_note(valid ? *ip : "IP Address No Data");
  return kOk;
}

int cmd_resource_switch(Session& s, const Command& c, bool on) {
  if (!settings_exist(s)) return kFail;
  // The address is stored before the switch is written, so a failure between the two leaves the
  // switch as it was. Without a new address a stored one must exist, for disabling as well as for
  // enabling.
  if (!c.address.empty()) {
    s.set_note(c.address);
    if (s.write_setting("RESOURCE", "ip_address", c.address) != 0) return kFail;
  } else {
    bool lock_failed = false;
    auto ip = s.setting("RESOURCE", "ip_address", &lock_failed);
    // The lock flag is tested before the value, so a lock that could not be had is not reported as
    // a missing address.
    if (lock_failed) return kFail;
    if (!ip || ip->empty()) {
      s.trace("ERROR: ipadress does not exist in inifile.\n");
      s.set_note("IP Address No Data");
      return kFail;
    }
    s.set_note(*ip);
  }
  return s.write_setting("RESOURCE", "enable", on ? "1" : "0") == 0 ? kOk : kFail;
}

// ---- the mount-point table ----

struct MountSection {
  std::string section;  // MOUNTnnn
  bool exists = false;  // the section is in the file
  std::optional<std::string> name;
  std::optional<std::string> status;  // the raw value; nullopt when the key is missing
  // A missing key and a text that does not parse both give nullopt, which mount_status_update
  // treats like a number outside 0 to 3.
  std::optional<long> status_value() const {
    if (!status) return std::nullopt;
    auto v = sys::parse_leading_int(*status, LONG_MIN, LONG_MAX);
    if (!v) return std::nullopt;
    return static_cast<long>(v->value);
  }
  bool named() const { return name && !name->empty(); }
  // A slot can be taken over when its status is present but empty, or is 3 (not_exist). A section
  // that lacks the status key is not free, and an old name does not keep a slot from being free.
  bool free() const {
    if (!exists || !status) return false;
    return status->empty() || status_value() == 3;
  }
};

// The number is padded to at least three digits: 7 gives MOUNT007 and 1000 gives MOUNT1000.
std::string mount_section_name(long i) { return format("MOUNT%03ld", i); }

// The table of sections MOUNT000 .. max-1, read under one settings lock; nullopt when the
// lock cannot be had.
std::optional<std::vector<MountSection>> read_mount_table(Session& s, long max) {
  FileLock lk = s.file_lock(kLockSettings);
  if (!lk) return std::nullopt;
  const std::string ini = s.settings_path();
  const auto names = GetPrivateProfileSectionNames(ini);
  std::vector<MountSection> table;
  // Sections missing from the file still get an entry, with exists left false, so entry i stands
  // for section number i. A max of zero or less gives an empty table.
  for (long i = 0; i < max; ++i) {
    MountSection m;
    m.section = mount_section_name(i);
    for (const auto& n : names)
      if (n == m.section) m.exists = true;
    if (m.exists) {
      m.name = ini_get(ini, m.section, "name");
      m.status = ini_get(ini, m.section, "status");
    }
    table.push_back(std::move(m));
  }
  return table;
}

// "none" means that there is no readable number, while a number outside 0 to 3 comes out as
// "unknown" from mount_status_word.
std::string status_word_of(const MountSection& m) {
  auto v = m.status_value();
  return v ? mount_status_word(*v) : "none";
}

// Brings each named slot in line with the mounted list; a nullopt from mount_status_update means
// that nothing is written. A failed write ends the loop, and the changes written before it stay in
// the file.
int update_mount_table(Session& s, std::vector<MountSection>& table,
                       const std::vector<std::string>& mounted) {
  for (auto& m : table) {
    if (!m.named()) continue;
    bool present = false;
    for (const auto& p : mounted)
      if (p == *m.name) present = true;
    auto next = mount_status_update(m.status_value(), present);
    if (!next) continue;
    const std::string value = std::to_string(*next);
    // This trace must come before the assignment below, because status_word_of reads the old
    // status from the table entry.
    s.trace("mount point status is changed. mount_point=%s, %s -> %s.\n", m.name->c_str(),
            status_word_of(m).c_str(), mount_status_word(*next));
    if (s.write_setting(m.section, "status", value) != 0) return kFail;
    m.status = value;
  }
  return kOk;
}

int add_new_mount_points(Session& s, std::vector<MountSection>& table,
                         const std::vector<std::string>& mounted) {
  for (const auto& p : mounted) {
    bool known = false;
    // The name alone decides, whatever the status, so a point that already has a slot is not given
    // a second one.
    for (const auto& m : table)
      if (m.name && *m.name == p) known = true;
    if (known) continue;
    MountSection* slot = nullptr;
    for (auto& m : table)
      if (m.free()) {
        slot = &m;
        break;
      }
    // A full table is no failure: the point is left out with a warning and the next one is tried.
    if (!slot) {
      s.trace("WARNING: mount_point(%s) is not written into inifile.\n", p.c_str());
      continue;
    }
    // The name is written before the status. If the second write fails on a slot with status 3,
    // the file holds the new name with that 3, and the next list run turns it into 0 as long as
    // the point is still mounted.
    if (s.write_setting(slot->section, "name", p) != 0) return kFail;
    // The table entry is changed too, so the search for the next mount point sees this name as
    // known and, once the status is 0, passes over this slot.
    slot->name = p;
    if (s.write_setting(slot->section, "status", "0") != 0) return kFail;
    slot->status.emplace("0");  // (an assignment of the literal trips a false -Wrestrict of GCC 12)
  }
  return kOk;
}

int cmd_resource_list(Session& s, std::FILE* out) {
  if (!settings_exist(s)) return kFail;
  // nullopt stands for a failed lock only; a missing key gives "off".
  auto on_word = [&](const char* key) -> std::optional<std::string> {
    bool lock_failed = false;
    auto v = s.setting_int("RESOURCE", key, &lock_failed);
    if (lock_failed) return std::nullopt;
    return std::string(v && *v == 1 ? "on" : "off");
  };
  for (const char* key : {"cpu", "memory"}) {
    auto w = on_word(key);
    if (!w) return kFail;
    std::fprintf(out, "%-25s%s\n", key, w->c_str());
  }
  bool lock_failed = false;
  auto max_key = s.setting_int("MOUNT_INFO", "max_mountp", &lock_failed);
  if (lock_failed) return kFail;
  // With max_mountp missing, the default still lets the known slots be refreshed. The command then
  // fails further down, before new mount points are added.
  const long max = max_key.value_or(kDefaultMaxMountp);
  if (s.exec_df() != 0) return kFail;
  const auto mounted = s.read_mount_list();
  auto table = read_mount_table(s, max);
  if (!table) return kFail;
  if (update_mount_table(s, *table, mounted) != kOk) return kFail;
  if (!max_key) {
    s.trace("ERROR: GetPrivateProfileInt() error.\n");
    return kFail;
  }
  if (add_new_mount_points(s, *table, mounted) != kOk) return kFail;
  for (const auto& m : *table) {
    if (!m.named() || *m.name == "/") continue;
    auto v = m.status_value();
    // Status 3 and unreadable values are left out of the list, so a known disk that is gone shows
    // up only if its status is 2 (n/a).
    if (!v || *v < 0 || *v > 2) continue;
    // The five characters of "disk." and the field of 20 make up the 25 columns of the other rows,
    // so the words line up for names of up to 20 characters.
    std::fprintf(out, "disk.%-20s%s\n", m.name->c_str(), mount_status_word(*v));
  }
  auto w = on_word("memory_virtual");
  if (!w) return kFail;
  std::fprintf(out, "%-25s%s\n", "memory_virtual", w->c_str());
  return kOk;
}

// Whether one more disk may be switched on.
bool room_for_one_more_on(Session& s, const std::vector<MountSection>& table, bool have_max) {
  bool lock_failed = false;
  auto max_on = s.setting_int("MOUNT_INFO", "max_on_mountp", &lock_failed);
  if (lock_failed) return false;
  // Both limits must really be in the file here; the default for max_mountp is enough to read the
  // table but not to switch a disk on.
  if (!have_max || !max_on) {
    s.trace("ERROR: GetPrivateProfileInt() error.\n");
    return false;
  }
  long on = 0;
  for (const auto& m : table)
    if (m.status_value() == 1) ++on;
  // With a limit of 4, the request passes while 3 entries have status 1 and is refused once there
  // are 4.
  if (on >= *max_on) {
    s.trace("ERROR: the number of disk whose status is \"on\" is already max.\n");
    return false;
  }
  return true;
}

int cmd_resource_set(Session& s, const Command& c) {
  if (!settings_exist(s)) return kFail;
  // The parser lets through only cpu, memory and memory_virtual besides disks, so the device word
  // can serve directly as the key.
  if (c.device.compare(0, 5, "disk.") != 0)
    return s.write_setting("RESOURCE", c.device, c.on ? "1" : "0") == 0 ? kOk : kFail;

  // "disk./home" gives "/home". The parser has made sure of the slash; without one, substr would
  // throw.
  const std::string point = c.device.substr(c.device.find('/'));
  bool lock_failed = false;
  auto max_key = s.setting_int("MOUNT_INFO", "max_mountp", &lock_failed);
  if (lock_failed) return kFail;
  auto table = read_mount_table(s, max_key.value_or(kDefaultMaxMountp));
  if (!table) return kFail;
  auto target = std::find_if(table->begin(), table->end(),
                             [&](const MountSection& m) { return m.name && *m.name == point; });
  if (target == table->end()) {
    s.trace("ERROR: specified disk does not exist in inifile. disk=%s, inifile=%s.\n",
            point.c_str(), s.settings_path().c_str());
    return kFail;
  }
  // Switching off skips the limit check and so also works when the limits are missing from the
  // file.
  if (c.on && !room_for_one_more_on(s, *table, max_key.has_value())) return kFail;
  return s.write_setting(target->section, "status", c.on ? "1" : "0") == 0 ? kOk : kFail;
}

// ---- reports ----

int cmd_resource_report(Session& s) {
  if (!settings_exist(s)) return kFail;
  if (!s.existing_registry()) return kFail;
  bool lock_failed = false;
  auto enable = s.setting_int("RESOURCE", "enable", &lock_failed);
  if (lock_failed) return kFail;
  // Disabled monitoring is a normal outcome: the command returns kOk with a warning and leaves the
  // running flag alone.
  if (!enable || *enable != 1) {
    s.trace("WARNING: setting of resource-monitering is disable.\n");
    return kOk;
  }
  // The flag is read and set under one hold of the registry lock: two reports started at
  // once never both find it 0.
  {
    FileLock lk = s.file_lock(kLockRegistry);
    if (!lk) return kFail;
    const std::optional<long> running =
        ini_int(s.registry_path(), "RUNNING_STATUS", "resource_report");
    if (!running) {
      s.trace("ERROR: GetPrivateProfileInt() error.\n");
      return kFail;
    }
    if (*running != 0) {
      s.trace("WARNING: other resource_report_process is now running.\n");
      return kOk;
    }
    if (s.WritePrivateProfileString("RUNNING_STATUS", "resource_report", "1", s.registry_path()) !=
        1)
      return kFail;
    // The lock is given up before the child is started; from here on the flag alone holds off
    // other reports.
    if (lk.unlock() != 0) return kFail;
  }

  auto pipe = sys::make_pipe();
  if (!pipe) {
    s.trace("ERROR: fork() error, errno=%d\n", pipe.error().code);
    s.update_runstat("resource_report", "0");
    return kFail;
  }
  proc::Spec spec;
  spec.path = s.dirs().bin + "/mrx_resource";
  spec.argv = {"mrx_resource"};
  // The child's standard input and output become the two ends of one pipe, so it does not hold on
  // to the caller's streams.
  spec.in = proc::Stdio::from(pipe->first.get());
  spec.out = proc::Stdio::from(pipe->second.get());
  auto child = proc::spawn(spec);
  if (!child) {
    // Nothing runs: the flag goes back, so that the next report is not held off.
    s.trace("ERROR: fork() error, errno=%d\n", child.error().code);
    s.update_runstat("resource_report", "0");
    return kFail;
  }
  s.trace("mrx_resource is started. pid=%d\n", static_cast<int>(child->pid()));
  // Nobody here waits for the child, so kOk means only that it was started. The flag stays 1 on
  // return; cmd_qlxend is one place that sets it back to 0.
  child->detach();
  return kOk;
}

int cmd_resource_test(Session& s) {
  proc::Spec spec;
  spec.path = s.dirs().bin + "/mrx_resource";
  spec.argv = {spec.path, "test"};
  auto child = proc::spawn(spec);
  if (!child) {
    s.trace("ERROR: fork() error, errno=%d\n", child.error().code);
    return kFail;
  }
  // Unlike the report, the test runs to its end here, and its exit code decides the result.
  const int status = child->wait();
  if (auto code = proc::exit_code(status)) {
    s.trace("mrx_resource test exited. exit code=%d\n", *code);
    return *code == 0 ? kOk : kFail;
  }
  // The low seven bits of a wait status hold the signal that ended the child, so SIGKILL shows as
  // 9.
  s.trace("mrx_resource test was ended by signal %d\n", status & 0x7f);
  return kFail;
}

// The registered mrx process of a slot, when the pid still names it: the process that wrote
// the slot's start mark (its own start) and whose name begins with "mrx". Its pidfd, through
// which a signal never reaches a process that took the pid later.
std::optional<sys::UniqueFd> registered_mrx(pid_t pid, const std::optional<std::string>& mark) {
  const auto start = mark ? proc::StartMark::parse(*mark) : std::nullopt;
  // Without a readable start mark the pid alone proves nothing, so no process is opened and none
  // is signalled.
  if (!start) return std::nullopt;
  return proc::open_recorded(pid, *start, proc::Started::At, [](const proc::ProcessInfo& p) {
    return p.name.compare(0, 3, "mrx") == 0;
  });
}

int cmd_qlxend(Session& s) {
  const auto found = s.existing_registry();
  if (!found) return kFail;
  const std::string& reg = *found;
  std::optional<long> max;
  {
    FileLock lk = s.file_lock(kLockRegistry);
    if (!lk) return kFail;
    max = ini_int(reg, kRegistryPids, "max_process_num");
  }
  if (!max) {
    s.trace("ERROR: GetPrivateProfileInt() error.\n");
    return kFail;
  }
  const long own = static_cast<long>(::getpid());
  for (long slot = 0; slot < *max; ++slot) {
    const std::string key = std::to_string(slot);
    std::optional<long> pid;
    std::optional<std::string> mark;
    {
      // Pid and start mark are read under one hold of the lock because the mark is the proof for
      // exactly this pid. The lock is released before the signal is sent.
      FileLock lk = s.file_lock(kLockRegistry);
      if (!lk) return kFail;
      pid = ini_int(reg, kRegistryPids, key);
      mark = ini_get(reg, kRegistryStarts, key);
    }
    // The slot of this run is left in place; run_mrx removes it through delete_pid at the end.
    if (!pid || *pid == own) continue;
    // A pid left by a process that is gone may now name another process: only the
    // registered one is signalled.
    if (*pid > 0 && *pid <= INT_MAX) {
      if (auto target = registered_mrx(static_cast<pid_t>(*pid), mark)) {
        // SIGKILL follows only when SIGTERM could not be sent. The loop does not wait to see
        // whether the process really ends.
        if (proc::send_signal(target->get(), SIGTERM)) {
          s.trace("kill(%ld, SIGTERM) OK.\n", *pid);
        } else {
          s.trace("WARNING: kill(rtn, SIGTERM) failed. kill(%ld, SIGKILL) exec.\n", *pid);
          proc::send_signal(target->get(), SIGKILL);
        }
      }
    }
    // The slot is emptied even when its process was gone or not recognised, so stale entries
    // vanish as well.
    if (s.write_registry(kRegistryPids, key, "") != 0) return kFail;
    if (s.update_runstat("resource_report", "0") != 0) return kFail;
  }
  // No report runs after the system's end, whether or not one was registered.
  if (s.update_runstat("resource_report", "0") != 0) return kFail;
  return kOk;
}

// ---- SIGTERM ----

// From the sub-command on, SIGTERM writes the end line CATCH_SIGNAL and ends the run with 3.
// The signal is taken by a thread of its own (never in a handler), so the end line is written
// with the ordinary trace code.
// The thread shares the run's session, which so lives as long as either needs it.
void catch_sigterm(const std::shared_ptr<Session>& session) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // The signal is blocked before the thread is created, because a new thread inherits the mask;
  // unblocked in either thread, SIGTERM could end the process before sigwait takes it. If blocking
  // fails, no thread is started and the signal keeps its former effect.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([session, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    session->trace("catch signal(SIGTERM).\n");
    session->log_trace_end(kCatchSignal);
    ::_exit(kCatchSignal);
  }).detach();
}

}  // namespace

const char* mount_status_word(long status) {
  switch (status) {
    case 0:
      return "off";
    case 1:
      return "on";
    case 2:
      return "n/a";
    case 3:
      return "not_exist";
    default:
      return "unknown";
  }
}

// Gives the new status, or nullopt when nothing changes. A disk that is on and disappears goes
// from 1 to 2, and when it is mounted again from 2 to 0, so it comes back as off and must be
// switched on anew. One that was off goes from 0 to 3 and back to 0.
std::optional<long> mount_status_update(std::optional<long> status, bool present) {
  // A missing or out-of-range status is treated like a new entry: off when mounted, not_exist
  // otherwise.
  if (!status || *status < 0 || *status > 3) return present ? 0 : 3;
  switch (*status) {
    case 0:
      return present ? std::nullopt : std::optional<long>(3);
    case 1:
      return present ? std::nullopt : std::optional<long>(2);
    default:  // 2 n/a, 3 not_exist
      return present ? std::optional<long>(0) : std::nullopt;
  }
}

std::string syslog_forward_address(const std::vector<SyslogConf>& files, Session& s) {
  const SyslogConf* conf = nullptr;
  // Only the first existing file in the list is searched; the later ones are not tried even if it
  // cannot be opened or holds no address.
  for (const auto& f : files)
    if (file_exists(f.path)) {
      conf = &f;
      break;
    }
  if (!conf) {
    s.trace("WARNING:there is no syslog.conf\n");
    return {};
  }
  std::ifstream in(conf->path);
  if (!in) {
    s.trace("WARNING: cannot open %s.\n", conf->path.c_str());
    return {};
  }
  bool marked = false;
  std::string line;
  while (std::getline(in, line)) {
    // Everything up to and including the first line with the mark is passed over, so a forwarding
    // line above it does not count.
    if (!marked) {
      marked = line.find("#ce ") != std::string::npos;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t at = std::string::npos;
    if (conf->syslog_ng) {
      if (line.find("destination") == std::string::npos) continue;
      at = line.find('"');
    } else {
      at = line.find('@');
    }
    if (at == std::string::npos) continue;
    // The address must start right after the quote or the at sign. If the text there is no
    // address, the search goes on with the next line.
    std::string addr = address_of(std::string_view(line).substr(at + 1));
    if (!addr.empty()) return addr;
  }
  s.trace("there is no keyword.\n");
  return {};
}

int run_mrx(const std::vector<std::string>& argv, std::FILE* out, const MrxOptions& opts) {
  auto session = std::make_shared<Session>();
  Session& s = *session;
  if (s.trc_init(argv) != 0) return 1;
  // The size test keeps begin() + 1 from running past the end of an empty vector.
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // The version is answered before the log and the registry are touched, so it needs neither and
  // leaves no entry in them.
  if (!args.empty() && args[0] == "version") {
    std::fprintf(out, "%s\n", kMrxVersion);
    return 0;
  }
  // vdk runs write no operation-log lines.
  const bool logged = args.empty() || args[0] != "vdk";
  auto end_line = [&](int code) { return logged ? s.log_trace_end(code) : 0; };
  if (logged && (s.log_init() != 0 || s.log_trace_start(argv) != 0)) return 1;

  const sys::Dirs& d = s.dirs();
  const std::pair<const char*, const std::string*> vars[] = {
      {"QLX_bin", &d.bin}, {"QLX_config", &d.config}, {"QLX_data", &d.data},
      {"QLX_log", &d.log}, {"QLX_temp", &d.temp},     {"QLX_update", &d.update}};
  // All six directories are required, even by commands that use none of them. The check comes
  // before write_pid, so a failure here has no slot to clean up.
  for (const auto& [name, value] : vars) {
    if (value->empty()) {
      s.trace("ERROR: getenv() error(%s).\n", name);
      end_line(kFail);
      return 1;
    }
  }
  // Once the pid is registered, the ordinary return paths below have to call delete_pid.
  if (s.write_pid() != 0) {
    end_line(kFail);
    return 1;
  }
  auto cmd = CommandLine(argv, s).parse();
  if (!cmd) {
    end_line(kFail);
    s.delete_pid();
    return 1;
  }
  if (opts.handle_signals) {
    // QLXend ignores SIGTERM so that it is not stopped halfway through emptying the slots; the
    // other commands write their end line when it arrives.
    if (cmd->cmd == Cmd::QlxEnd)
      std::signal(SIGTERM, SIG_IGN);
    else
      catch_sigterm(session);
  }

  int code = kFail;
  switch (cmd->cmd) {
    case Cmd::QlxStart:
      code = kOk;
      break;
    case Cmd::QlxEnd:
      code = cmd_qlxend(s);
      break;
    case Cmd::SyslogIp:
      code = cmd_syslog_ip(s, out, opts);
      break;
    case Cmd::SyslogTest:
      code = cmd_syslog_test(s);
      break;
    case Cmd::Unsupported:
      code = kUnsupported;
      break;
    case Cmd::ResourceIp:
      code = cmd_resource_ip(s, out);
      break;
    case Cmd::ResourceEnable:
      code = cmd_resource_switch(s, *cmd, true);
      break;
    case Cmd::ResourceDisable:
      code = cmd_resource_switch(s, *cmd, false);
      break;
    case Cmd::ResourceList:
      code = cmd_resource_list(s, out);
      break;
    case Cmd::ResourceSet:
      code = cmd_resource_set(s, *cmd);
      break;
    case Cmd::ResourceReport:
      code = cmd_resource_report(s);
      break;
    case Cmd::ResourceTest:
      code = cmd_resource_test(s);
      break;
  }
  std::fflush(out);
  // The end line records the command's own code. If writing it or removing the pid then fails, the
  // exit code becomes kFail, which can therefore differ from the logged one.
  if (end_line(code) != 0) code = kFail;
  if (s.delete_pid() != 0) code = kFail;
  return code;
}

}  // namespace qlx::mrx
