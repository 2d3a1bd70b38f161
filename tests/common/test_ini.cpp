// INI readers and the simple writer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/sys.h"
#include "tests/kit/kit.h"
#include "tests/kit/small_tmpfs.h"

namespace {

using qlx::GetPrivateProfileInt;
using qlx::GetPrivateProfileSectionNames;
using qlx::GetPrivateProfileString;
using qlx::WritePrivateProfileString;

class IniTest : public ::testing::Test {
 protected:
  kit::QlxTree tree;
  std::string file(const std::string& content, const std::string& name = "t.ini") {
    return tree.put(tree.config, name, content);
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
};

const char* const kSample =
    "; leading comment\n"
    "[first]\n"
    "a=1\n"
    "b=two\n"
    "a=3\n"
    "#c=hash\n"
    ";d=semi\n"
    "   e = padded   \n"
    "  f=indented  \t\n"
    "g=\n"
    "h =blank-before-eq\n"
    "num=  42abc\n"
    "neg=-7\n"
    "bad=xyz\n"
    "[second]\n"
    "a=second-a\n"
    "[first]\n"
    "a=never\n"
    "z=never\n";

struct StringCase {
  const char* section;
  const char* key;
  const char* def;
  const char* expected;
};

TEST_F(IniTest, StringReaderTable) {
  const std::string path = file(kSample);
  const StringCase cases[] = {
      {"first", "a", "dflt", "3"},           // last key of the block wins
      {"first", "b", "dflt", "two"},         //
      {"first", "c", "dflt", "dflt"},        // a "#" line is never the key c
      {"first", "d", "dflt", "dflt"},        // ";" comment
      {"first", "f", "dflt", "indented"},    // blanks at both ends trimmed
      {"first", "e", "dflt", "dflt"},        // blank before "=": not the key e
      {"first", "g", "dflt", ""},            // empty value, not the default
      {"first", "h", "dflt", "dflt"},        // "h =" is not the key h
      {"first", "z", "dflt", "dflt"},        // second block of a section is never read
      {"second", "a", "dflt", "second-a"},   //
      {"missing", "a", "dflt", "dflt"},      // missing section
      {"first", "missing", "dflt", "dflt"},  // missing key
      {"First", "a", "dflt", "dflt"},        // case-sensitive section
      {"first", "A", "dflt", "dflt"},        // case-sensitive key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, c.def, path), c.expected)
        << "[" << c.section << "] " << c.key;
  }
  // The "#c" key line is a plain line to the reader; only its name starts with "#".
  EXPECT_EQ(GetPrivateProfileString("first", "#c", std::nullopt, path), "hash");
  EXPECT_EQ(GetPrivateProfileString("first", "missing", std::nullopt, path), "");
}

TEST_F(IniTest, MissingFileGivesDefault) {
  const std::string path = tree.config + "/nope.ini";
  EXPECT_EQ(GetPrivateProfileString("s", "k", "dflt", path), "dflt");
  EXPECT_EQ(GetPrivateProfileString("s", "k", std::nullopt, path), "");
  EXPECT_EQ(GetPrivateProfileInt("s", "k", 17, path), 17);
  EXPECT_TRUE(GetPrivateProfileSectionNames(path).empty());
}

TEST_F(IniTest, ValueAndDefaultCutToSizeMinusOne) {
  const std::string path = file("[s]\nk=abcdefgh\nshort=ab\n");
  EXPECT_EQ(GetPrivateProfileString("s", "k", "x", path, 5), "abcd");
  EXPECT_EQ(GetPrivateProfileString("s", "short", "x", path, 5), "ab");
  EXPECT_EQ(GetPrivateProfileString("s", "none", "0123456789", path, 5), "0123");
  EXPECT_EQ(GetPrivateProfileString("s", "k", "x", path, 1), "");
}

TEST_F(IniTest, IntegerReader) {
  const std::string path = file(kSample);
  EXPECT_EQ(GetPrivateProfileInt("first", "a", -1, path), 3);
  EXPECT_EQ(GetPrivateProfileInt("first", "num", -1, path), 42);  // blanks, trailing text
  EXPECT_EQ(GetPrivateProfileInt("first", "neg", 0, path), -7);
  EXPECT_EQ(GetPrivateProfileInt("first", "bad", 99, path), 99);  // unreadable number
  EXPECT_EQ(GetPrivateProfileInt("first", "g", 99, path), 99);    // empty value
  EXPECT_EQ(GetPrivateProfileInt("first", "z", 99, path), 99);    // second block
  EXPECT_EQ(GetPrivateProfileInt("second", "a", 5, path), 5);
  EXPECT_EQ(GetPrivateProfileInt("nope", "a", 5, path), 5);
}

TEST_F(IniTest, IntegerUnreadableLineKeepsEarlierValue) {
  const std::string path = file("[s]\nk=10\nk=oops\n");
  EXPECT_EQ(GetPrivateProfileInt("s", "k", 0, path), 10);
}

TEST_F(IniTest, CrLfAndMissingFinalLineFeed) {
  const std::string path = file("[s]\r\nk=v1\r\n  m = x\r\nlast=end");
  EXPECT_EQ(GetPrivateProfileString("s", "k", "d", path), "v1");
  EXPECT_EQ(GetPrivateProfileString("s", "last", "d", path), "end");
  EXPECT_EQ(GetPrivateProfileInt("s", "last", 3, path), 3);
}

TEST_F(IniTest, SectionNames) {
  const std::string path = file("[a]\n;[comment]\nk=v\n  [b]  \n[broken\n[ccc]\n[a]\n");
  EXPECT_EQ(GetPrivateProfileSectionNames(path), (std::vector<std::string>{"a", "b", "ccc", "a"}));
  // "a\0b\0" takes 4 bytes; "ccc\0" would need 4 more.
  EXPECT_EQ(GetPrivateProfileSectionNames(path, 7), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetPrivateProfileSectionNames(path, 8), (std::vector<std::string>{"a", "b", "ccc"}));
}

// Long lines are read in pieces; a piece that begins like a key line counts as one.
struct PieceCase {
  size_t pad;         // characters before the hidden key line
  bool string_found;  // string reader (2047) sees "k=hidden" as its own piece
  bool int_found;     // integer reader (511)
};

TEST_F(IniTest, LongLinesReadInPieces) {
  const PieceCase cases[] = {
      {2047, true, false},  // 2047 = 4 * 511 + 3: the integer reader's piece is off
      {511 * 4, false, true},
      {511, false, true},
      {2046, false, false},
  };
  for (const auto& c : cases) {
    const std::string path = file("[s]\n" + std::string(c.pad, 'x') + "k=7\n", "long.ini");
    EXPECT_EQ(GetPrivateProfileString("s", "k", "no", path) == "7", c.string_found) << c.pad;
    EXPECT_EQ(GetPrivateProfileInt("s", "k", -1, path) == 7, c.int_found) << c.pad;
  }
  // A section header hidden after 1023 characters is a name of its own.
  const std::string path = file(std::string(1023, 'y') + "[hidden]\n[real]\n", "names.ini");
  EXPECT_EQ(GetPrivateProfileSectionNames(path), (std::vector<std::string>{"hidden", "real"}));
  // A long value is kept whole up to the line limit of the string reader.
  const std::string value(2000, 'v');
  const std::string vpath = file("[s]\nk=" + value + "\n", "value.ini");
  EXPECT_EQ(GetPrivateProfileString("s", "k", "", vpath), value);
}

TEST(IniLines, FilegetsTrimsAndSplits) {
  kit::QlxTree tree;
  const std::string path = tree.put(tree.temp, "lines",
                                    " \t a b \r\n\n"
                                    "abcdefgh\n");
  std::FILE* fp = qlx::rf_fileopen(path, "r");
  ASSERT_NE(fp, nullptr);
  std::string line;
  std::vector<std::string> got;
  while (qlx::rf_filegets(line, 4, fp)) got.push_back(line);
  EXPECT_EQ(qlx::rf_fileclose(fp), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"", "a b", "", "", "abc", "def", "gh"}));
  EXPECT_EQ(qlx::rf_fileopen(tree.temp + "/none", "r"), nullptr);
}

