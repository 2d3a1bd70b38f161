// What the operator service, the event road and parts set withstand from hostile clients
// and bad files, each tried against a live qlxd.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/scheduler/qlxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using qlxtest::Qlxd;

bool contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

std::string ask(kit::LineClient& c, const std::string& line,
                std::chrono::milliseconds deadline = 20s) {
  c.send(line + "\r\n");
  return c.reply(deadline);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// ---- parts set takes only request files in QLX_temp ----

class HostileParts : public ::testing::Test {
 protected:
  Qlxd q;
  void SetUp() override { q.module("parts", "exec '" + kit::program("parts") + "' \"$@\"\n", 30); }
  // The store's size in bytes (0 when it does not exist).
  long store_size() const {
    struct stat st {};
    return ::stat((q.tree.data + "/listfile").c_str(), &st) == 0 ? static_cast<long>(st.st_size)
                                                                 : 0;
  }
  std::string request(const std::string& fru) const {
    return "TIME=2026-01-02T03:04:05+00:00\nLEVEL=1st\nTYPE=error\nFRU_NUM=1\nFRU1=" + fru +
           "\nFLAG=analysis\nSUMMARY=disk failed\nDETAIL=detail\nOPERATION=E3890\n";
  }
  size_t details() const {
    std::string d = q.tree.data + "/details";
    size_t n = 0;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (dirent* e = ::readdir(dp))
        if (e->d_name[0] != '.') ++n;
      ::closedir(dp);
    }
    return n;
  }
};

TEST_F(HostileParts, OnlyRegularRequestFilesInTempAreTaken) {
  ASSERT_TRUE(q.start()) << q.diag();
  const std::string fifo = q.tree.temp + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = q.tree.temp + "/link";
  ASSERT_EQ(::symlink((q.tree.config + "/qlxd.conf").c_str(), link.c_str()), 0);
  q.tree.put(q.tree.temp, "big", request("BIG") + std::string(70000, 'x') + "\n");
  q.tree.put(q.tree.config, "outside", request("OUTSIDE"));
  const std::string dotdot = q.tree.temp + "/../config/outside";

  for (const std::string& path :
       {std::string("/dev/zero"), fifo, std::string("/etc/shadow"), link, q.tree.temp + "/big",
        q.tree.config + "/outside", dotdot, std::string("/proc/self/fd/0")}) {
    kit::LineClient c(q.port);
    // Each is refused at once (well inside the module's limit) and stores nothing.
    EXPECT_EQ(ask(c, "parts\tset\t" + path, 15s), "__over__ 0 0\r\n") << path;
    EXPECT_EQ(store_size(), 0) << path;
    EXPECT_EQ(details(), 0u) << path;
  }
  std::string log = kit::read_file(q.tree.log + "/parts_log");
  EXPECT_EQ(count(log, "Error:read_analyse_file:fopen error:errno="), 8u) << log;
  EXPECT_TRUE(contains(log, "is refused: not in QLX_temp")) << log;
  EXPECT_TRUE(contains(log, "is refused: not a regular file")) << log;

  // A real request in QLX_temp is stored, with its detail file.
  q.tree.put(q.tree.temp, "partsdataevt", request("CPU#0"));
  EXPECT_EQ(q.request("parts\tset\t" + q.tree.temp + "/partsdataevt"), "__over__ 0 0\r\n");
  EXPECT_EQ(store_size(), 2480);
  EXPECT_EQ(details(), 1u);
}

}  // namespace
