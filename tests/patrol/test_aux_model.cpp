// The model name from getmodel_for_diag.0 (made by a stand-in of the outside program get)
// and the panic request, which never reaches a real driver here: its device calls go to a
// recording seam.
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "patrol/aux_model.h"
#include "patrol_fixture.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// The script is installed under the name get, and log_dir points into the rig's own tree, so
// getmodel_for_diag.0 is made there and each test starts without one.
ModelSource source_of(Rig& r, const std::string& script) {
  ModelSource src;
  src.log_dir = r.tree.log;
  src.get_program = r.tree.install_script("get", script);
  return src;
}

TEST(AuxModel, GetRunsOnlyWhenTheFileIsMissingOrEmpty) {
  Rig r;
  // The stand-in notes every run and prints the model for the word model only.
  std::string calls = r.tree.temp + "/get_calls";
  auto src = source_of(r, "#!/bin/sh\necho \"$@\" >> " + calls +
                              "\n[ \"$1\" = model ] || exit 3\n"
                              "printf 'QUEST 1800E/with a model name longer than sixty-four "
                              "characters in all\\nsecond line\\n'\n");
  std::string file = r.tree.log + "/getmodel_for_diag.0";
  auto model = Qlx_Get_Command(*r.p, src);
  ASSERT_TRUE(model);
  // Two limits apply to the returned name: it ends at the first line break and at 64 characters.
  // The cut falls just after the word characters, so the blank behind it stays.
  EXPECT_EQ(*model, "QUEST 1800E/with a model name longer than sixty-four characters ");
  EXPECT_EQ(model->size(), 64u);
  EXPECT_EQ(kit::read_file(calls), "model\n");
  // The file keeps the whole output, second line included; the cut is made on the returned value.
  EXPECT_NE(kit::read_file(file).find("second line\n"), std::string::npos);
  // The file is there now: get is not run again.
  EXPECT_EQ(check_qlxmodel(*r.p, src), *model);
  // Still a single line in the notes, so the second answer came from the file.
  EXPECT_EQ(kit::read_file(calls), "model\n");
  EXPECT_NE(r.p->log_buffer("pat_trc")->find("Model Name:[QUEST 1800E/with"), std::string::npos);
  // An empty file is made again.
  r.tree.put(r.tree.log, "getmodel_for_diag.0", "");
  EXPECT_TRUE(Qlx_Get_Command(*r.p, src));
  EXPECT_EQ(kit::read_file(calls), "model\nmodel\n");
}

TEST(AuxModel, FailingGetGivesNoModel) {
  Rig r;
  // This script prints something before it fails, so the test shows that output alone is not
  // enough: a non-zero exit status leaves no file behind that a later call could take for a valid
  // answer.
  auto src = source_of(r, "#!/bin/sh\necho partial\nexit 2\n");
  EXPECT_FALSE(Qlx_Get_Command(*r.p, src));
  EXPECT_FALSE(kit::exists(r.tree.log + "/getmodel_for_diag.0"));
  // Where Qlx_Get_Command returns no value, check_qlxmodel gives an empty string and still writes
  // its trace line.
  EXPECT_EQ(check_qlxmodel(*r.p, src), "");
  EXPECT_NE(r.p->log_buffer("pat_trc")->find("Model Name:[]"), std::string::npos);
  src.get_program = r.tree.bin + "/missing";
  EXPECT_FALSE(Qlx_Get_Command(*r.p, src));
  EXPECT_NE(r.p->log_buffer("pat_trc")->find(",E3895,"), std::string::npos);
}

// Notes the device calls in one list, so that a test can compare their order as a whole.
// processor() leaves no entry and reports CPU 3; open() hands out the made-up descriptor 42, which
// must turn up again in ioctl and close.
class RecordingDevice : public PanicDevice {
 public:
  std::vector<std::string> calls;
  std::string text;
  unsigned long request = 0;
  int processor() override { return 3; }
  void wait_seconds(unsigned s) override { calls.push_back("wait " + std::to_string(s)); }
  void sync() override { calls.push_back("sync"); }
  int open(const std::string& path) override {
    calls.push_back("open " + path);
    return 42;
  }
  int ioctl(int fd, unsigned long req, char* t) override {
    calls.push_back("ioctl " + std::to_string(fd));
    request = req;
    // The text is copied into a string here, so the test does not depend on the caller's buffer
    // after the call returns.
    text = t;
    return 0;
  }
  void close(int fd) override { calls.push_back("close " + std::to_string(fd)); }
};