TEST(IniHelpers, ChompAndFileSize) {
  std::string s = "abc\n\n";
  qlx::chomp(s);
  EXPECT_EQ(s, "abc\n");
  qlx::chomp(s);
  EXPECT_EQ(s, "abc");
  qlx::chomp(s);
  EXPECT_EQ(s, "abc");
  std::string empty;
  qlx::chomp(empty);
  EXPECT_EQ(empty, "");

  kit::QlxTree tree;
  EXPECT_EQ(qlx::get_file_size(tree.put(tree.temp, "f", "12345")), 5);
  EXPECT_EQ(qlx::get_file_size(tree.temp + "/missing"), -1);
}

// --- writer ---

struct WriteCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

TEST_F(IniTest, WriterTable) {
  const WriteCase cases[] = {
      {"replace", "[s]\nk=1\nx=2\n", "s", "k", "9", "[s]\nk=9\nx=2\n"},
      {"replace every line of the block", "[s]\nk=1\nk=2\n[t]\nk=3\n", "s", "k", "9",
       "[s]\nk=9\nk=9\n[t]\nk=3\n"},
      {"add before next header", "[s]\nx=1\n\n[t]\nk=3\n", "s", "k", "9",
       "[s]\nx=1\n\nk=9\n[t]\nk=3\n"},
      {"add at end of last section", "[a]\n[s]\nx=1\n", "s", "k", "9", "[a]\n[s]\nx=1\nk=9\n"},
      {"only first block changes", "[s]\nx=1\n[t]\n[s]\nk=1\n", "s", "k", "9",
       "[s]\nx=1\nk=9\n[t]\n[s]\nk=1\n"},
      {"comments and indented lines copied", "[s]\n#k=1\n;k=2\n  k=3\nk =4\n", "s", "k", "9",
       "[s]\n#k=1\n;k=2\n  k=3\nk =4\nk=9\n"},
      {"no final line feed, replace", "[s]\nk=1", "s", "k", "9", "[s]\nk=9\n"},
      {"no final line feed, append", "[s]\nx=1", "s", "k", "9", "[s]\nx=1\nk=9\n"},
      {"missing section gets header", "[a]\nx=1\n", "s", "k", "9", "[a]\nx=1\n[s]\nk=9\n"},
      {"missing section, no final line feed", "[a]\nx=1", "s", "k", "9", "[a]\nx=1\n[s]\nk=9\n"},
      {"empty file", "", "s", "k", "9", "[s]\nk=9\n"},
      {"CR LF lines kept", "[s]\r\nk=1\r\nx=2\r\n", "s", "k", "9", "[s]\r\nk=9\nx=2\r\n"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.before, "w.ini");
    ::unlink((path + ".old").c_str());
    EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, path)) << c.name;
    EXPECT_EQ(kit::read_file(path), c.after) << c.name;
    EXPECT_EQ(kit::read_file(path + ".old"), c.before) << c.name;
    EXPECT_FALSE(kit::exists(path + ".new")) << c.name;
  }
}

