#pragma once
// The words of the operator protocol that end a reply, shared by qlxd and its clients.
// Every reply ends with one line that begins with "__" (or with "Good-bye." after quit).
#include <string>
#include <string_view>

#include "common/qlx_format.h"

namespace qlx::hmi {

inline constexpr std::string_view kOverWord = "__over__";
inline constexpr std::string_view kOverSuccess = "__over__ 0 0\r\n";
inline constexpr std::string_view kOverFailure = "__over__ 1 0\r\n";
inline constexpr std::string_view kTimeout = "__timeout__\r\n";
inline constexpr std::string_view kBusy = "__busy__\r\n";
inline constexpr std::string_view kUnsupported = "__unsupported__\r\n";
inline constexpr std::string_view kGoodBye = "Good-bye.\r\n";

// "__over__ <exit byte> <signal byte>" for a module's wait status.
inline std::string over_line(int status) {
  return qlx::format("__over__ %d %d\r\n", (status >> 8) & 0xff, status & 0xff);
}

// "__unauth__ <nonce> <salt>": a login is needed; "-" stands for an empty field.
inline std::string unauth_line(std::string_view nonce, std::string_view salt) {
  return "__unauth__ " + std::string(nonce.empty() ? "-" : nonce) + " " +
         std::string(salt.empty() ? "-" : salt) + "\r\n";
}

// True for a line that ends a reply (it begins with "__").
inline bool is_terminating(std::string_view line) { return line.substr(0, 2) == "__"; }

}  // namespace qlx::hmi
