// The rotation of a file's generations: which files move, the oldest removed first, the
// failures handed to the caller (go on, stop, retry), and the mode that stops at a gap.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sys.h"
#include "tests/kit/kit.h"

namespace qlx::sys {
namespace {

class RotationTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  // Generation n of the faultmark-like naming "<log>/trc<n>.txt" (0 is the live file).
  std::string gen(int n) const { return tree.log + "/trc" + std::to_string(n) + ".txt"; }
  Rotation rotation(int oldest) const {
    return {.name = [this](int n) { return gen(n); }, .oldest = oldest};
  }
  // The generations 0..4 as texts ("-" for a missing one).
  std::vector<std::string> state() const {
    std::vector<std::string> v;
    for (int n = 0; n <= 4; ++n) v.push_back(kit::exists(gen(n)) ? kit::read_file(gen(n)) : "-");
    return v;
  }
  void put(const std::vector<std::string>& texts) const {
    for (size_t n = 0; n < texts.size(); ++n)
      if (texts[n] != "-") kit::write_file(gen(static_cast<int>(n)), texts[n]);
  }
  // Makes generation n a directory that holds a file: unlink and rename onto it fail.
  void block(int n) const {
    ASSERT_EQ(::mkdir(gen(n).c_str(), 0755), 0);
    kit::write_file(gen(n) + "/inside", "x");
  }
  void unblock(int n) const {
    ::unlink((gen(n) + "/inside").c_str());
    ::rmdir(gen(n).c_str());
  }
};

struct MoveCase {
  const char* name;
  std::vector<std::string> before;
  bool stop_at_gap;
  std::vector<std::string> after;  // generations 0..4
};

TEST_F(RotationTest, WhichGenerationsMove) {
  const std::vector<MoveCase> cases = {
      {"all there: the oldest goes", {"a", "b", "c", "d"}, false, {"-", "a", "b", "c", "-"}},
      {"a gap is skipped", {"a", "-", "c", "d"}, false, {"-", "a", "-", "c", "-"}},
      {"only the live file", {"a"}, false, {"-", "a", "-", "-", "-"}},
      {"no live file", {"-", "b", "c"}, false, {"-", "-", "b", "c", "-"}},
      {"gap mode: all there", {"a", "b", "c", "d"}, true, {"-", "a", "b", "c", "-"}},
      {"gap mode: up to the gap", {"a", "-", "c", "d"}, true, {"-", "a", "c", "d", "-"}},
      {"gap mode: no live file", {"-", "b", "c"}, true, {"-", "b", "c", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 0; n <= 4; ++n) ::unlink(gen(n).c_str());
    put(c.before);
    Rotation r = rotation(3);
    r.stop_at_gap = c.stop_at_gap;
    EXPECT_TRUE(rotate_generations(r).ok());
    EXPECT_EQ(state(), c.after);
  }
}

TEST_F(RotationTest, DottedNamesAreTheTraceFilesGenerations) {
  auto name = dotted_generations("/x/trace");
  EXPECT_EQ(name(0), "/x/trace");
  EXPECT_EQ(name(1), "/x/trace.0");
  EXPECT_EQ(name(4), "/x/trace.3");
  const std::string p = tree.log + "/t";
  kit::write_file(p, "live");
  kit::write_file(p + ".0", "old");
  ASSERT_TRUE(rotate_generations({.name = dotted_generations(p), .oldest = 1}).ok());
  EXPECT_FALSE(kit::exists(p));
  EXPECT_EQ(kit::read_file(p + ".0"), "live");  // one generation kept: the old one is gone
  EXPECT_FALSE(kit::exists(p + ".1"));
}

TEST_F(RotationTest, TheOldestIsRemovedBeforeAnyRenameAndFailuresGoToTheCaller) {
  put({"a", "b", "c"});
  block(3);
  std::vector<std::string> seen;
  Rotation r = rotation(3);
  r.on_failure = [&](const RotationFailure& f) {
    seen.push_back(std::string(f.call) + " " + f.from + " > " + f.to + " " +
                   std::to_string(f.code));
    return AfterFailure::Continue;
  };
  Status st = rotate_generations(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().step, "unlink " + gen(3));
  EXPECT_EQ(st.error().code, EISDIR);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "unlink " + gen(3) + " >  " + std::to_string(EISDIR));
  EXPECT_EQ(seen[1].rfind("rename " + gen(2) + " > " + gen(3) + " ", 0), 0u) << seen[1];
  // Going on after the failures: the others moved.
  EXPECT_FALSE(kit::exists(gen(0)));
  EXPECT_EQ(kit::read_file(gen(1)), "a");
  EXPECT_EQ(kit::read_file(gen(2)), "b");
}

TEST_F(RotationTest, StopLeavesTheRestAsItIs) {
  put({"a", "b", "c"});
  block(3);
  int calls = 0;
  Rotation r = rotation(3);
  r.on_failure = [&](const RotationFailure&) {
    ++calls;
    return AfterFailure::Stop;
  };
  EXPECT_FALSE(rotate_generations(r).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(kit::read_file(gen(0)), "a");
  EXPECT_EQ(kit::read_file(gen(1)), "b");
  EXPECT_EQ(kit::read_file(gen(2)), "c");
}

TEST_F(RotationTest, RetryTriesTheSameStepAgain) {
  put({"a", "b", "c"});
  block(3);
  std::vector<std::string> calls;
  Rotation r = rotation(3);
  r.on_failure = [&](const RotationFailure& f) {
    calls.push_back(f.call);
    if (calls.size() == 1) return AfterFailure::Retry;  // fails again
    unblock(3);
    return AfterFailure::Retry;  // now it works
  };
  Status st = rotate_generations(r);
  // The first failure is reported even though a retry mended it.
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"unlink", "unlink"}));
  EXPECT_EQ(state(), (std::vector<std::string>{"-", "a", "b", "c", "-"}));
}

}  // namespace
}  // namespace qlx::sys
