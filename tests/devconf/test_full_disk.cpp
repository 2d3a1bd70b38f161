// The pipeline on full disks (a small tmpfs in the test's own mount namespace): every write
// failure of a step's output fails the step, a disk that frees space while TreeAssembler
// waits gives the whole tree, and an update whose install cannot be completed leaves the
// installed files as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/devconf/refresh_fixture.h"
#include "tests/devconf/treeassembler_fixture.h"
#include "tests/kit/kit.h"
#include "tests/kit/small_tmpfs.h"

using namespace std::chrono_literals;
using namespace devconf_test;

namespace {

// The main thread's private mount namespace, where every test runs (see small_tmpfs.h).
const bool kPrivateMounts = kit::private_mount_namespace();

#define NEEDS_PRIVATE_MOUNTS() \
  if (!kPrivateMounts) GTEST_SKIP() << "needs root for a private tmpfs"

constexpr size_t kPage = 4096;

// A tree creator's output of `devices` disks below SYSTEM (about 300 bytes each).
std::string big_tree(int devices, const std::string& type = "DISK") {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<root date=\"\" model=\"IA\">\n"
      "    <dev type=\"SYSTEM\" id=\"\">\n"
      "        <attr name=\"S/N\">SN1</attr>\n        <attr name=\"model\">M1</attr>\n";
  for (int i = 0; i < devices; ++i) {
    const std::string n = std::to_string(i);
    t += "        <dev type=\"" + type + "\" id=\"" + n + "\" phypath=\"/dev/disk/by-id/d" + n +
         "\" label=\"disk " + n + "\">\n";
    t += "            <attr name=\"capacity\">480</attr>\n";
    t += "            <attr name=\"vendor\">VENDOR-" + n + "</attr>\n";
    t += "            <attr name=\"serial\">SERIAL-0000-" + n + "</attr>\n";
    t += "        </dev>\n";
  }
  t += "        <dev type=\"Package\">\n        </dev>\n    </dev>\n</root>\n";
  return t;
}

class TreeAssemblerFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    put_treeassembler_files(tree, "4.0");
    tree.put(tree.data, "in.xml", big_tree(5000));
    ::mkdir((tree.root + "/small").c_str(), 0755);
  }
  kit::RunOptions opts() const {
    kit::RunOptions o;
    o.env = tree.env();
    o.deadline = 90s;
    return o;
  }
  // The output the input gives on a disk with room (root line's date masked).
  std::string reference() {
    auto r = kit::run(
        {kit::program("TreeAssembler"), tree.data + "/in.xml", tree.data + "/ref.xml"}, opts());
    EXPECT_EQ(r.exit_code, 0);
    return mask_date(kit::read_file(tree.data + "/ref.xml"));
  }
  std::string trace() const { return kit::read_file(tree.log + "/treeassembler.log"); }

  kit::QlxTree tree;
};

// A disk that stays full: exit 181 after the retries of one write (not of every 4 KiB), and
// the failure is traced.
TEST_F(TreeAssemblerFullDisk, ADiskThatStaysFullEndsItWith181) {
  NEEDS_PRIVATE_MOUNTS();
  kit::SmallTmpfs small(tree.root + "/small", 1 << 20);
  small.leave_free(160 * 1024);
  tree.put(tree.temp, "ta.ini",
           "[XML_Tree_Creator]\npath=%QLX_data%/in.xml\n[TreeAssembler]\npath=" + small.dir() +
               "/out.xml\n[file_retry]\ntimes=2\ninterval=1\n");
  auto r = kit::run({kit::program("TreeAssembler"), "-I", tree.temp + "/ta.ini"}, opts());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 181);
  const std::string t = trace();
  EXPECT_NE(t.find("retry 2 of 2"), std::string::npos) << t;
  EXPECT_NE(t.find("devconf_file_write,write error(" + small.dir() + "/out.xml) errno=28"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("TreeAssembler,write error"), std::string::npos) << t;
  EXPECT_EQ(kit::read_file(small.dir() + "/out.xml").find("</root>"), std::string::npos);
}