TEST_F(IniTest, WriterRoundTripNewInodeAndOldCopy) {
  const std::string path = file("[s]\nk=1\n");
  ::chmod(path.c_str(), 0600);
  const ino_t before = inode(path);
  ASSERT_TRUE(WritePrivateProfileString("s", "k", "2", path));
  const ino_t after_first = inode(path);
  EXPECT_NE(before, after_first);
  EXPECT_EQ(GetPrivateProfileString("s", "k", "", path), "2");
  EXPECT_EQ(kit::read_file(path + ".old"), "[s]\nk=1\n");

  ASSERT_TRUE(WritePrivateProfileString("s", "long", std::string(3000, 'L'), path));
  EXPECT_NE(inode(path), after_first);
  EXPECT_EQ(GetPrivateProfileString("s", "long", "", path), std::string(2047 - 5, 'L'));
  EXPECT_EQ(kit::read_file(path + ".old"), "[s]\nk=2\n");

  // A long line elsewhere in the file is copied whole.
  ASSERT_TRUE(WritePrivateProfileString("s", "k", "3", path));
  EXPECT_EQ(kit::read_file(path), "[s]\nk=3\nlong=" + std::string(3000, 'L') + "\n");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniTest, WriterDoesNothingOnEmptyArgumentsOrMissingFile) {
  const std::string path = file("[s]\nk=1\n");
  const ino_t ino = inode(path);
  EXPECT_FALSE(WritePrivateProfileString("", "k", "v", path));
  EXPECT_FALSE(WritePrivateProfileString("s", "", "v", path));
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "", path));
  EXPECT_EQ(inode(path), ino);
  EXPECT_EQ(kit::read_file(path), "[s]\nk=1\n");
  EXPECT_FALSE(kit::exists(path + ".old"));

  const std::string missing = tree.config + "/missing.ini";
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", missing));
  EXPECT_FALSE(kit::exists(missing));
  EXPECT_FALSE(kit::exists(missing + ".new"));
}

