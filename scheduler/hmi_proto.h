#pragma once
// The operator protocol's pure parts: splitting the byte stream into request lines, the
// fields of a request, the side prefix and the login arguments. No I/O here, so every
// function can be driven by unit tests and the fuzzer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/side.h"

namespace qlxd::proto {

// Size of a request line buffer: lines of kLineMax - 1 characters or more overflow.
inline constexpr size_t kLineMax = 16384;
// Most fields a module command is split into.
inline constexpr size_t kMaxFields = 15;
// Length of the login response, nonce and cnonce (hex SHA-256).
inline constexpr size_t kHexLen = 64;

// Cuts a request stream into lines: a line ends at a carriage return; line feeds and NUL
// bytes are ignored wherever they stand. A line that reaches kLineMax - 1 characters is
// reported once as an overflow, and the rest of it is discarded up to its carriage return.
class LineSplitter {
 public:
  struct Item {
    enum class Kind { Line, Overflow } kind = Kind::Line;
    std::string text;  // the line, or the characters gathered when it overflowed
  };
  // Appends the items completed by `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<Item>& out);
  // End of stream: a started line without carriage return, if any.
  std::optional<Item> finish();
  bool empty() const { return cur_.empty() && !discarding_; }

 private:
  std::string cur_;
  bool discarding_ = false;
};

// Splits at every tab; empty fields count. At most `max` fields are kept (0: no limit).
std::vector<std::string> split_fields(std::string_view line, size_t max = 0);

// The first field of a line (up to its first tab).
std::string_view first_field(std::string_view line);

// "MB" and a tab at the start address the management-board side: side is MB and the prefix
// is removed from the returned rest.
struct SideSplit {
  Side side = Side::SB;
  std::string_view rest;
};
SideSplit strip_side(std::string_view line);

// What may pass before a login: a line whose first field is exactly "login" or "quit".
bool passes_login_gate(std::string_view line);

struct LoginArgs {
  size_t argc = 0;  // number of fields including the word login
  std::optional<std::string> response, nonce, cnonce;
};
LoginArgs parse_login(std::string_view line);

enum class LoginCheck { Ok, BadArgc, BadLength, NonceMismatch, ResponseMismatch };
// The login rules: four fields, each of the three arguments 64 characters, the nonce equal
// to the connection's, the response equal (exact case) to `expected`.
// Both comparisons take the same time wherever the texts differ.
LoginCheck check_login_shape(const LoginArgs& a, std::string_view conn_nonce);
bool equal_constant_time(std::string_view a, std::string_view b);

// Hex SHA-256 of the stored hash, the nonce and the cnonce written one after the other.
std::string expected_response(std::string_view stored_hash, std::string_view nonce,
                              std::string_view cnonce);
// The hash a password file stores: hex SHA-256 of password ":" salt.
std::string password_hash(std::string_view password, std::string_view salt);

// Replaces every line feed by carriage return and line feed (module output to operators).
void append_crlf(std::string& out, std::string_view chunk);

// One end of a TCP connection: the address as it is kept in a socket address (network byte
// order) and the port (host order).
struct TcpEnd {
  uint32_t addr_be = 0;
  uint16_t port = 0;
};
// The owning user of the socket whose own end is `own` and whose peer is `peer`, found in
// the text of /proc/net/tcp (the columns local_address, rem_address, uid and inode); nullopt
// when no such socket is listed, or only one without an inode (no longer anyone's).
std::optional<uint32_t> tcp_socket_uid(std::string_view proc_net_tcp, TcpEnd own, TcpEnd peer);

}  // namespace qlxd::proto
