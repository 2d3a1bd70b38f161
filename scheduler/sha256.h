#pragma once
// SHA-256 (FIPS 180-2) over byte strings, with the digest as lower-case hex text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qlx {

struct sha256_state {
  uint32_t hash[8];
  uint8_t digest[32];
  uint32_t block[16];           // bytes packed big-endian as they arrive
  uint32_t count_hi, count_lo;  // byte count
};

void sha256_reset(sha256_state& s);
void sha256_process_byte(sha256_state& s, uint8_t byte);
void sha256_process_block(sha256_state& s, const uint8_t* begin, const uint8_t* end);
void sha256_process_bytes(sha256_state& s, const void* data, size_t length);
void sha256_checksum(sha256_state& s);
// 64 lower-case hex characters and a NUL into buf; nothing when buf is null or size < 72.
// Returns the characters written, or size when nothing was written.
size_t sha256_message_digest(char* buf, size_t size, const sha256_state& s);
size_t sha256_message_digest_with_space(char* buf, size_t size, const sha256_state& s);
void sha256_output(const sha256_state& s);
void sha256_output_with_space(const sha256_state& s);
// True when `hex` equals the digest, letters compared without regard to case.
bool sha256_compare(std::string_view hex, const sha256_state& s);

// Convenience: the lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace qlx
