#pragma once
// Formatting of message formats that are not compiled into the program (the texts of the
// message file) and of the router's own formats: the conversions are interpreted here, with
// typed arguments, so no text from a file or a program ever reaches printf as a format.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qlx::patrol {

// One argument of a message: a number or a text.
class MsgArg {
 public:
  MsgArg(int v) : v_(static_cast<long long>(v)) {}                     // NOLINT
  MsgArg(long v) : v_(static_cast<long long>(v)) {}                    // NOLINT
  MsgArg(long long v) : v_(v) {}                                       // NOLINT
  MsgArg(unsigned v) : v_(static_cast<unsigned long long>(v)) {}       // NOLINT
  MsgArg(unsigned long v) : v_(static_cast<unsigned long long>(v)) {}  // NOLINT
  MsgArg(unsigned long long v) : v_(v) {}                              // NOLINT
  MsgArg(const char* s) : v_(std::string_view(s ? s : "(null)")) {}    // NOLINT
  MsgArg(const std::string& s) : v_(std::string_view(s)) {}            // NOLINT
  MsgArg(std::string_view s) : v_(s) {}                                // NOLINT

  bool is_text() const { return v_.index() == 2; }
  std::string_view text() const;
  // The value as a number (a text reads as 0).
  long long as_signed() const;
  unsigned long long as_unsigned() const;

 private:
  std::variant<long long, unsigned long long, std::string_view> v_;
};

using MsgArgs = std::span<const MsgArg>;

// Formats `fmt` with `args`: flags "-0+ #", a width, a precision, the length modifiers
// hh h l ll j z t L q and the conversions d i u o x X c s p and %% are understood. A number
// for %s prints in decimal, a text for a number conversion prints as 0, a missing argument
// prints nothing; an unknown conversion is copied as it stands. Conversions without a length
// modifier of 64 bits print the low 32 bits, as the C conversions would.
std::string format_message(std::string_view fmt, MsgArgs args);
inline std::string format_message(std::string_view fmt, std::initializer_list<MsgArg> args) {
  return format_message(fmt, MsgArgs(args.begin(), args.size()));
}

}  // namespace qlx::patrol