class AuxPanic : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so values left behind would reach the tests that
  // run next.
  void TearDown() override {
    ::unsetenv("DRV_MOD");
    ::unsetenv("REQUEST");
  }
  // A null value removes the variable, which lets a table row stand for an unset one.
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
};

TEST_F(AuxPanic, ActsOnlyOnACharacterDeviceUnderDevAndAWholeNumber) {
  kit::QlxTree scratch;
  // The file really exists, so its refusal comes from what it is and where it lies, not from a
  // failed lookup.
  std::string plain = scratch.put(scratch.temp, "plain", "");
  struct Case {
    const char* drv;
    const char* request;
    const char* event;  // the first event, or nullptr for the panic itself
  } cases[] = {
      {nullptr, "1", "W2895:Environment variable<<DRV_MOD>> not found\n"},
      {"/dev/null", nullptr, "W2895:Environment variable<<REQUEST>> not found\n"},
      {"/dev/null", "12x", "W2896:Execution parameter error.\n"},
      {"/dev/null", "-1", "W2896:Execution parameter error.\n"},
      {"/dev/null", "0x10", "W2896:Execution parameter error.\n"},
      {"/dev/stdin", "1", "W2896:Execution parameter error.\n"},        // a symbolic link
      {"/dev/../dev/null", "1", "W2896:Execution parameter error.\n"},  // not the plain path
      {"/dev/shm", "1", "W2896:Execution parameter error.\n"},          // a directory
      {plain.c_str(), "1", "W2896:Execution parameter error.\n"},       // not under /dev
      {"/dev/null", "21505", nullptr},
  };
  for (const auto& c : cases) {
    // A new rig for each row keeps events[0] the first event of that row.
    Rig r;
    // The host name is stored with a trailing comma, which must not show in the event or in the
    // panic text.
    r.p->host_buf = "node7,";
    set("DRV_MOD", c.drv);
    set("REQUEST", c.request);
    RecordingDevice dev;
    int res = exec_panic(*r.p, dev);
    std::string label = std::string(c.drv ? c.drv : "(unset)") + " " + (c.request ? c.request : "");
    ASSERT_FALSE(r.events.empty()) << label;
    if (c.event) {
      EXPECT_EQ(res, -1) << label;
      EXPECT_EQ(r.events[0], c.event) << label;
      EXPECT_TRUE(dev.calls.empty()) << label;  // nothing reaches the device
      continue;
    }
    EXPECT_EQ(res, 0);
    EXPECT_EQ(r.events[0], "E3830:Panic requested on CPU3 of node7.\n");
    // The log line differs from the event: it has ZNPKqlx between the code and the text.
    EXPECT_EQ(kit::read_file(r.tree.log + "/pat_sys.log"),
              "E3830:ZNPKqlx Panic requested on CPU3 of node7.\n");
    // The order matters: the wait and the three syncs come before the device is opened, because a
    // real panic request would leave no later chance to write out cached data.
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"wait 30", "sync", "sync", "sync",
                                                   "open /dev/null", "ioctl 42", "close 42"}));
    // REQUEST is read as a decimal number and passed on unchanged as the ioctl request.
    EXPECT_EQ(dev.request, 21505u);
    EXPECT_EQ(dev.text, "H[node7]P[QLX]:Panic on account of (CPU 3)");
  }
}

TEST_F(AuxPanic, HostNameIsCutAtThirtyTwoCharacters) {
  Rig r;
  r.p->host_buf = std::string(40, 'h') + ",";
  set("DRV_MOD", "/dev/null");
  set("REQUEST", "7");
  RecordingDevice dev;
  ASSERT_EQ(exec_panic(*r.p, dev), 0);
  // Of the 40 letters 32 remain, and the rest of the text follows them complete.
  EXPECT_EQ(dev.text, "H[" + std::string(32, 'h') + "]P[QLX]:Panic on account of (CPU 3)");
}

}  // namespace
