// The Store class in this process: what it does when the file system fails under it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/trace.h"
#include "parts/record.h"
#include "parts/store.h"
#include "tests/kit/kill_at.h"
#include "tests/kit/tree.h"

namespace {

std::string records(std::initializer_list<const char*> eids) {
  std::string out;
  for (const char* eid : eids) {
    qlx::parts::PartsRecord r;
    r.eid = eid;
    out += r.encode();
  }
  return out;
}

// A store replaced whole is opened again under its name. When that open fails (here: a
// directory took the name between the rename and the open), the replacement stands, the
// failure is traced, and the Store is closed: a later read fails, traced, instead of finding
// nothing. The name is taken at each system call after the rename in turn.
TEST(PartsStoreClass, AFailedOpenAfterAReplacementIsTraced) {
  kit::QlxTree tree;
  const std::string listfile = tree.data + "/listfile";
  const std::string trace = tree.log + "/parts_log";
  const std::string before = records({"eidA"});
  const std::string after = records({"eidB", "eidC"});
  auto reset = [&] {
    std::filesystem::remove_all(listfile);
    std::filesystem::remove(trace);
    tree.put(tree.data, "listfile", before);
  };
  // In the child: 0 the new records read back, 1 the store closed after the replacement,
  // others a failure before it.
  auto run = [&] {
    qlx::trinit(trace, qlx::trace_presets::parts());
    qlx::parts::Store store(listfile);
    if (!store.open()) return 10;
    if (!store.replace(after)) return 11;
    std::string got;
    if (!store.read_all(got)) return 1;
    return got == after ? 0 : 12;
  };
  bool taken = false;
  long closed = 0;
  reset();
  kit::hold_at_each_syscall(
      run,
      [&](long) {
        struct stat st {};
        taken = ::lstat(listfile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                kit::read_file(listfile) == after;
        if (!taken) return;
        std::filesystem::rename(listfile, listfile + ".new-file");
        std::filesystem::create_directory(listfile);
      },
      [&](long n, const kit::SyscallStop& r) {
        SCOPED_TRACE(n);
        if (!taken) {
          EXPECT_EQ(r.exit_code, 0);
        } else if (r.exit_code == 1) {
          ++closed;
          EXPECT_EQ(kit::read_file(listfile + ".new-file"), after);
          const std::string log = kit::read_file(trace);
          EXPECT_NE(log.find("Error:maplist:open error:errno=21"), std::string::npos) << log;
          EXPECT_NE(log.find("Error:maplist:read error:errno="), std::string::npos) << log;
        } else {
          EXPECT_EQ(r.exit_code, 0);  // the name was taken after the open
        }
        taken = false;
        reset();
      });
  EXPECT_GE(closed, 1);
}

}  // namespace
