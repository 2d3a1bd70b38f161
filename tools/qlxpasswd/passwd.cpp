// qlxpasswd: the password dialogue, the salt and the password file.
#include "tools/qlxpasswd/passwd.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/sys.h"
#include "scheduler/sha256.h"

namespace qlx::passwd {
namespace {

struct Text {
  const char* japanese;  // UTF-8 here; the program's stored form is EUC-JP
  const char* english;
};

// In the order of Msg.
constexpr Text kTexts[] = {
    {"認証パスワードを入力してください。", "Enter authentication password."},
    {"Password: ", "Password: "},
    {"Re-Enter: ", "Re-Enter: "},
    {"登録しました。", "successfully updated."},
    {"パスワードは4文字から64文字の範囲で入力してください。",
     "Length of password string must be between 4 and 64."},
    {"パスワードに使用できない文字が含まれています。",
     "The password string contains invalid characeters."},
    {"パスワードが一致しません。", "The password string does not match."},
    {"パスワードファイルの作成でエラーしました。(func=%s, errno=%d)\n",
     "Failed to create password file. func=%s, errno=%d\n"},
};
// The array takes its size from the initializers, so a text missing for a new Msg stops the build
// here. The order is not checked: a swapped pair would show the wrong message.
static_assert(std::size(kTexts) == static_cast<size_t>(Msg::count));

// One iconv conversion, closed again when it goes away.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Converter() {
    // A descriptor that failed to open must not be passed to iconv_close.
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open's failure value is (iconv_t)-1.
  bool ok() const {
    return cd_ != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  }

  // Converts one complete text, or returns nothing when the input is invalid or the output does
  // not fit. The first iconv call, with null pointers, resets the descriptor, so a text that
  // failed before cannot affect this one.
  std::optional<std::string> convert(std::string_view in) {
    if (!ok()) return std::nullopt;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Four output bytes for each input byte plus 16: a 12-byte text gets 64 bytes of room.
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    if (::iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1))
      return std::nullopt;
    // With no input, iconv writes whatever is needed to return to the initial state. It must come
    // before the resize, because it may still use output space.
    if (::iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1))
      return std::nullopt;
    // dst_left is the unused tail: 64 bytes with 56 left become a text of 8.
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

// Fills "%s" and "%d" of a message text (the text may be in any of the encodings: none of
// their multibyte characters holds a '%' byte).
std::string fill_in(std::string_view text, std::string_view func, int err) {
  // The text is copied as data and not used as a printf format, so other '%' sequences pass
  // through unchanged. "func=%s, errno=%d" with "fopen" and 13 gives "func=fopen, errno=13".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += func;
      ++i;
    } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'd') {
      out += std::to_string(err);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The flush keeps the order on the screen: prompts are written straight to a descriptor and would
// otherwise overtake text still buffered in stdout.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void say_line(const std::string& text) { say(text + "\n"); }

// Wipes a string that held a password.
void wipe(std::string& s) {
  // The bytes go before clear(), which sets the size to 0 and would leave nothing to erase. Unlike
  // memset, explicit_bzero is not optimized away.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// Reads one line from the terminal with echo off, after the prompt, as getpass does:
// the controlling terminal when there is one, else standard input (prompt on stderr).
std::string read_secret(const std::string& prompt) {
  auto tty = sys::open_fd("/dev/tty", O_RDWR | O_NOCTTY);
  const int in = tty ? tty->get() : STDIN_FILENO;
  const int out = tty ? tty->get() : STDERR_FILENO;

  termios saved{};
  bool restore = false;
  // This fails when the input is not a terminal, for example a pipe; the line is then read without
  // any mode change.
  if (::tcgetattr(in, &saved) == 0) {
    termios quiet = saved;
    // With ISIG off, Ctrl-C arrives as an ordinary character instead of a signal that could end
    // the program while echo is off. check_password() then refuses it as a control character.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
    restore = ::tcsetattr(in, TCSAFLUSH, &quiet) == 0;
  }
  (void)sys::write_all(out, prompt);  // a prompt not shown: the read below still works

  // Longer lines fail the length rule anyway; what goes beyond is not kept.
  constexpr size_t kKeep = 1024;
  std::string line;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line feed is consumed: with piped input the second
    // call finds the second line intact.
    auto n = sys::read_some(in, &c, 1);
    // End of input and read errors also end the line. What was read so far is returned, and an
    // empty result later fails the length rule.
    if (!n || *n == 0 || c == '\n') break;
    if (line.size() < kKeep) line += c;
  }
  c = 0;

  // Just when the mode was really changed: the old one comes back, and a line feed replaces the
  // user's own, which was not echoed.
  if (restore) {
    ::tcsetattr(in, TCSAFLUSH, &saved);
    (void)sys::write_all(out, "\n");
  }
  return line;
}

}  // namespace

std::string_view english(Msg m) { return kTexts[static_cast<size_t>(m)].english; }

