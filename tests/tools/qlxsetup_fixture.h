#pragma once
// Settings files for the qlxsetup tests, the stand-ins for patrol and padiag, and helpers
// to look at a file's identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace setuptest {

inline const std::string kTimerJobs =
    "# QLX timer jobs\n"
    "0 2 * * * patrol\tstart\n"
    "30 1 * * 0 devconf\tupdate\n"
    "#0 4 * * * prognosis\tstart\n"
    "*/10 * * * * prognocheck\tstart\n"
    "0 3 1 * * padiag\tstart\n"
    "0 * * * * mrx\tresource\treport\n";

inline const std::string kPatEnv =
    "# patrol settings\n"
    "[CPUDIAG_EXE]\n"
    "OFF\n"
    "[CPUDIAG_TEST]\n"
    "Instruction+Register\n"
    "[CPUDIAG_TIMEOUT]\n"
    "45\n"
    "[MEMDIAG_EXE]\n"
    "ON\n"
    "[MEMDIAG_TEST]\n"
    "BMOVE\n"
    "[MEMDIAG_TIMEOUT]\n"
    "30\n"
    "[HDDDIAG_EXE]\n"
    "on\n"
    "[HDDDIAG_TEST]\n"
    "sector\n"
    "[HDDDIAG_TIMEOUT]\n"
    "45\n";

inline const std::string kPadiag =
    "[cpu]\n"
    "on\n"
    "[mem]\n"
    "off\n"
    "[hdd]\n"
    "ON\n"
    "[time]\n"
    "3600\n"
    "[level]\n"
    "2\n"
    "[year]\n"
    "2026\n";

inline const std::string kCommonIni =
    "[qlxd]\n"
    "enable=9\n"
    "[mrx]\n"
    "; monitor messages\n"
    "enable = 1\n"
    "facility=3\n";

// What list prints for the files above.
inline const std::string kListed =
    "period/patrol=0_2_*_*_*\n"
    "period/devconf=30_1_*_*_0\n"
    "period/prognosis=#\n"
    "patrol/cpu=0\n"
    "patrol/mem=1\n"
    "patrol/disk=1\n"
    "patrol/timeout=45\n"
    "period/prognocheck=*/10_*_*_*_*\n"
    "thermal/threshold=75\n"
    "padiag/cpu=1\n"
    "padiag/mem=0\n"
    "padiag/hdd=1\n"
    "padiag/runtime=3600\n"
    "padiag/diaglevel=2\n"
    "padiag/year=2026\n"
    "period/padiag=0_3_1_*_*\n"
    "period/mrxresource=0_*_*_*_*\n"
    "mrx/report=1\n";

// The settings files above in a tree (timer_jobs mode 0640, pat_env0.ini 0600, so that a
// kept mode shows), and the stand-ins for patrol and padiag in its bin directory.
inline void install(const kit::QlxTree& t) {
  t.put(t.config, "timer_jobs", kTimerJobs, 0640);
  t.put(t.data, "pat_env0.ini", kPatEnv, 0600);
  t.put(t.data, "padiag.ini", kPadiag);
  t.put(t.data, "thermal_threshold", "75");
  t.put(t.config, "common.ini", kCommonIni);
  for (const char* name : {"patrol", "padiag"})
    t.install_script(name, kit::read_file(kit::source_dir() + "/tools/standins/" + name));
}

// The calls the stand-ins recorded, one per line.
inline std::string standin_calls(const kit::QlxTree& t) {
  const std::string path = t.temp + "/standin.log";
  return kit::exists(path) ? kit::read_file(path) : std::string();
}

struct Identity {
  ino_t ino = 0;
  mode_t mode = 0;
  timespec mtime{};
  bool operator==(const Identity& o) const {
    return ino == o.ino && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
inline Identity identity(const std::string& path) {
  struct stat st {};
  Identity id;
  if (::stat(path.c_str(), &st) == 0)
    id = {st.st_ino, static_cast<mode_t>(st.st_mode & 07777), st.st_mtim};
  return id;
}

// Writes a marker line into the FIFO; once the collector has it, every event written
// before it has arrived too.
inline bool send_marker(const kit::QlxTree& t, const std::string& marker) {
  int fd = ::open(t.pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string line = marker + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace setuptest
