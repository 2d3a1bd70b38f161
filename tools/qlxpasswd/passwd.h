#pragma once
// qlxpasswd: asks for the remote-operator password twice and writes QLX_data/password,
// one line "<sha256 hex of password:salt> <salt>\n".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlx::passwd {

enum class Lang {
  euc,      // Japanese as stored (EUC-JP)
  utf8,     // Japanese converted to UTF-8 (-u)
  sjis,     // Japanese converted to Shift_JIS (-s)
  english,  // -e
};

enum class Msg {
  first_line,
  prompt1,
  prompt2,
  success,
  wrong_length,
  wrong_char,
  mismatch,
  create_failed,
  count
};

// The dialogue texts of one language. A Japanese text whose conversion cannot be
// opened or fails is replaced by its English one.
class Messages {
 public:
  Messages(Lang lang, bool debug);
  const std::string& operator[](Msg m) const { return texts_[static_cast<size_t>(m)]; }

 private:
  std::array<std::string, static_cast<size_t>(Msg::count)> texts_;
};

// The English text of a message.
std::string_view english(Msg m);

// Password rules: 4 to 64 characters, each from 0x20 to 0x7e; length is checked first.
enum class Check { ok, wrong_length, wrong_char };
Check check_password(std::string_view pw);

inline constexpr size_t kSaltLength = 8;
inline constexpr std::string_view kSaltAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./";

// The salt for eight random bytes: bits 2 to 7 of each pick one alphabet character.
std::string salt_from_bytes(const std::array<uint8_t, kSaltLength>& bytes);
// A salt from the kernel's random source; nothing when it cannot be read.
std::optional<std::string> make_salt();

// The password file's line: hash of "password:salt", a blank, the salt, a line feed.
std::string file_line(std::string_view password, std::string_view salt);

// Replaces `path` by a file holding `content`, mode 0600: written to a temporary file in
// the same directory, synced and renamed over the old one. On failure the old file is
// unchanged and the failed step and its error number are returned.
struct WriteError {
  std::string func;
  int err = 0;
};
std::optional<WriteError> write_password_file(const std::string& path, const std::string& content);

// The whole program; returns the exit code (0 written, 1 otherwise).
int run(int argc, char** argv);

}  // namespace qlx::passwd
