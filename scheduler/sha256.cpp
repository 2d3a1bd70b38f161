// SHA-256 (FIPS 180-2): incremental hashing into a caller-owned state and
// the digest as lower-case hex text.
#include "scheduler/sha256.h"

#include <cctype>
#include <cstdio>

namespace qlx {
namespace {

constexpr uint32_t kInitial[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

constexpr uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

// Valid only for n from 1 to 31: n = 0 would shift a 32-bit value left by 32, which is undefined.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Compresses the sixteen words of s.block into the hash words.
void compress(sha256_state& s) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = s.block[i];
  // Must run upwards, since each word is built from four earlier ones: w[16] comes from w[0],
  // w[1], w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies because the old hash words are still needed for the additions at the
  // end.
  uint32_t a = s.hash[0], b = s.hash[1], c = s.hash[2], d = s.hash[3];
  uint32_t e = s.hash[4], f = s.hash[5], g = s.hash[6], h = s.hash[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Shifted from h down so that each variable takes its neighbour's old value; e must read d
    // before d is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s.hash[0] += a;
  s.hash[1] += b;
  s.hash[2] += c;
  s.hash[3] += d;
  s.hash[4] += e;
  s.hash[5] += f;
  s.hash[6] += g;
  s.hash[7] += h;
  // put_byte only ORs bits in, and the padding relies on unwritten bytes being zero, so the block
  // is left empty here.
  for (auto& word : s.block) word = 0;
}

// Packs one byte at position `pos` (0..63) of the current block.
inline void put_byte(sha256_state& s, unsigned pos, uint8_t byte) {
  // The first byte goes to the top of its word: pos 5 lands in block[1], shifted left by 16. The
  // target bits must still be zero.
  s.block[pos / 4] |= static_cast<uint32_t>(byte) << (24 - 8 * (pos % 4));
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Required before the first byte and again before a state is reused, because sha256_checksum
// leaves the hash words and the count as they are.
void sha256_reset(sha256_state& s) {
  for (int i = 0; i < 8; ++i) s.hash[i] = kInitial[i];
  for (auto& b : s.digest) b = 0;
  for (auto& word : s.block) word = 0;
  s.count_hi = 0;
  s.count_lo = 0;
}

void sha256_process_byte(sha256_state& s, uint8_t byte) {
  // The count before the increment is also the write position: with 63 bytes counted, this byte
  // fills position 63, the count becomes 64 and the block is compressed.
  put_byte(s, s.count_lo % 64, byte);
  // Carries into the high word at 2^32 bytes. That is a multiple of 64, so block positions stay
  // right across the wrap.
  if (++s.count_lo == 0) ++s.count_hi;
  if (s.count_lo % 64 == 0) compress(s);
}

void sha256_process_block(sha256_state& s, const uint8_t* begin, const uint8_t* end) {
  if (begin == nullptr || end == nullptr) return;
  for (; begin < end; ++begin) sha256_process_byte(s, *begin);
}

void sha256_process_bytes(sha256_state& s, const void* data, size_t length) {
  // Null data counts as no input, whatever the length.
  if (data == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(data);
  sha256_process_block(s, p, p + length);
}

// Call once per message, after its last byte: it pads, compresses and fills s.digest, which the
// text and compare functions read.
void sha256_checksum(sha256_state& s) {
  // Message length in bits, taken before the padding bytes are added.
  const uint64_t bytes = (static_cast<uint64_t>(s.count_hi) << 32) | s.count_lo;
  const uint64_t bits = bytes << 3;
  unsigned pos = s.count_lo % 64;
  // There is room for the marker byte, as a full block is compressed at once and pos is therefore
  // at most 63 here.
  put_byte(s, pos++, 0x80);
  // The length needs bytes 56 to 63. After 55 message bytes pos is 56 and it still fits; after 56
  // bytes pos is 57 and a second block is needed.
  if (pos > 56) {
    compress(s);  // no room for the length: it goes into one more block
    pos = 0;
  }
  s.block[14] = static_cast<uint32_t>(bits >> 32);
  s.block[15] = static_cast<uint32_t>(bits);
  compress(s);
  for (int i = 0; i < 8; ++i) {
    s.digest[4 * static_cast<size_t>(i)] = static_cast<uint8_t>(s.hash[i] >> 24);
    s.digest[4 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(s.hash[i] >> 16);
    s.digest[4 * static_cast<size_t>(i) + 2] = static_cast<uint8_t>(s.hash[i] >> 8);
    s.digest[4 * i + 3] = static_cast<uint8_t>(s.hash[i]);
  }
}

size_t sha256_message_digest(char* buf, size_t size, const sha256_state& s) {
  if (buf == nullptr || size < 72) return size;
  size_t n = 0;
  for (uint8_t b : s.digest) {
    buf[n++] = kHex[b >> 4];
    buf[n++] = kHex[b & 0x0f];
  }
  buf[n] = '\0';
  return n;
}

size_t sha256_message_digest_with_space(char* buf, size_t size, const sha256_state& s) {
  // 72 is exactly what this form fills: 64 digits, 7 spaces and the NUL.
  if (buf == nullptr || size < 72) return size;
  size_t n = 0;
  for (int i = 0; i < 32; ++i) {
    if (i > 0 && i % 4 == 0) buf[n++] = ' ';
    buf[n++] = kHex[s.digest[i] >> 4];
    buf[n++] = kHex[s.digest[i] & 0x0f];
  }
  buf[n] = '\0';
  return n;
}

void sha256_output(const sha256_state& s) {
  // The smallest size the formatter accepts, so buf is filled before it is printed.
  char buf[72];
  sha256_message_digest(buf, sizeof buf, s);
  std::printf("%s\n", buf);
}

void sha256_output_with_space(const sha256_state& s) {
  char buf[72];
  sha256_message_digest_with_space(buf, sizeof buf, s);
  std::printf("%s\n", buf);
}

bool sha256_compare(std::string_view hex, const sha256_state& s) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const char hi = kHex[s.digest[i] >> 4];
    const char lo = kHex[s.digest[i] & 0x0f];
    // Only the caller's text is lowered, as kHex is already lower case. The cast keeps negative
    // char values out of tolower, where they are undefined.
    if (std::tolower(static_cast<unsigned char>(hex[2 * i])) != hi) return false;
    if (std::tolower(static_cast<unsigned char>(hex[2 * i + 1])) != lo) return false;
  }
  return true;
}

std::string sha256_hex(std::string_view data) {
  sha256_state s;
  sha256_reset(s);
  sha256_process_bytes(s, data.data(), data.size());
  sha256_checksum(s);
  char buf[72];
  sha256_message_digest(buf, sizeof buf, s);
  return std::string(buf, 64);
}

}  // namespace qlx
