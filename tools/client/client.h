#pragma once
// The command client shared by qlxctl and qlxlink: sends one request line to qlxd's
// operator service and turns the reply into standard output and an exit code.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/hmi_client.h"

namespace qlx::client {

// Exit code of every failure but a read error.
inline constexpr int kExitFail = 100;
// Exit code after a read error.
inline constexpr int kExitReadError = 1;
// Longest request (operands joined by tabs); the rest is cut.
inline constexpr size_t kMaxRequest = 1023;
// Longest reply line kept; further characters of the line are dropped.
inline constexpr size_t kMaxLine = hmi::kMaxReplyLine;
// Port when the services database has no "qlxport" entry.
inline constexpr int kDefaultPort = hmi::kDefaultPort;
// Default connect time limit of qlxctl, in seconds.
inline constexpr int kDefaultConnectLimit = 3;

enum class Kind {
  ctl,   // qlxctl: hello step and connect time limit
  link,  // qlxlink: neither
};

// The operands joined with one tab between each two, cut to kMaxRequest characters.
std::string join_request(const std::vector<std::string>& operands);

// True for a line that ends a reply (it begins with "__").
bool is_terminating(std::string_view line);

// The exit code for a terminating line: a of "__over__ a b" (100 when a is 0 and b is
// not, the command was killed by a signal), 100 for every other terminating line.
int exit_code_for(std::string_view line);

// Reads reply lines from a socket in blocks. Carriage returns and NUL bytes are dropped,
// at most kMaxLine characters of a line are kept.
using LineReader = hmi::LineReader;

// The whole program: options, connect, request, reply. Returns the exit code.
int run(int argc, char** argv, Kind kind);

}  // namespace qlx::client
