// The pure units of snap and capturectl: reply file names, command lists, the lists derived
// from replies and the progress line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "snapshot/capturectl.h"
#include "snapshot/snap.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::snapshot;

// Feeds fixed inputs to functions of snap and capturectl and compares their results exactly,
// mostly through tables of input and expected output. The tests share no state, so their order is
// free. The last one also needs real directories and symbolic links, because its answer depends on
// where a path leads.
TEST(ReplyFileName, KeepsLettersDigitsAndUnderscoreAndEncodesTheRest) {
  // Each byte outside the kept set becomes % and two lowercase hex digits, so one three-byte UTF-8
  // character gives three escapes. The % itself is escaped as %25, which keeps a literal "%09"
  // apart from an encoded tab. The NUL case passes its length, since a plain literal would end at
  // "x".
  struct Case {
    std::string request, name;
  } cases[] = {
      {"parts\tlist", "parts%09list"},
      {"MB\tparts\tshow\tE_01", "MB%09parts%09show%09E_01"},
      {"echo\t\xe3\x81\x82", "echo%09%e3%81%82"},
      {"a b/c.d%", "a%20b%2fc%2ed%25"},
      {std::string("x\0y", 3), "x%00y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_file_name(c.request), c.name) << c.request;
}

TEST(CommandLines, OnlyLinesThatBeginWithALetterCount) {
  const std::string text =
      "# comment\n"
      "parts\tlist\n"
      "\n"
      " indented\tskipped\n"
      "1numeric\n"
      "MB\tstatus\n"
      "crlf\tline\r\n"
      "last\twithout line feed";
  EXPECT_EQ(command_lines(text),
            (std::vector<std::string>{"parts\tlist", "MB\tstatus", "crlf\tline",
                                      "last\twithout line feed"}));
}

TEST(CommandLines, ALongLineIsCutTo498CharactersAndItsRestDropped) {
  // 601 characters, so 103 are left after the cut. They begin with a letter and would pass for a
  // command of their own if they were not dropped; the size check below catches that.
  const std::string longline = "a" + std::string(600, 'b');
  auto lines = command_lines(longline + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longline.substr(0, 498));
  EXPECT_EQ(lines[1], "next");
}

TEST(PartsEids, ThirdWordOfLinesWithThreeWords) {
  // Words are split at tabs and at runs of spaces alike. The closing "__over__ 0 0" also has three
  // words, yet must not yield "0".
  const std::string reply =
      "1\t1\tE001\t2\t2026-01-01T00:00:00+09:00\tx\n"
      "2  0 E002\n"
      "two words\n"
      "\n"
      "__over__ 0 0\n";
  EXPECT_EQ(parts_eids(reply), (std::vector<std::string>{"E001", "E002"}));
}

TEST(AnalysisEntries, NameBeforeTheFirstSemicolonFlagsAfterTheSecond) {
  // An empty middle field still counts, a line with one semicolon is dropped, and further
  // semicolons stay in the flags.
  const std::string reply =
      "syslog;System log;head,logsnap\n"
      "messages;;logsnap\n"
      "one;semicolon\n"
      "x;y;z;w\n"
      "__over__ 0 0\n";
  auto e = analysis_entries(reply);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "syslog");
  EXPECT_EQ(e[0].flags, "head,logsnap");
  EXPECT_EQ(e[1].name, "messages");
  EXPECT_EQ(e[1].flags, "logsnap");
  EXPECT_EQ(e[2].name, "x");
  EXPECT_EQ(e[2].flags, "z;w");
}

TEST(ProgressLine, PercentElapsedAndRemaining) {
  // A fixed clock makes the times exact. Remaining time is elapsed time scaled by the work left:
  // 25 of 100 after 30 s gives 30 * 75 / 25 = 90. With nothing done there is no rate to divide by,
  // and 0 is expected.
  const time_t now = 1'700'000'000;
  struct Case {
    ProgressCount count;
    time_t start;
    std::string line;
  } cases[] = {
      {{50, 100}, now - 30, "capturectl,50,30,30,,"},
      {{0, 100}, now - 30, "capturectl,0,30,0,,"},
      {{25, 100}, now - 30, "capturectl,25,30,90,,"},
      {{2, 1}, now - 30, "capturectl,100,0,error,,"},
      {{5, 0}, now - 30, "capturectl,100,30,0,,"},    // total 0: done
      {{50, 100}, now + 100, "capturectl,50,0,0,,"},  // a start in the future counts as now
      {{100, 100}, now - 7, "capturectl,100,7,0,,"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(running_progress_line(c.count, c.start, now), c.line)
        << c.count.done << " " << c.count.total;
}

TEST(TreeBelowArea, OnlyDirectoriesOfTheSnapshotAreaAreTaken) {
  kit::QlxTree tree;
  const std::string area = tree.temp;
  ::mkdir((area + "/sub").c_str(), 0755);
  // One link leads out of the area and the other, made outside, leads into it; the cases below
  // mean nothing unless both exist.
  ASSERT_EQ(::symlink("/etc", (area + "/etc_link").c_str()), 0);
  ASSERT_EQ(::symlink(area.c_str(), (tree.root + "/area_link").c_str()), 0);
  struct Case {
    std::string dir;
    std::optional<std::string> taken;
  } cases[] = {
      {area + "/tree", area + "/tree"},
      {area + "/sub/tree/", area + "/sub/tree"},
      {area + "/sub/../tree", area + "/tree"},
      {tree.root + "/area_link/tree", area + "/tree"},  // the area reached through a link
      {area + "/etc_link", area + "/etc_link"},         // only the link itself is replaced
      {area, std::nullopt},
      {area + "/", std::nullopt},
      {area + "/sub/..", std::nullopt},
      {area + "/../data", std::nullopt},
      {area + "/etc_link/tree", std::nullopt},  // below a link that leaves the area
      {tree.data, std::nullopt},
      {"/", std::nullopt},
      {"/etc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree_below_area(c.dir, area), c.taken) << c.dir;
  }
  // An empty area or the root must match nothing: every absolute path lies below "/".
  EXPECT_EQ(tree_below_area(area + "/x", ""), std::nullopt);
  EXPECT_EQ(tree_below_area(area + "/x", "/"), std::nullopt);
}

}  // namespace
