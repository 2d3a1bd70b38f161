/*
 * Checks the text, hex, version and file helpers, mostly with one call and one expected result per
 * line. Return conventions differ between the functions and are part of what is checked: a pointer
 * to the output or null, 0 or -1, a count, or a status through a pointer. Many cases sit at the
 * edge of a buffer, where the size given includes the closing NUL. Tests reuse buffers, so what an
 * earlier line left can matter to a later one. The last two tests also work with files, and the
 * final one starts and ends the process-wide trace.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/classes/utility_classes/string_util.h"
#include "common/trace.h"
#include "tests/kit/kit.h"

using namespace qlx::classlib;

namespace {

// Runs first() once, then next() until null, copying each token at once because its pointer holds
// only until the following call.
std::vector<std::string> all_tokens(safe_strtok& tok, const std::string& text,
                                    const std::string& delims) {
  std::vector<std::string> out;
  for (const char* t = tok.first(text, delims); t != nullptr; t = tok.next()) out.emplace_back(t);
  return out;
}

TEST(SafeStrtok, SkipsEmptyTokensAndEnds) {
  safe_strtok tok;
  const std::string text = ",,a,,b,";
  // Leading, doubled and trailing commas yield no empty tokens: two tokens here, not the six
  // fields between and around the five commas.
  EXPECT_EQ(all_tokens(tok, text, ","), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text, ",,a,,b,");  // the caller's text is untouched
  // Past the end, next() keeps giving null and does not start over.
  EXPECT_EQ(tok.next(), nullptr);
  EXPECT_EQ(tok.first("", ","), nullptr);
  EXPECT_EQ(tok.first(",,,", ","), nullptr);
  // Any character of the set splits; first() starts over.
  EXPECT_EQ(all_tokens(tok, "x y\tz", " \t"), (std::vector<std::string>{"x", "y", "z"}));
  // With an empty delimiter set nothing can split, so the whole text is one token.
  EXPECT_EQ(all_tokens(tok, "whole", ""), (std::vector<std::string>{"whole"}));
  // A text ends at a NUL, as the buffer it comes from.
  EXPECT_EQ(all_tokens(tok, std::string("a,b\0c,d", 7), std::string(",\0c", 3)),
            (std::vector<std::string>{"a", "b"}));
}

TEST(SafeStrtok, TokenStaysValidUntilNextCall) {
  safe_strtok tok;
  const char* a = tok.first("one two", " ");
  ASSERT_NE(a, nullptr);
  // Copied before next() is called, which may reuse the storage behind the pointer.
  std::string copy = a;
  EXPECT_EQ(copy, "one");
  EXPECT_STREQ(tok.next(), "two");
}

TEST(StringTokenize, AppendsAndCountsEarlierContents) {
  std::vector<std::string> v{"p", "q"};
  // The result is the size of the vector after appending, 2 + 2 = 4, not the number of new tokens.
  // The call below adds nothing and still returns 4.
  EXPECT_EQ(string_tokenize("a b", " ", v), 4);
  EXPECT_EQ(v, (std::vector<std::string>{"p", "q", "a", "b"}));
  EXPECT_EQ(string_tokenize("\t\t", "\t", v), 4);
}

TEST(UltraSscanf, Table) {
  // In a pattern, % takes the text up to the next literal character, possibly none, and %% matches
  // a percent sign. The result is the number of fields, or -1 unless text and pattern are both
  // used up. "%%%" starts with a literal percent sign, so "50%" fails at the 5; "x%%y" matches
  // without a field and gives 0.
  struct Case {
    std::string text, pattern;
    int result;
    std::vector<std::string> fields;
  } cases[] = {
      {"a:b", "%:%", 2, {"a", "b"}},
      {"a:b", "%-%", -1, {}},
      {"/sys/class/fc_remote_ports/rport-0:0-1/port_name",
       "/sys/class/fc_remote_ports/rport-%:%-%/%",
       4,
       {"0", "0", "1", "port_name"}},
      {"50%", "%%%", -1, {}},
      {"x%y", "x%%y", 0, {}},
      {":b", "%:%", 2, {"", "b"}},
      {"a:", "%:%", 2, {"a", ""}},
      {"ab", "a", -1, {}},
      {"a", "ab", -1, {}},
      {"", "", 0, {}},
  };
  for (const Case& c : cases) {
    // The earlier entry must be gone after a match, so the function replaces the contents, unlike
    // string_tokenize(). After -1 the vector is not checked.
    std::vector<std::string> out{"old"};
    EXPECT_EQ(ultra_sscanf(c.text, c.pattern, out), c.result) << c.text << " ~ " << c.pattern;
    if (c.result >= 0) {
      EXPECT_EQ(out, c.fields) << c.text << " ~ " << c.pattern;
    }
  }
}

TEST(Strrpc, ReplacesInPlaceWithinTheSize) {
  char buf[32] = "[X].[X]";
  // The result needs 9 characters and a NUL, 10 bytes, so the limit of 16 is enough.
  EXPECT_EQ(strrpc(buf, "[X]", "1000", 16), buf);
  EXPECT_STREQ(buf, "1000.1000");

  std::strcpy(buf, "[X].[X]");
  // The first replacement gives "1000.[X]", 8 characters and a NUL, which just fits in 9 bytes.
  // The second would need 10, so the call ends with null.
  EXPECT_EQ(strrpc(buf, "[X]", "1000", 9), nullptr);
  EXPECT_STREQ(buf, "1000.[X]");  // the replacement made stays

  std::strcpy(buf, "aaa");
  // The search goes on behind the inserted text. If it looked at the new "aa" again, it would keep
  // finding matches.
  EXPECT_EQ(strrpc(buf, "a", "aa", sizeof buf), buf);
  EXPECT_STREQ(buf, "aaaaaa");

  std::strcpy(buf, "%QLX_log%/x%QLX_log%");
  EXPECT_EQ(strrpc(buf, "%QLX_log%", "", sizeof buf), buf);
  EXPECT_STREQ(buf, "/x");

  std::strcpy(buf, "same");
  // An empty search text counts as success with nothing to replace.
  EXPECT_EQ(strrpc(buf, "", "x", sizeof buf), buf);
  EXPECT_STREQ(buf, "same");

  std::strcpy(buf, "exact");
  EXPECT_EQ(strrpc(buf, "exact", "123456", 7), buf);  // 6 characters fit in 7 bytes
  EXPECT_STREQ(buf, "123456");
}

TEST(Strrpc, StringFormMatchesTheBufferForm) {
  std::string s = "[X].[X]";
  // Reports success as a bool instead of a pointer. The size still counts a NUL, so 9 fails here
  // just as it does for the buffer.
  EXPECT_TRUE(strrpc(s, "[X]", "1000", 16));
  EXPECT_EQ(s, "1000.1000");
  s = "[X].[X]";
  EXPECT_FALSE(strrpc(s, "[X]", "1000", 9));
  EXPECT_EQ(s, "1000.[X]");
  s = "aaa";
  EXPECT_TRUE(strrpc(s, "a", "aa", 100));
  EXPECT_EQ(s, "aaaaaa");
}

TEST(SmallTextFunctions, CountCopyAndSearch) {
  EXPECT_EQ(strcnt("a,b,,c", ','), 3);
  EXPECT_EQ(strcnt("", ','), 0);

  char dst[16];
  EXPECT_STREQ(strccpy(dst, "key=value", '='), "key");
  EXPECT_STREQ(strccpy(dst, "novalue", '='), "novalue");
  // Stops at the given character or after 3 characters, whichever comes first; the next line shows
  // the character coming first.
  EXPECT_STREQ(strcncpy(dst, "abcdef", '=', 3), "abc");
  EXPECT_STREQ(strcncpy(dst, "ab=cdef", '=', 5), "ab");

  const char* text = "abc;def";
  EXPECT_EQ(strchrs(text, ";,"), text + 3);
  EXPECT_EQ(strchrs(text, "xyz"), nullptr);
  EXPECT_EQ(strchrs("", ";"), nullptr);

  // 0 means that the test passed and -1 that it failed, so these results must not be used as
  // booleans. An empty string passes, a sign does not.
  EXPECT_EQ(isnumstr(""), 0);
  EXPECT_EQ(isnumstr("0123"), 0);
  EXPECT_EQ(isnumstr("+1"), -1);
  EXPECT_EQ(isnumstr("1a"), -1);
  EXPECT_EQ(isengstr("abcXYZ"), 0);
  EXPECT_EQ(isengstr("abc1"), -1);
  EXPECT_EQ(isnumengstr("abc1"), 0);
  EXPECT_EQ(isnumengstr("abc 1"), -1);

  // Matches do not overlap: "aaaa" holds two, at 0 and 2, not three.
  EXPECT_EQ(strstrcnt("aaaa", "aa"), 2);
  EXPECT_EQ(strstrcnt("abc", ""), 0);
  // Here 1 means found and 0 not found, the reverse of the 0 for success above.
  EXPECT_EQ(vector_find({"a", "b"}, "b"), 1);
  EXPECT_EQ(vector_find({"a", "b"}, "c"), 0);

  EXPECT_STREQ(strtoupper(dst, "Ab1z"), "AB1Z");
  EXPECT_STREQ(strtolower(dst, "Ab1Z"), "ab1z");

  EXPECT_STREQ(trim(dst, "  x y \t", " \t", sizeof dst), "x y");
  EXPECT_STREQ(trim(dst, "   ", " ", sizeof dst), "");
  // The limit includes the NUL, so size 4 keeps three characters.
  EXPECT_STREQ(trim(dst, "abcdef", " ", 4), "abc");
}

TEST(DelTailChars, RemovesEveryTrailingCharacterOfTheSet) {
  char out[16];
  EXPECT_STREQ(del_tail_chars("line\r\n\r\n", out, "\r\n"), "line");
  EXPECT_STREQ(del_tail_chars("\r\n", out, "\r\n"), "");
  // The set holds just the line feed, so the blank before it stays. Input and output may be the
  // same buffer.
  char in_place[] = "x \n";
  EXPECT_EQ(del_tail_chars(in_place, in_place, "\n"), in_place);
  EXPECT_STREQ(in_place, "x ");
  std::string s = "a\r\n\r\n";
  EXPECT_EQ(del_tail_chars(s, "\r\n"), "a");
  s = "\n";
  EXPECT_EQ(del_tail_chars(s, "\r\n"), "");
}

TEST(Bintohex, SeparatorAndSizeLimit) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  char out[16] = "junk";
  EXPECT_STREQ(bintohex(out, bytes, sizeof out, 2, ":"), "0A:FF");
  char small[4];
  // "0A:" and its NUL fill the 4 bytes, so the second byte is left out and the text stays
  // terminated.
  EXPECT_STREQ(bintohex(small, bytes, sizeof small, 2, ":"), "0A:");
  EXPECT_STREQ(bintohex(out, bytes, sizeof out, 2, nullptr), "0AFF");
  std::strcpy(out, "x=");
  EXPECT_STREQ(bintohex(out, bytes, sizeof out, 2, nullptr, HexOutput::Append), "x=0AFF");
  std::strcpy(out, "0123456789ABC");
  // 13 characters plus "0A" and a NUL make 16. FF no longer fits and is dropped whole, not cut to
  // one digit.
  EXPECT_STREQ(bintohex(out, bytes, sizeof out, 2, nullptr, HexOutput::Append), "0123456789ABC0A");
}

TEST(HexParsing, PairsWithGapsAndErrors) {
  unsigned char bin[8];
  size_t n = 0;
  ASSERT_NE(hextobin(bin, "0aff10", sizeof bin, 0, &n), nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(bin[0], 0x0A);
  EXPECT_EQ(bin[1], 0xFF);
  EXPECT_EQ(bin[2], 0x10);
  // The gap of 1 skips one character between pairs, whichever it is: a colon here, a blank in the
  // hextostr() call below.
  ASSERT_NE(hextobin(bin, "41:42:43", sizeof bin, 1, &n), nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(bin[2], 0x43);
  EXPECT_EQ(hextobin(bin, "4G", sizeof bin, 0, &n), nullptr);
  EXPECT_EQ(hextobin(bin, "414", sizeof bin, 0, &n), nullptr);  // half a pair

  char str[8];
  // The 00 pair becomes a NUL, so the string ends after "AB" for a reader that stops there.
  EXPECT_STREQ(hextostr(str, "4142004344", sizeof str, 0), "AB");
  EXPECT_STREQ(hextostr(str, "41 42 43", sizeof str, 1), "ABC");
  EXPECT_EQ(hextostr(str, "zz", sizeof str, 0), nullptr);

  // Four digits make one character here: 0041 is A, 0042 is B, and 0000 ends the string.
  EXPECT_STREQ(unicodehextostr(str, "004100420000", sizeof str, 0), "AB");
  EXPECT_EQ(unicodehextostr(str, "00G1", sizeof str, 0), nullptr);
  char mb[8];
  ASSERT_NE(unicodehextobin(mb, "00410042", sizeof mb, 0, &n), nullptr);
  // Takes the length from n instead of looking for a NUL.
  EXPECT_EQ(std::string(mb, n), "AB");

  // Starts at 1, a value that is neither result, so the 0 below must have been written by the
  // call.
  int status = 1;
  EXPECT_EQ(hextonum("1aF", &status), 0x1AFu);
  EXPECT_EQ(status, 0);
  hextonum("12x", &status);
  EXPECT_EQ(status, -1);
  hextonum("", &status);
  EXPECT_EQ(status, -1);
  // 24 digits are 96 bits; the overflow is reported through the status.
  hextonum("FFFFFFFFFFFFFFFFFFFFFFFF", &status);
  EXPECT_EQ(status, -1);
}

TEST(CheckCharCodeEuc, ValidInvalidAndIncomplete) {
  // A valid text is reported by returning the argument itself, so the pointers are compared. An
  // incomplete or invalid one gives a different pointer that is not null.
  const char* ok = "plain ASCII \xA4\xA2 kana";
  EXPECT_EQ(check_char_code_euc(ok), ok);
  const char* empty = "";
  EXPECT_EQ(check_char_code_euc(empty), empty);
  const char* incomplete = "abc\xA4";
  const char* r = check_char_code_euc(incomplete);
  EXPECT_NE(r, nullptr);
  EXPECT_NE(r, incomplete);
  const char* invalid = "\xFF\xFF\xFF";
  r = check_char_code_euc(invalid);
  EXPECT_NE(r, nullptr);
  EXPECT_NE(r, invalid);
}

// The converter is opened once and reused: a text never inherits what the one before left
// (a sequence cut off at its end), and long and short texts follow each other.
TEST(CheckCharCodeEuc, EachTextIsCheckedOnItsOwn) {
  const std::string long_ok = std::string(5000, 'a') + "\xA4\xA2";
  // From the second round on, the cut text follows a complete one, so state carried over in that
  // direction would show as well.
  for (int round = 0; round < 3; ++round) {
    const char* cut = "x\xA4";
    EXPECT_NE(check_char_code_euc(cut), cut);
    const char* tail = "\xA2 rest";  // would complete the cut sequence if the state stayed
    EXPECT_NE(check_char_code_euc(tail), tail);
    EXPECT_EQ(check_char_code_euc(long_ok.c_str()), long_ok.c_str());
    const char* kana = "\xA4\xA2";
    EXPECT_EQ(check_char_code_euc(kana), kana);
  }
}

TEST(OtherMembers, AsciiPrintfAndVersions) {
  EXPECT_EQ(check_ascii_code("abc ~", 5), 0);
  EXPECT_EQ(check_ascii_code("ab\x01", 3), -1);
  // A count of 0 is an error, not an empty text that passes.
  EXPECT_EQ(check_ascii_code("abc", 0), -1);
  EXPECT_EQ(check_ascii_code("ab\x7f", 2), 0);  // only the counted bytes

  char buf[8];
  // Cut to 7 characters and a NUL; the result is the buffer itself, so it can be used directly as
  // an argument.
  EXPECT_STREQ(snprintf_rbuf(buf, sizeof buf, "%d-%s", 42, "abcdefgh"), "42-abcd");
  std::strcpy(buf, "keep");
  EXPECT_EQ(vc_snprintf_conform_c99(buf, sizeof buf, "%d", 1), -1);
  EXPECT_STREQ(buf, "keep");

  char out[16];
  // Each run of blanks, tabs and line ends becomes one blank, at the ends too, so this does not
  // trim.
  EXPECT_STREQ(str_cut_short(" a \r\n\t b  ", out, sizeof out), " a b ");
  std::strcpy(out, "old");
  // 17 characters do not fit in 16 bytes. Besides returning null, the call empties the output, so
  // the old text can't be taken for a result.
  EXPECT_EQ(str_cut_short("0123456789abcdefg", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");

  EXPECT_EQ(conv_version_str("V10L20-1.5", out, sizeof out), 0);
  EXPECT_STREQ(out, "V10L20 1 5");
  EXPECT_EQ(conv_version_str("1.2.3", out, 5), -1);  // "1 2 3" needs 6 bytes
  // Gives 1 when the first version is newer, -1 when it is older and -2 for a null version.
  EXPECT_EQ(check_mg_ver_str("3.1-2", "3.1"), 1);
  EXPECT_EQ(check_mg_ver_str("3.0-9", "3.1"), -1);
  EXPECT_EQ(check_mg_ver_str("4.0", "3.1"), 1);
  EXPECT_EQ(check_mg_ver_str(nullptr, "3.1"), -2);

  std::string vendor, product, revision;
  // With false the text is cut by column, 8 for vendor, 16 for product and 4 for revision, and
  // trailing blanks go. That is why the product may contain a blank. With true it is split at
  // blanks and needs three words.
  EXPECT_EQ(scsi_identifier("VENDOR  PRODUCT NAME    0001", false, vendor, product, revision), 0);
  EXPECT_EQ(vendor, "VENDOR");
  EXPECT_EQ(product, "PRODUCT NAME");
  EXPECT_EQ(revision, "0001");
  EXPECT_EQ(scsi_identifier("VEND PROD 0002", true, vendor, product, revision), 0);
  EXPECT_EQ(vendor, "VEND");
  EXPECT_EQ(product, "PROD");
  EXPECT_EQ(revision, "0002");
  EXPECT_EQ(scsi_identifier("ONLY TWO", true, vendor, product, revision), -1);
}

TEST(ReadfileToMem, WholeFileOrFailure) {
  kit::QlxTree tree;
  const std::string small = tree.put(tree.temp, "small", "hello");
  const std::string big = tree.put(tree.temp, "big", std::string(100, 'x'));
  char buf[16];
  EXPECT_EQ(readfile_to_mem(small.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "hello");
  // 100 bytes do not fit in 16, and the call fails instead of delivering the first part.
  EXPECT_EQ(readfile_to_mem(big.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(readfile_to_mem((tree.temp + "/missing").c_str(), buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(Trprintf, WritesOneRecordAsTextAndFlushes) {
  kit::QlxTree tree;
  const std::string path = tree.log + "/agent.trc";
  ASSERT_EQ(qlx::trinit(path, qlx::trace_presets::buffered(1024, 10)), 0);
  const std::string long_text(2000, 'y');
  // The argument holds "%s" itself. The finished text must be written as it is: a second pass of
  // formatting would look for a missing argument, and the "%d" left from "%%d" would be taken as a
  // conversion.
  EXPECT_EQ(_trprintf("value=%s %%d stays\n", "50%s"), 0);
  EXPECT_EQ(_trprintf("%s", long_text.c_str()), 0);
  // The trace is still open, so the text can be found only if each call flushed its record.
  const std::string text = kit::read_file(path);
  EXPECT_NE(text.find("value=50%s %d stays"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(923, 'y')), std::string::npos);
  // Together with the line above this fixes the cut: a run of 923 is there, a run of 924 is not.
  EXPECT_EQ(text.find(std::string(924, 'y')), std::string::npos);
  // Ends the process-wide trace before the tree holding its file is destroyed.
  qlx::process_trace().end();
}

}  // namespace
