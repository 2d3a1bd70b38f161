// qlxpasswd: password rules, salt, the password file and the dialogue on a pseudo-terminal
// in each language.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/sha256.h"
#include "tests/kit/kit.h"
#include "tests/tools/passwd_pty.h"
#include "tools/qlxpasswd/passwd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pw = qlx::passwd;

// ---------------------------------------------------------------------------------------------
// Units

TEST(PasswdUnit, Rules) {
  // The lengths stand on both sides of each limit: 3 and 4, 64 and 65. The characters cover blank
  // and tilde as allowed, and tab, 0x7f and bytes above 0x7f as refused.
  struct Case {
    std::string pw;
    pw::Check want;
  } cases[] = {
      {"abc", pw::Check::wrong_length},
      {"", pw::Check::wrong_length},
      {"abcd", pw::Check::ok},
      {std::string(64, 'x'), pw::Check::ok},
      {std::string(65, 'x'), pw::Check::wrong_length},
      {"with blank ~", pw::Check::ok},
      {"ab\tcd", pw::Check::wrong_char},
      {"ab\x7f"
       "cd",
       pw::Check::wrong_char},
      {"p\xc3\xa4ss", pw::Check::wrong_char},
      {"a\tb", pw::Check::wrong_length},  // length is checked first
  };
  for (const auto& c : cases) EXPECT_EQ(pw::check_password(c.pw), c.want) << c.pw;
}

TEST(PasswdUnit, SaltUsesBitsTwoToSeven) {
  // Each byte shifted right by two gives an index from 0 to 63. So 0x00 and 0x03 both give index
  // 0, 0x27 gives 9, 0x28 gives 10 ('a'), 0x9f gives 39 ('D'), and 0xf8 and 0xff give the last
  // two, '.' and '/'.
  EXPECT_EQ(pw::salt_from_bytes({0x00, 0x03, 0x04, 0x27, 0x28, 0x9f, 0xf8, 0xff}), "0019aD./");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = pw::make_salt();
    // Must stop the test here, since the next lines dereference the result.
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 8u);
    for (char c : *s) EXPECT_NE(pw::kSaltAlphabet.find(c), std::string_view::npos) << c;
    seen.insert(*s);
  }
  EXPECT_GT(seen.size(), 15u);  // random, not one fixed value
}

TEST(PasswdUnit, FileLine) {
  // The digest is written out in full, so this case does not lean on sha256_hex the way
  // expect_file_for does.
  EXPECT_EQ(pw::file_line("secret", "abcdefgh"),
            "fc39e35aac1a8b322230c068f2c2eaa08497ea51da179778629884b1a5f001fb abcdefgh\n");
}