// The writer's temporary file has a name of its own: a file another writer has under way
// beside the INI file is never taken or removed, and a directory standing at "<path>.new" is
// no obstacle.
TEST_F(IniTest, WriterNeverTakesAnotherWritersFile) {
  const std::string path = file("[s]\nk=1\n");
  kit::write_file(path + ".new", "[s]\nk=another writer's text, half written");
  ASSERT_TRUE(WritePrivateProfileString("s", "k", "2", path));
  EXPECT_EQ(kit::read_file(path), "[s]\nk=2\n");
  EXPECT_EQ(kit::read_file(path + ".new"), "[s]\nk=another writer's text, half written");
  ::unlink((path + ".new").c_str());
  ASSERT_EQ(::mkdir((path + ".new").c_str(), 0755), 0);
  ASSERT_TRUE(WritePrivateProfileString("s", "k", "3", path));
  EXPECT_EQ(kit::read_file(path), "[s]\nk=3\n");
  // Nothing is left beside the file but what was there and the previous text.
  auto entries = [&] {
    std::vector<std::string> out;
    DIR* d = ::opendir(tree.config.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.find("t.ini") != std::string::npos) out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(entries(), (std::vector<std::string>{"t.ini", "t.ini.new", "t.ini.old"}));
}

// Two writers at once, each changing its own key of the same file again and again: the file
// never goes missing or empty, and once both are done it holds both their last values.
TEST_F(IniTest, TwoWritersAtOnceNeverEmptyTheFile) {
  const std::string path = file("[s]\na=0\nb=0\n");
  auto writer = [&](const char* key) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 1; i <= 300; ++i) {
        if (!WritePrivateProfileString("s", key, std::to_string(i), path)) ::_exit(1);
      }
      ::_exit(0);
    }
    return pid;
  };
  pid_t a = writer("a"), b = writer("b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int seen_empty = 0;
  for (int alive = 2; alive > 0;) {
    std::string text;
    if (auto t = qlx::sys::read_file(path)) text = *t;
    if (text.find("[s]") == std::string::npos) ++seen_empty;
    for (pid_t* p : {&a, &b}) {
      int st = 0;
      if (*p > 0 && ::waitpid(*p, &st, WNOHANG) == *p) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        *p = 0;
        --alive;
      }
    }
  }
  EXPECT_EQ(seen_empty, 0);
  // A write may be lost to the other writer's copy (the writers do not lock), but the file is
  // always a whole one: it still has both keys.
  EXPECT_NE(GetPrivateProfileString("s", "a", "", path), "");
  EXPECT_NE(GetPrivateProfileString("s", "b", "", path), "");
}

// A full file system: the writer fails, the file stays as it was and no temporary file is
// left behind.
TEST_F(IniTest, WriterFailsCleanlyOnAFullFileSystem) {
  if (!kit::SmallTmpfs::available()) GTEST_SKIP() << kit::SmallTmpfs::why_not();
  const std::string dir = tree.temp + "/full";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  kit::SmallTmpfs fs(dir, 64 * 1024);
  const std::string path = dir + "/w.ini";
  kit::write_file(path, "[s]\nk=1\n");
  const ino_t ino = inode(path);
  fs.fill();
  EXPECT_FALSE(WritePrivateProfileString("s", "k", std::string(5000, '2'), path));
  EXPECT_EQ(kit::read_file(path), "[s]\nk=1\n");
  EXPECT_EQ(inode(path), ino);
  DIR* d = ::opendir(dir.c_str());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".kit-filler", "w.ini"}));
}

}  // namespace
