// The operator protocol's pure parts (see hmi_proto.h).
#include "scheduler/hmi_proto.h"

#include "common/qlx_format.h"
#include "common/sys.h"
#include "scheduler/sha256.h"

namespace qlxd::proto {

// Cuts an operator's byte stream into request lines and holds the checks that a login line goes
// through. Only the splitter keeps state between calls, so each stream needs its own instance, fed
// in order of arrival and finished at its end; the other functions work from their arguments
// alone. A login line is parsed into its arguments, then shape and nonce are checked, and the
// response is compared with the expected hash last. The rest rewrites line ends for output and
// finds a socket's owner in a kernel table.
void LineSplitter::feed(std::string_view bytes, std::vector<Item>& out) {
  for (char c : bytes) {
    if (c == '\n' || c == '\0') continue;
    if (c == '\r') {
      if (discarding_) {
        discarding_ = false;
      } else {
        out.push_back(Item{Item::Kind::Line, std::move(cur_)});
      }
      // The move leaves the string's content unspecified, so it is cleared before the next line
      // gathers in it.
      cur_.clear();
      continue;
    }
    if (discarding_) continue;
    cur_.push_back(c);
    // With kLineMax 16384 the 16383rd character triggers this, even when a carriage return comes
    // next; that return then only ends the discarding and yields no line.
    if (cur_.size() >= kLineMax - 1) {
      out.push_back(Item{Item::Kind::Overflow, std::move(cur_)});
      cur_.clear();
      discarding_ = true;
    }
  }
}

std::optional<LineSplitter::Item> LineSplitter::finish() {
  bool had = !cur_.empty();
  discarding_ = false;
  if (!had) return std::nullopt;
  Item it{Item::Kind::Line, std::move(cur_)};
  cur_.clear();
  return it;
}

std::vector<std::string> split_fields(std::string_view line, size_t max) {
  std::vector<std::string> f;
  size_t pos = 0;
  for (;;) {
    // Fields past the limit are dropped, not joined to the last: a, b and c with max 2 give a and
    // b.
    if (max != 0 && f.size() == max) break;
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      f.emplace_back(line.substr(pos));
      break;
    }
    f.emplace_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  return f;
}

std::string_view first_field(std::string_view line) { return line.substr(0, line.find('\t')); }

SideSplit strip_side(std::string_view line) {
  if (line.size() >= 3 && line.substr(0, 3) == "MB\t") return {Side::MB, line.substr(3)};
  return {Side::SB, line};
}

bool passes_login_gate(std::string_view line) {
  std::string_view w = first_field(line);
  return w == "login" || w == "quit";
}

LoginArgs parse_login(std::string_view line) {
  LoginArgs a;
  std::vector<std::string> f = split_fields(line);
  a.argc = f.size();
  if (f.size() > 1) a.response = f[1];
  if (f.size() > 2) a.nonce = f[2];
  if (f.size() > 3) a.cnonce = f[3];
  return a;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The length is not secret (always 64 here); the content is compared without an early exit.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Ok speaks for shape and nonce only: the response is not compared here, so the caller still has
// to do that before it accepts a login.
LoginCheck check_login_shape(const LoginArgs& a, std::string_view conn_nonce) {
  // Must come first: four fields mean that all three optionals are set, and the next check
  // dereferences them.
  if (a.argc != 4) return LoginCheck::BadArgc;
  if (a.response->size() != kHexLen || a.nonce->size() != kHexLen || a.cnonce->size() != kHexLen)
    return LoginCheck::BadLength;
  if (conn_nonce.size() != kHexLen || !equal_constant_time(*a.nonce, conn_nonce))
    return LoginCheck::NonceMismatch;
  return LoginCheck::Ok;
}

std::string expected_response(std::string_view stored_hash, std::string_view nonce,
                              std::string_view cnonce) {
  std::string all;
  all.reserve(stored_hash.size() + nonce.size() + cnonce.size());
  all.append(stored_hash).append(nonce).append(cnonce);
  return qlx::sha256_hex(all);
}

std::string password_hash(std::string_view password, std::string_view salt) {
  std::string s(password);
  s.push_back(':');
  s.append(salt);
  return qlx::sha256_hex(s);
}

// Keeps no state, so output may be cut into chunks anywhere; a carriage return already in front of
// a line feed stays and is doubled.
void append_crlf(std::string& out, std::string_view chunk) {
  size_t pos = 0;
  for (;;) {
    size_t lf = chunk.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.append(chunk.substr(pos));
      return;
    }
    out.append(chunk.substr(pos, lf - pos));
    out.append("\r\n");
    pos = lf + 1;
  }
}

std::optional<uint32_t> tcp_socket_uid(std::string_view table, TcpEnd own, TcpEnd peer) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid
  // timeout inode ..."; the addresses as the kernel keeps them, "%08X:%04X".
  const std::string local = qlx::format("%08X:%04X", own.addr_be, own.port);
  const std::string remote = qlx::format("%08X:%04X", peer.addr_be, peer.port);
  size_t pos = 0;
  while (pos < table.size()) {
    std::string_view line = qlx::sys::next_line(table, pos);
    std::string_view f[10];
    size_t n = 0;
    for (size_t i = 0; n < 10;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      f[n++] = line.substr(i, j - i);
      i = j;
    }
    // The heading line drops out here too, as its words never equal a formatted address.
    if (n < 10 || f[1] != local || f[2] != remote) continue;
    auto uid = qlx::sys::parse_uint(f[7], UINT32_MAX);
    auto inode = qlx::sys::parse_uint(f[9], UINT64_MAX);
    // Goes on searching, since a later line may list the same pair of ends with an inode.
    if (!uid || !inode || *inode == 0) continue;
    return static_cast<uint32_t>(*uid);
  }
  return std::nullopt;
}

}  // namespace qlxd::proto
