// The generations of a rotated log and the look for the one that holds the position read
// last.
#include "common/loggen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/kit/kit.h"

namespace {

namespace fs = std::filesystem;

TEST(LogGenerations, NumberedPlainFilesNewestFirst) {
  kit::QlxTree tree;
  const std::string live = tree.data + "/messages";
  for (const char* n : {"", ".0", ".1", ".10", ".2", ".2.gz", ".old", ".x1", "x.1"})
    kit::write_file(live + n, std::string("content") + n);
  fs::create_directory(live + ".3");  // a directory is no generation
  auto g = qlx::loggen::generations(live);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].path, live + ".0");
  EXPECT_EQ(g[1].number, 1);
  EXPECT_EQ(g[2].number, 2);
  EXPECT_EQ(g[3].number, 10);
  EXPECT_EQ(g[3].size, static_cast<off_t>(std::string("content.10").size()));
  struct stat st {};
  ASSERT_EQ(::stat((live + ".1").c_str(), &st), 0);
  EXPECT_EQ(g[1].ino, st.st_ino);

  // By inode first (when the content agrees), else the newest that the content names.
  auto content_is = [&](const std::string& want) {
    return
        [want](const qlx::loggen::File& f) { return kit::read_file(f.path).rfind(want, 0) == 0; };
  };
  EXPECT_EQ(qlx::loggen::find_previous(g, st.st_dev, st.st_ino, content_is("content")), 1u);
  EXPECT_EQ(qlx::loggen::find_previous(g, st.st_dev, st.st_ino, content_is("content.2")), 2u);
  EXPECT_EQ(qlx::loggen::find_previous(g, st.st_dev, 0, content_is("content")), 0u);
  EXPECT_EQ(qlx::loggen::find_previous(g, st.st_dev, st.st_ino, content_is("none")), std::nullopt);
  EXPECT_TRUE(qlx::loggen::generations(tree.data + "/nothing").empty());
  EXPECT_EQ(qlx::loggen::read_at(live + ".10", 7, 100), ".10");
}

}  // namespace
