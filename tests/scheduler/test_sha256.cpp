// SHA-256 digest: published vectors, padding edges, incremental feeding,
// hex output forms and a cross-check against OpenSSL.
#include "scheduler/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef QLX_HAVE_OPENSSL
#include <openssl/sha.h>
#endif

namespace {

// Needs a state on which sha256_checksum has already run. The buffer has 72 bytes because the
// digest call refuses a smaller one, even though the text takes just 64 characters and a
// terminating zero.
std::string hex_of(qlx::sha256_state& s) {
  char buf[72];
  size_t n = qlx::sha256_message_digest(buf, sizeof buf, s);
  EXPECT_EQ(n, 64u);
  return std::string(buf);
}

// Feeds single bytes, so that the state must collect them into blocks by itself. The order reset,
// feed, checksum, read out holds for the other helpers as well.
std::string digest_bytewise(const std::string& msg) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  for (unsigned char c : msg) qlx::sha256_process_byte(s, c);
  qlx::sha256_checksum(s);
  return hex_of(s);
}

// Cuts the message into random pieces and feeds them in turn through the two bulk calls, one
// taking a length and the other an end pointer. The digest must not depend on where the cuts fall.
std::string digest_chunks(const std::string& msg, std::mt19937& rng) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  size_t pos = 0;
  bool use_block = false;
  while (pos < msg.size()) {
    size_t left = msg.size() - pos;
    // Lengths run from 0 to 150, so a piece may be empty, lie inside a 64-byte block or cross more
    // than one block boundary. An empty piece leaves pos unchanged and the loop simply draws
    // again.
    size_t n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(left, 150))(rng);
    const auto* p = reinterpret_cast<const uint8_t*>(msg.data()) + pos;
    if (use_block)
      qlx::sha256_process_block(s, p, p + n);
    else
      qlx::sha256_process_bytes(s, p, n);
    use_block = !use_block;
    pos += n;
  }
  qlx::sha256_checksum(s);
  return hex_of(s);
}

struct Vector {
  std::string message;
  const char* hex;
};

// Padding adds one marker byte and an 8-byte length. 55 bytes make 55 + 9 = 64 and fit one block,
// while 56 need a second. In the same way 119 bytes fill two blocks exactly and 120 spill into a
// third.
std::vector<Vector> vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // around the block and padding boundaries
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
}

TEST(Sha256, PublishedVectorsAllFeedingWays) {
  // A fixed seed makes a failure repeatable. The generator runs on between rounds, so the five
  // rounds for a message use different cuts.
  std::mt19937 rng(12345);
  for (const auto& v : vectors()) {
    SCOPED_TRACE("length " + std::to_string(v.message.size()));
    EXPECT_EQ(qlx::sha256_hex(v.message), v.hex);
    EXPECT_EQ(digest_bytewise(v.message), v.hex);
    for (int round = 0; round < 5; ++round) EXPECT_EQ(digest_chunks(v.message, rng), v.hex);
  }
}

TEST(Sha256, MillionA) {
  // 1,000,000 is 15,625 blocks of 64 bytes exactly, so the padding takes a whole block of its own.
  const std::string msg(1000000, 'a');
  const char* want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(qlx::sha256_hex(msg), want);
  std::mt19937 rng(7);
  EXPECT_EQ(digest_chunks(msg, rng), want);
}

TEST(Sha256, NullInputsAddNothing) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  const uint8_t abc[] = {'a', 'b', 'c'};
  // A null pointer must leave the byte count alone too, despite the length of 10. The count goes
  // into the padding, so a stray 10 would spoil the digest of "abc" even if no data had been taken
  // in.
  qlx::sha256_process_bytes(s, nullptr, 10);
  qlx::sha256_process_block(s, nullptr, abc + 3);
  qlx::sha256_process_block(s, abc, nullptr);
  qlx::sha256_process_bytes(s, abc, 3);
  qlx::sha256_checksum(s);
  EXPECT_EQ(hex_of(s), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, ResetStartsANewMessage) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  qlx::sha256_process_bytes(s, "something else", 14);
  qlx::sha256_checksum(s);
  qlx::sha256_reset(s);
  qlx::sha256_process_bytes(s, "abc", 3);
  qlx::sha256_checksum(s);
  EXPECT_EQ(hex_of(s), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, ByteCountCarriesIntoHighWord) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  // Setting the counter by hand saves feeding 4 GiB. One more byte wraps the low word to 0 and
  // must carry 1 into the high word.
  s.count_lo = 0xffffffffu;  // as after 4 GiB - 1 bytes
  qlx::sha256_process_byte(s, 'x');
  EXPECT_EQ(s.count_hi, 1u);
  EXPECT_EQ(s.count_lo, 0u);
}