TEST(PasswdUnit, WriteReplacesWholeFileWithMode0600) {
  kit::QlxTree tree;
  const std::string path = tree.data + "/password";
  // The old file is longer than the new text and has a wider mode. A rest of the old content or a
  // kept 0644 would therefore show in the checks below.
  kit::write_file(path, "old content\n", 0644);
  // The result holds an error only on failure, so false means success here.
  ASSERT_FALSE(pw::write_password_file(path, "new\n"));
  EXPECT_EQ(kit::read_file(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // the target cannot be replaced: nothing changes, no temporary file stays
  const std::string dir_target = tree.data + "/adir";
  // A regular file cannot be renamed over a directory, not even by root, so this failure does not
  // depend on who runs the test. It comes at the last step, when the temporary file already
  // exists.
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0755), 0);
  auto err = pw::write_password_file(dir_target, "x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->func, "rename");
  EXPECT_NE(err->err, 0);
  // Here the directory is missing, so the write fails at its first step and reports fopen instead
  // of rename.
  auto missing = pw::write_password_file(tree.data + "/no/dir/password", "x\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->func, "fopen");
  EXPECT_EQ(missing->err, ENOENT);
  // The -A option shows dot files too, so a temporary file left by one of the two failures would
  // appear whatever its name.
  auto listing = kit::run({"/bin/ls", "-A", tree.data});
  EXPECT_EQ(listing.out, "adir\npassword\n");
}

// ---------------------------------------------------------------------------------------------
// The program on a pseudo-terminal

using toolstest::PtyResult;
using toolstest::run_passwd;

// One line: 64 lower-case hex characters, a blank, 8 salt characters, a line feed.
bool has_file_form(const std::string& s) {
  // 74 is 64 + 1 + 8 + 1. The size is tested first, which keeps the fixed indexes here and in the
  // loops inside the string.
  if (s.size() != 74 || s[64] != ' ' || s[73] != '\n') return false;
  for (size_t i = 0; i < 64; ++i)
    if (std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  for (size_t i = 65; i < 73; ++i)
    if (pw::kSaltAlphabet.find(s[i]) == std::string_view::npos) return false;
  return true;
}

// The hash of the file's line matches the password with the line's salt.
void expect_file_for(const std::string& path, const std::string& password) {
  // The ASSERTs leave only this helper, not the calling test. The form check has to come before
  // the substr calls, which rely on the fixed positions.
  const std::string content = kit::read_file(path);
  ASSERT_TRUE(has_file_form(content)) << content;
  const std::string salt = content.substr(65, 8);
  // The hash is taken over password, colon and salt, with the salt read back from the file because
  // it differs from run to run.
  EXPECT_EQ(content.substr(0, 64), qlx::sha256_hex(password + ":" + salt));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the bits for group and others are tested; the exact mode 0600 is checked in the unit test
  // above.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST(Qlxpasswd, EnglishDialogueRules) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    int code;
    std::string message;
    // How many times a password is asked for: 1 when the first entry is already refused, 2 when
    // the program goes on to the repetition.
    int prompts;
  } cases[] = {
      {"three", {"abc"}, 1, "Length of password string must be between 4 and 64.\n", 1},
      {"four", {"abcd", "abcd"}, 0, "successfully updated.\n", 2},
      {"sixty-four", {std::string(64, 'k'), std::string(64, 'k')}, 0, "successfully updated.\n", 2},
      {"sixty-five",
       {std::string(65, 'k')},
       1,
       "Length of password string must be between 4 and 64.\n",
       1},
      {"tab", {"ab\tcdef"}, 1, "The password string contains invalid characeters.\n", 1},
      {"not ascii",
       {"p\xc3\xa4ssword"},
       1,
       "The password string contains invalid characeters.\n",
       1},
      {"mismatch", {"abcdef", "abcdeg"}, 1, "The password string does not match.\n", 2},
      {"second too short",
       {"abcdef", "abc"},
       1,
       "Length of password string must be between 4 and 64.\n",
       2},
      {"blanks allowed", {"a b c d ~", "a b c d ~"}, 0, "successfully updated.\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::QlxTree tree;
    const std::string path = tree.data + "/password";
    // The file gets known content before each run, so a refused password can be shown to leave it
    // untouched.
    kit::write_file(path, "previous\n", 0600);
    auto r = run_passwd({"-e"}, tree.env(), c.inputs);
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_EQ(r.prompts, c.prompts) << r.out;
    // rfind with position 0 tests whether the output starts with this text.
    EXPECT_EQ(r.out.rfind("Enter authentication password.\nPassword: ", 0), 0u) << r.out;
    // Without this check a short output would make the subtraction in the next line wrap around,
    // and substr would throw.
    ASSERT_GE(r.out.size(), c.message.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << r.out;
    // echo is off: the typed text never shows
    EXPECT_EQ(r.out.find(c.inputs[0]), std::string::npos) << r.out;
    // An accepted password must match the hash in the new file; a refused one must leave the
    // seeded text in place.
    if (c.code == 0)
      expect_file_for(path, c.inputs[0]);
    else
      EXPECT_EQ(kit::read_file(path), "previous\n");
  }
}

TEST(Qlxpasswd, Languages) {
  // first line, success line
  struct Case {
    std::vector<std::string> args;
    // Both texts are held without their line feed, which the comparison below adds. The case with
    // -e and -u expects English, so -u given after -e does not change the language.
    std::string first, success;
  } cases[] = {
      {{},  // EUC-JP as stored
       "\xc7\xa7\xbe\xda\xa5\xd1\xa5\xb9\xa5\xef\xa1\xbc\xa5\xc9\xa4\xf2\xc6\xfe\xce\xcf\xa4\xb7"
       "\xa4\xc6\xa4\xaf"
       "\xa4\xc0\xa4\xb5\xa4\xa4\xa1\xa3",
       "\xc5\xd0\xcf\xbf\xa4\xb7\xa4\xde\xa4\xb7\xa4\xbf\xa1\xa3"},
      {{"-u"}, "認証パスワードを入力してください。", "登録しました。"},
      {{"-s"},
       "\x94\x46\x8f\xd8\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68\x82\xf0\x93\xfc\x97\xcd\x82\xb5"
       "\x82\xc4\x82\xad"
       "\x82\xbe\x82\xb3\x82\xa2\x81\x42",
       "\x93\x6f\x98\x5e\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42"},
      {{"-e"}, "Enter authentication password.", "successfully updated."},
      {{"-e", "-u"}, "Enter authentication password.", "successfully updated."},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the case without arguments gets its own name.
    SCOPED_TRACE(c.args.empty() ? "default" : c.args.back());
    kit::QlxTree tree;
    auto r = run_passwd(c.args, tree.env(), {"Secret#1", "Secret#1"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The whole output is compared, so an echoed password or a stray line fails the case. A line
    // feed is expected after each prompt even though the typed one is not echoed.
    EXPECT_EQ(r.out, c.first + "\nPassword: \nRe-Enter: \n" + c.success + "\n");
    expect_file_for(tree.data + "/password", "Secret#1");
  }
}

TEST(Qlxpasswd, JapaneseMismatchInShiftJis) {
  kit::QlxTree tree;
  auto r = run_passwd({"-s"}, tree.env(), {"Secret#1", "Secret#2"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string mismatch =
      "\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68\x82\xaa\x88\xea\x92\x76\x82\xb5\x82\xdc\x82\xb9\x82"
      "\xf1\x81\x42\n";
  ASSERT_GE(r.out.size(), mismatch.size());
  EXPECT_EQ(r.out.substr(r.out.size() - mismatch.size()), mismatch);
  // No password file is put in place beforehand, so its absence shows that a mismatch writes
  // nothing.
  EXPECT_FALSE(kit::exists(tree.data + "/password"));
}

TEST(Qlxpasswd, DebugShowsTheSaltOfTheFile) {
  kit::QlxTree tree;
  auto r = run_passwd({"-e", "-D"}, tree.env(), {"Secret#1", "Secret#1"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string content = kit::read_file(tree.data + "/password");
  ASSERT_TRUE(has_file_form(content)) << content;
  // The salt is random, so the expected text is built from the one stored in the file, at
  // positions 65 to 72.
  EXPECT_NE(r.out.find("salt = " + content.substr(65, 8) + "\n"), std::string::npos) << r.out;
}

TEST(Qlxpasswd, TwoRunsGiveDifferentSalts) {
  kit::QlxTree tree;
  // Both runs use the same password, so only the salt can make the two lines differ. Eight
  // characters from the salt alphabet make an equal pair by chance too rare to matter.
  ASSERT_EQ(run_passwd({"-e"}, tree.env(), {"Secret#1", "Secret#1"}).exit_code, 0);
  const std::string first = kit::read_file(tree.data + "/password");
  ASSERT_EQ(run_passwd({"-e"}, tree.env(), {"Secret#1", "Secret#1"}).exit_code, 0);
  const std::string second = kit::read_file(tree.data + "/password");
  EXPECT_NE(first.substr(65, 8), second.substr(65, 8));
  // The second run must replace the first line, not add to it: the form check accepts exactly one
  // line.
  expect_file_for(tree.data + "/password", "Secret#1");
}

TEST(Qlxpasswd, StartErrors) {
  kit::QlxTree tree;
  kit::RunOptions o;
  o.env = tree.env();
  // These runs need no pseudo-terminal, because the program has to stop before it asks for a
  // password.
  auto r = kit::run({kit::program("qlxpasswd"), "-x"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR: unknown parameter.\n"), std::string::npos) << r.out;

  o.env.erase("QLX_data");
  r = kit::run({kit::program("qlxpasswd"), "-e"}, o);
  EXPECT_EQ(r.exit_code, 1);
  // An exact comparison: the missing variable is reported before any prompt is printed.
  EXPECT_EQ(r.out, "ERROR: QLX_data does not set.\n");
}

TEST(Qlxpasswd, FileCannotBeCreated) {
  kit::QlxTree tree;
  auto env = tree.env();
  // QLX_data is set but names a directory that does not exist, so the start check passes and the
  // whole dialogue runs. The failure comes only when the file is created, with errno 2 (ENOENT).
  env["QLX_data"] = tree.data + "/missing";
  auto r = run_passwd({"-e"}, env, {"Secret#1", "Secret#1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Failed to create password file. func=fopen, errno=2\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("successfully"), std::string::npos);
}

}  // namespace
