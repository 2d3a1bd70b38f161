// The owner of a device-seam descriptor: it closes through the seam that opened it, once.
#include "testprog/device_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qlx::testprog {
namespace {

// A seam that hands out numbers and records what it is asked to close.
class CountingOps : public DeviceOps {
 public:
  std::vector<int> closed;
  int close_result = 0;
  int open(const std::string& path, int) override {
    if (path == "missing") {
      errno = ENOENT;
      return -1;
    }
    return next_++;
  }
  int close(int fd) override {
    closed.push_back(fd);
    return close_result;
  }
  int sg_io(int, sg_io_hdr_t*) override { return -1; }
  int get_scsi_id(int, sg_scsi_id*) override { return -1; }
  int get_idlun(int, int*) override { return -1; }
  int get_bus_number(int, int*) override { return -1; }
  std::optional<std::string> module_list() override { return std::nullopt; }

 private:
  int next_ = 1000;
};

TEST(DeviceFd, ClosesThroughItsSeamOnce) {
  CountingOps a, b;
  {
    DeviceFd fd = DeviceFd::open(a, "/dev/sg0", 0);
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd.get(), 1000);
    a.close_result = -1;
    EXPECT_EQ(fd.close(), -1);  // the seam's result
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.close(), -1);  // nothing held: the seam is not asked
  }
  EXPECT_EQ(a.closed, std::vector<int>{1000});

  a.close_result = 0;
  {
    DeviceFd first = DeviceFd::open(a, "/dev/sg1", 0);
    DeviceFd second(b, 7);
    // A move hands the descriptor on, with its seam; the one replaced is closed.
    second = std::move(first);
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.closed, std::vector<int>{7});
    DeviceFd third(std::move(second));
    EXPECT_EQ(third.get(), 1001);
  }
  EXPECT_EQ(a.closed, (std::vector<int>{1000, 1001}));
  EXPECT_EQ(b.closed, std::vector<int>{7});
}

TEST(DeviceFd, FailedOpenHoldsNothing) {
  CountingOps a;
  {
    DeviceFd fd = DeviceFd::open(a, "missing", 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
    DeviceFd empty;
    EXPECT_EQ(empty.close(), -1);
  }
  EXPECT_TRUE(a.closed.empty());
}

}  // namespace
}  // namespace qlx::testprog