TEST(Sha256, DigestBufferSizes) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  qlx::sha256_process_bytes(s, "abc", 3);
  qlx::sha256_checksum(s);

  // 71 bytes: nothing written, size returned
  std::string small(71, '#');
  EXPECT_EQ(qlx::sha256_message_digest(small.data(), small.size(), s), 71u);
  EXPECT_EQ(small, std::string(71, '#'));
  // The grouped form has 64 digits and 7 blanks, 71 characters, so the refusal returns the same
  // number as a success would. The untouched '#' characters are what tells the two apart.
  EXPECT_EQ(qlx::sha256_message_digest_with_space(small.data(), small.size(), s), 71u);
  EXPECT_EQ(small, std::string(71, '#'));
  EXPECT_EQ(qlx::sha256_message_digest(nullptr, 100, s), 100u);

  std::string buf(72, '#');
  EXPECT_EQ(qlx::sha256_message_digest(buf.data(), buf.size(), s), 64u);
  // The buffer was filled with '#', so this comparison also shows that a terminating zero was
  // written right after the 64 digits.
  EXPECT_STREQ(buf.c_str(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string spaced(72, '#');
  EXPECT_EQ(qlx::sha256_message_digest_with_space(spaced.data(), spaced.size(), s), 71u);
  EXPECT_STREQ(spaced.c_str(),
               "ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad");
}

TEST(Sha256, OutputLines) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  qlx::sha256_checksum(s);
  testing::internal::CaptureStdout();
  qlx::sha256_output(s);
  qlx::sha256_output_with_space(s);
  // Pushes out text still held in the stdio buffer before the captured output is read.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "e3b0c442 98fc1c14 9afbf4c8 996fb924 27ae41e4 649b934c a495991b 7852b855\n");
}

TEST(Sha256, CompareIgnoresCaseOfLetters) {
  qlx::sha256_state s;
  qlx::sha256_reset(s);
  qlx::sha256_process_bytes(s, "abc", 3);
  qlx::sha256_checksum(s);
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(qlx::sha256_compare(lower, s));
  EXPECT_TRUE(qlx::sha256_compare(upper, s));
  std::string wrong = lower;
  // The last digit changes from 'd' to 'c', so a comparison that stopped early would miss it. The
  // checks after it cover 63, 65 and 0 characters, where the length alone must refuse.
  wrong[63] = 'c';
  EXPECT_FALSE(qlx::sha256_compare(wrong, s));
  EXPECT_FALSE(qlx::sha256_compare(lower.substr(0, 63), s));
  EXPECT_FALSE(qlx::sha256_compare(lower + "0", s));
  EXPECT_FALSE(qlx::sha256_compare("", s));
}

#ifdef QLX_HAVE_OPENSSL
TEST(Sha256, MatchesOpenSslOnRandomMessages) {
  std::mt19937 rng(2024);
  // Lengths 0 to 299 pass the block and padding edges several times, up to a message of five
  // blocks once padded.
  for (size_t len = 0; len < 300; ++len) {
    std::string msg(len, '\0');
    for (auto& c : msg) c = static_cast<char>(rng());
    unsigned char ref[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), ref);
    std::string ref_hex;
    char two[3];
    for (unsigned char b : ref) {
      std::snprintf(two, sizeof two, "%02x", b);
      ref_hex += two;
    }
    ASSERT_EQ(qlx::sha256_hex(msg), ref_hex) << "length " << len;
    ASSERT_EQ(digest_chunks(msg, rng), ref_hex) << "length " << len;
  }
}
#else
// Keeps the test name in builds without the library, where it is reported as skipped and does not
// vanish from the results.
TEST(Sha256, MatchesOpenSslOnRandomMessages) {
  GTEST_SKIP() << "OpenSSL not found at configure time";
}
#endif

}  // namespace