Messages::Messages(Lang lang, bool debug) {
  // English goes in first, so the early returns and each failed conversion below leave a usable
  // text.
  for (size_t i = 0; i < texts_.size(); ++i) texts_[i] = kTexts[i].english;
  if (lang == Lang::english) return;

  // The stored form of the Japanese texts is EUC-JP.
  Converter to_stored("EUC-JP", "UTF-8");
  // Stays empty for Lang::euc, whose texts need just the first conversion. The other two go from
  // UTF-8 to EUC-JP and from there to the output encoding.
  std::optional<Converter> to_out;
  if (lang == Lang::utf8) to_out.emplace("UTF-8", "EUC-JP");
  if (lang == Lang::sjis) to_out.emplace("SJIS", "EUC-JP");
  if (!to_stored.ok() || (to_out && !to_out->ok())) {
    if (debug) std::printf("iconv_open failed, errno=%d\n", errno);
    return;
  }
  for (size_t i = 0; i < texts_.size(); ++i) {
    auto text = to_stored.convert(kTexts[i].japanese);
    if (text && to_out) text = to_out->convert(*text);
    if (text) texts_[i] = *text;
    if (debug) {
      if (text)
        std::printf("conv[%zu]: \"%s\"\n", i, texts_[i].c_str());
      else
        std::printf("conv[%zu]: conversion failed, using \"%s\"\n", i, texts_[i].c_str());
    }
  }
}

Check check_password(std::string_view pw) {
  if (pw.size() < 4 || pw.size() > 64) return Check::wrong_length;
  // Bytes are tested, not characters: a multibyte UTF-8 character consists of bytes from 0x80 up
  // and is refused.
  for (unsigned char c : pw) {
    if (c < 0x20 || c > 0x7e) return Check::wrong_char;
  }
  return Check::ok;
}

std::string salt_from_bytes(const std::array<uint8_t, kSaltLength>& bytes) {
  std::string salt;
  // The shift gives 0 to 63, exactly the indexes of the alphabet: 0x28 becomes 10, an 'a', and
  // 0xff becomes 63, a '/'. Four byte values lead to each character, so none is favoured.
  for (uint8_t b : bytes) salt += kSaltAlphabet[b >> 2];
  return salt;
}

std::optional<std::string> make_salt() {
  std::array<uint8_t, kSaltLength> bytes{};
  if (auto st = sys::random_bytes(bytes.data(), bytes.size()); !st) {
    errno = st.error().code;  // for the caller's message
    return std::nullopt;
  }
  return salt_from_bytes(bytes);
}

std::string file_line(std::string_view password, std::string_view salt) {
  std::string input;
  // Reserving the full length keeps the string from growing later and leaving an old buffer with
  // the password behind, out of reach of wipe().
  input.reserve(password.size() + 1 + salt.size());
  input.append(password);
  input += ':';
  input.append(salt);
  std::string line = sha256_hex(input) + " " + std::string(salt) + "\n";
  wipe(input);
  return line;
}

std::optional<WriteError> write_password_file(const std::string& path, const std::string& content) {
  auto st = qlx::sys::write_file_atomic(path, content, {.mode = 0600, .ignore_umask = true});
  if (st) return std::nullopt;
  // The failed step as this program has always named it: the first word of the step.
  const std::string& step = st.error().step;
  // Without a blank, find() returns npos and the whole step is taken.
  std::string func = step.substr(0, step.find(' '));
  if (func == "create") func = "fopen";
  return WriteError{func, st.error().code};
}

int run(int argc, char** argv) {
  Lang lang = Lang::euc;
  bool want_english = false;
  bool debug = false;
  int c;
  while ((c = ::getopt(argc, argv, "eusD")) != -1) {
    switch (c) {
      case 'e':
        want_english = true;
        break;
      case 'u':
        lang = Lang::utf8;
        break;
      case 's':
        lang = Lang::sjis;
        break;
      case 'D':
        debug = true;
        break;
      default:
        std::printf("ERROR: unknown parameter.\n");
        return 1;
    }
  }
  // Applied after the loop, so -e wins wherever it stands; between -u and -s the later one counts.
  if (want_english) lang = Lang::english;

  // Checked before the dialogue, so nobody types a password that has no place to go.
  const std::string data_dir = sys::Dirs::from_env().data;
  if (data_dir.empty()) {
    std::printf("ERROR: QLX_data does not set.\n");
    return 1;
  }
  const std::string path = data_dir + "/password";
  const Messages msg(lang, debug);

  auto rejected = [&](Check check) {
    say_line(msg[check == Check::wrong_length ? Msg::wrong_length : Msg::wrong_char]);
    return 1;
  };

  say_line(msg[Msg::first_line]);
  std::string first = read_secret(msg[Msg::prompt1]);
  if (Check ck = check_password(first); ck != Check::ok) {
    wipe(first);
    return rejected(ck);
  }
  std::string second = read_secret(msg[Msg::prompt2]);
  const Check ck2 = check_password(second);
  // Must be compared before wipe() empties the second entry. The result is used only after the
  // rule check, so "secret" followed by "abc" is reported as a wrong length, not as a mismatch.
  const bool same = first == second;
  wipe(second);
  if (ck2 != Check::ok) {
    wipe(first);
    return rejected(ck2);
  }
  if (!same) {
    wipe(first);
    say_line(msg[Msg::mismatch]);
    return 1;
  }

  const auto salt = make_salt();
  if (!salt) {
    // Saved at once, because the calls before the message is built may change errno.
    const int err = errno;
    wipe(first);
    say(fill_in(msg[Msg::create_failed], "getrandom", err));
    return 1;
  }
  if (debug) std::printf("salt = %s\n", salt->c_str());
  std::string line = file_line(first, *salt);
  // From here on only the hash is needed, so the password is gone before the file is written,
  // whatever the outcome.
  wipe(first);
  const auto failed = write_password_file(path, line);
  wipe(line);
  if (failed) {
    // Uses say() because this text brings its own line feed.
    say(fill_in(msg[Msg::create_failed], failed->func, failed->err));
    return 1;
  }
  say_line(msg[Msg::success]);
  return 0;
}

}  // namespace qlx::passwd