// Space freed while TreeAssembler waits to retry: the output is the whole tree, byte for
// byte what a disk with room gets.
TEST_F(TreeAssemblerFullDisk, SpaceFreedMidRunGivesTheWholeTree) {
  NEEDS_PRIVATE_MOUNTS();
  const std::string want = reference();
  kit::SmallTmpfs small(tree.root + "/small", 4 << 20);
  small.leave_free(160 * 1024);
  kit::Background bg(
      {kit::program("TreeAssembler"), tree.data + "/in.xml", small.dir() + "/out.xml"}, opts());
  // The output has filled the disk: the copy is stuck at a failed write.
  ASSERT_TRUE(kit::eventually([&] { return small.free_bytes() < kPage; }, 60s));
  small.drop_filler();
  auto r = bg.wait(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  const std::string got = mask_date(kit::read_file(small.dir() + "/out.xml"));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the output differs from the whole tree";
}

// PkgLister's output on a full disk fails the step.
TEST_F(TreeAssemblerFullDisk, PkgListerOnAFullDiskFails) {
  NEEDS_PRIVATE_MOUNTS();
  kit::SmallTmpfs small(tree.root + "/small", 1 << 20);
  small.leave_free(160 * 1024);
  tree.put(tree.temp, "pkglister.ini",
           "[pkglister]\nKEYWORD=Package\nCOMMAND=printf 'bash\\t3.2\\tGNU\\tGPL\\n'\n"
           "INPUT_FILE=" +
               tree.data + "/in.xml\nOUTPUT_FILE=" + small.dir() + "/out.xml\n");
  auto r = kit::run({kit::program("PkgLister"), "-i", tree.temp + "/pkglister.ini"}, opts());
  EXPECT_EQ(r.exit_code, 1);
  const std::string t = kit::read_file(tree.log + "/PkgLister.log");
  EXPECT_NE(t.find("OutputFile Write Error is " + small.dir() + "/out.xml"), std::string::npos)
      << t;
  EXPECT_NE(t.find("********** PkgLister Abnormal End **********"), std::string::npos) << t;
}

// Whole updates with the data directory on a small tmpfs. The tmpfs is mounted in SetUp of
// the test, before the collector's thread starts.
class RefreshFullDisk : public RefreshTree {
 protected:
  void SetUp() override {
    RefreshTree::SetUp();
    // QLX_data on a tmpfs (the fixture's files carried over).
    if (kPrivateMounts)
      small.emplace(tree.data, 24 << 20, kit::SmallTmpfs::Options{.carry_files = true});
  }
  std::optional<kit::SmallTmpfs> small;
};

// The disk fills while TreeAssembler writes the new tree and frees again: the update
// installs the whole tree, never a tree that lost lines on the way.
TEST_F(RefreshFullDisk, ATransientFullDiskStillInstallsTheWholeTree) {
  NEEDS_PRIVATE_MOUNTS();
  tree.put(tree.config, "tree_fixture.xml", big_tree(4000));
  tree.put(tree.data, "devconf_new.xml", "OLD NEW\n");
  small->leave_free(160 * 1024);
  kit::Background bg({tree.bin + "/devconf_refresh"}, opts());
  ASSERT_TRUE(kit::eventually([&] { return small->free_bytes() < kPage; }, 60s));
  small->drop_filler();
  auto r = bg.wait(120s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  const std::string installed = data("devconf_new.xml");
  // Every disk of the tree, the fixed devices and the closing line are there.
  size_t disks = 0;
  for (size_t p = 0; (p = installed.find("<dev type=\"DISK\" id=\"", p)) != std::string::npos; ++p)
    ++disks;
  EXPECT_EQ(disks, 4000u);
  EXPECT_NE(installed.find("<dev type=\"DISK\" id=\"3999\" path=\"/SYSTEM/DISK#3999\""),
            std::string::npos);
  EXPECT_NE(installed.find("    <dev type=\"unknown\" path=\"/unknown\">\n    </dev>\n</root>\n"),
            std::string::npos);
  EXPECT_EQ(final_progress(tree.data)[6], "\"3\"");
}

// Room for two of the three install copies: the update fails and all three files stay as
// they were (the copies are prepared before any is put in place).
TEST_F(RefreshFullDisk, AnInstallWithRoomForTwoOfThreeCopiesChangesNothing) {
  NEEDS_PRIVATE_MOUNTS();
  // A second master with 3000 devices the tree lacks: devconf_cur.xml, printed with them
  // all marked DEGRADED, is far larger than devconf_new.xml and the old devconf_cur.xml.
  tree.put(tree.data, "devconf_capturectl.xml", [] {
    std::string m = big_tree(3000, "GONE");
    // A master carries paths.
    for (size_t p = 0; (p = m.find("<dev type=\"GONE\" id=\"", p)) != std::string::npos;) {
      size_t q = m.find('"', p + 21);
      const std::string id = m.substr(p + 21, q - p - 21);
      m.insert(q + 1, " path=\"/SYSTEM/GONE#" + id + "\"");
      p = q;
    }
    m.replace(m.find("<dev type=\"SYSTEM\" id=\"\">"), 25,
              "<dev type=\"SYSTEM\" id=\"\" path=\"/SYSTEM\">");
    return m;
  }());
  // A first update on a disk with room gives the size of the second comparison's output.
  ASSERT_EQ(refresh().exit_code, 0);
  const size_t cur_size = data("devconf_cur_tmp.xml").size();
  ASSERT_GT(cur_size, 600u * 1024);
  tree.put(tree.data, "devconf_cur.xml", "OLD CUR\n");
  tree.put(tree.data, "devconf_new.xml", "OLD NEW\n");
  ::unlink((tree.data + "/devconf_save.xml").c_str());
  // The update removes devconf_cur_tmp.xml and writes it again, so at the install about as
  // much stays free as now: room for the two small copies, not for the third.
  small->leave_free(300 * 1024);

  auto [r, ev] = update();
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(count(ev, kE0296), 1);
  // (compared without printing a megabyte when they differ)
  EXPECT_TRUE(data("devconf_cur.xml") == "OLD CUR\n");
  EXPECT_TRUE(data("devconf_new.xml") == "OLD NEW\n");
  EXPECT_FALSE(kit::exists(tree.data + "/devconf_save.xml"));
  // Nothing prepared is left behind.
  for (const auto& e : std::filesystem::directory_iterator(tree.data))
    EXPECT_EQ(e.path().filename().string().find(".staged"), std::string::npos) << e.path();
}

}  // namespace
