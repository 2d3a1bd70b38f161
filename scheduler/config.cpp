// qlxd's own configuration reader, the allowed-peer list and the password file.
#include "scheduler/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/sys.h"

namespace qlxd {

// Turns configuration text into fields of the daemon state. A setting passes from conf_value
// through read_pieces and read_config_file, which load the file under a size cap and cut it into
// bounded pieces, to conf_lookup, which searches section [qlxd]; read_configuration then checks
// the text before it overwrites a field, so a missing or rejected number leaves the earlier one
// standing. Read failures travel upward as nullopt with errno, which read_password_file uses to
// tell a missing file from an unreadable one. The peer list built by parse_allowed is judged by
// two functions together: allows_every_peer for the open case, peer_matches for single entries.
std::vector<std::string> split_pieces(std::istream& in, size_t max) {
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // A line longer than the buffer is handed out in pieces, as successive reads would.
    size_t pos = 0;
    // The comparison is strict, so a line of exactly max characters stays one piece and an empty
    // line still yields one empty piece. With max 1022, a line of 2500 characters gives 1022, 1022
    // and 456. max must be above 0, or pos would not advance.
    while (line.size() - pos > max) {
      out.push_back(line.substr(pos, max));
      pos += max;
    }
    out.push_back(line.substr(pos));
  }
  return out;
}

std::optional<std::string> read_config_file(const std::string& path, struct stat* st) {
  struct stat own {};
  // The status is collected even when the caller wants none, because the failure branch needs the
  // mode to name the reason; the local copy starts zeroed, so mode 0 there means that no status
  // was obtained.
  struct stat& s = st ? *st : own;
  auto text = qlx::sys::read_file(path, {.max_size = kConfigFileMax, .status = &s});
  if (!text) {
    if (s.st_mode != 0 && !S_ISREG(s.st_mode)) {
      trprintf("Error:config:\"%s\" is not a regular file, not read.\n", path.c_str());
    } else if (text.error().code == EFBIG) {
      trprintf("Error:config:\"%s\" is larger than %zu bytes, not read.\n", path.c_str(),
               kConfigFileMax);
    }
    // Set after the traces, since output calls may change errno.
    errno = text.error().code;
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<std::vector<std::string>> read_pieces(const std::string& path, size_t max) {
  auto text = read_config_file(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  return split_pieces(in, max);
}

// The first line in the section with this key and a value wins; later duplicates are not looked
// at. The section may appear more than once. Its header must match exactly: "[qlxd]" followed by a
// blank counts as a different section and ends the search area.
std::optional<std::string> conf_lookup(const std::vector<std::string>& lines,
                                       std::string_view key) {
  bool in_section = false;
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    if (l[0] == '#' || l[0] == ';') continue;
    if (l == "[qlxd]") {
      in_section = true;
      continue;
    }
    if (l[0] == '[') {
      in_section = false;
      continue;
    }
    if (!in_section) continue;
    // For "port_no = 7000", p is 0, e is 7 and v is 10, which gives key "port_no" and value
    // "7000". Trailing blanks stay part of the value.
    size_t p = l.find_first_not_of(" \t=");
    if (p == std::string::npos) continue;
    size_t e = l.find_first_of(" \t=", p);
    if (e == std::string::npos) continue;  // no value
    std::string_view k(l.data() + p, e - p);
    // The character that ended the key is consumed; blanks and equals signs follow.
    size_t v = e + 1 < l.size() ? l.find_first_not_of(" =", e + 1) : std::string::npos;
    // A key followed only by blanks or equals signs is passed over, so a later line with the same
    // key can still supply the value.
    if (v == std::string::npos) continue;  // no value
    if (k != key) continue;
    std::string value = l.substr(v);
    if (value.size() > 1023) value.resize(1023);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> conf_value(const std::string& config_dir, const std::string& file,
                                      std::string_view key) {
  std::string path = config_dir + "/" + file;
  auto lines = read_pieces(path, 1022);
  if (!lines) return std::nullopt;
  auto v = conf_lookup(*lines, key);
  if (v) {
    // A string_view need not end in a null character, which %s requires, hence the copy.
    std::string k(key);
    trprintf("ini:file=\"%s\" section=\"%s\" key=\"%s\" value=\"%s\"\n", path.c_str(), "qlxd",
             k.c_str(), v->c_str());
  }
  return v;
}

std::optional<int> positive_decimal(std::string_view text) {
  // The lower limit rejects 0, the upper one makes the cast to int lossless.
  auto v = qlx::sys::parse_int(text, 1, INT_MAX);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

std::vector<AllowedPeer> parse_allowed(std::string_view value) {
  std::vector<AllowedPeer> list;
  size_t pos = 0;
  while (list.size() < kMaxAllowed && pos < value.size()) {
    size_t b = value.find_first_not_of(" ,\t", pos);
    if (b == std::string_view::npos) break;
    size_t e = value.find_first_of(" ,\t", b);
    if (e == std::string_view::npos) e = value.size();
    std::string_view item = value.substr(b, e - b);
    pos = e;

    std::string_view addr_text = item;
    uint32_t mask = 0xffffffffu;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      addr_text = item.substr(0, slash);
      std::string_view pfx = item.substr(slash + 1);
      // A prefix counts only if it is wholly numeric and from 1 to 32. Otherwise the full mask
      // stays, and the entry stands for one address.
      int bits = 0;
      auto [ptr, ec] = std::from_chars(pfx.data(), pfx.data() + pfx.size(), bits, 10);
      // For /24, 0xffffffff >> 24 is 0xff and its complement 0xffffff00. 32 is handled apart
      // because shifting a 32-bit value by 32 is undefined.
      if (ec == std::errc() && ptr == pfx.data() + pfx.size() && bits >= 1 && bits <= 32)
        mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    }
    AllowedPeer p;
    p.text = std::string(addr_text);
    in_addr a{};
    // An address that does not parse is still stored. Dropping it could leave the list empty,
    // which allows_every_peer takes as admission for everyone.
    if (inet_pton(AF_INET, p.text.c_str(), &a) == 1)
      p.addr = ntohl(a.s_addr);
    else
      p.addr = 0xffffffffu;  // matches no ordinary peer
    p.mask = mask;
    trprintf("allowed ip address %d = %s mask %08x\n", static_cast<int>(list.size()),
             p.text.c_str(), p.mask);
    list.push_back(std::move(p));
  }
  return list;
}

bool allows_every_peer(const std::vector<AllowedPeer>& list) {
  // Only the first entry can open the list; a zero address further down is skipped by
  // peer_matches.
  return list.empty() || list.front().addr == 0;
}

// An empty list matches nobody here, so callers have to ask allows_every_peer as well. On no
// match, index is left untouched.
bool peer_matches(const std::vector<AllowedPeer>& list, uint32_t peer, size_t* index) {
  for (size_t i = 0; i < list.size(); ++i) {
    const AllowedPeer& e = list[i];
    if (e.addr == 0) continue;
    if ((peer & e.mask) == (e.addr & e.mask)) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

PasswordStatus parse_password(std::string_view content, PasswordEntry& out) {
  out = {};
  // The cut comes before the split into words. A salt starting at offset 120 keeps 7 characters
  // and makes the file Invalid.
  if (content.size() > 127) content = content.substr(0, 127);
  // Returns the next word and moves pos behind it. At the end it returns an empty word, so a
  // missing hash or salt fails the length test below.
  auto word = [&](size_t& pos) -> std::string_view {
    size_t b = content.find_first_not_of(" \t\r\n", pos);
    if (b == std::string_view::npos) {
      pos = content.size();
      return {};
    }
    size_t e = content.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = content.size();
    pos = e;
    return content.substr(b, e - b);
  };
  size_t pos = 0;
  std::string_view hash = word(pos);
  std::string_view salt = word(pos);
  if (hash.size() != 64 || salt.size() != 8) return PasswordStatus::Invalid;
  out.hash = std::string(hash);
  out.salt = std::string(salt);
  return PasswordStatus::Valid;
}

void read_password_file(Daemon& d) {
  // Cleared first, so a repeated read keeps nothing from the previous file. Afterwards at most one
  // of pw_required and pw_invalid is true; both stay false only when the file does not exist.
  d.pw_hash.clear();
  d.pw_salt.clear();
  d.pw_required = false;
  d.pw_invalid = false;
  // Read as the configuration files are: a FIFO or any other special file never holds up
  // the start, and the size is capped.
  auto text = read_config_file(d.password_file);
  if (!text) {
    // Saved before tracing, which may overwrite errno.
    int err = errno;
    if (err == ENOENT) {
      trprintf("Info:password open fails errno=%d, no authentication required.\n", err);
    } else {
      // It exists but cannot be read: nobody remote can log in until this is fixed.
      trprintf("Error:password file \"%s\" cannot be read (errno=%d), remote logins refused.\n",
               d.password_file.c_str(), err);
      d.pw_invalid = true;
    }
    return;
  }
  PasswordEntry e;
  if (parse_password(std::string_view(*text).substr(0, 127), e) != PasswordStatus::Valid) {
    trprintf("Error:password file format is invalid, remote logins refused until it is fixed.\n");
    d.pw_invalid = true;
    return;
  }
  d.pw_hash = std::move(e.hash);
  d.pw_salt = std::move(e.salt);
  d.pw_required = true;
  trprintf("Info:password file is loaded, authentication required (salt=%s).\n", d.pw_salt.c_str());
}

void read_configuration(Daemon& d) {
  if (auto v = conf_value(d.config, "qlxd.conf", "port_no")) {
    // A number above 65535 is traced and ignored; text that is no positive decimal is ignored
    // without a trace.
    if (auto n = positive_decimal(*v); n && *n <= 65535)
      d.port = *n;
    else if (n)
      trprintf("Error:qlxd.conf:port_no %d is no port number (1 to 65535); ignored\n", *n);
  }
  if (auto v = conf_value(d.config, "qlxd.conf", "analysis_interval"))
    if (auto n = positive_decimal(*v)) d.analysis_interval = *n;
  if (auto v = conf_value(d.config, "qlxd.conf", "syslog_poll_interval"))
    if (auto n = positive_decimal(*v)) d.syslog_poll_interval = *n;
  if (auto v = conf_value(d.config, "common.ini", "bound_ip_address")) {
    // A dotted IPv4 address has at most 15 characters, so the cut neither damages a valid address
    // nor turns a longer text into one.
    std::string ip = v->substr(0, 30);
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) == 1)
      d.bound_ip = ip;
    else if (!ip.empty())
      trprintf(
          "Warning:bound_ip_address \"%s\" is not an IPv4 address, every local address is bound.\n",
          ip.c_str());
  }
  if (auto v = conf_value(d.config, "common.ini", "allowed_ip_address"))
    d.allowed = parse_allowed(*v);
}

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // Only a read error counts as failure. An empty file sets the end and fail bits but not bad, and
  // gives an empty string.
  if (in.bad()) return std::nullopt;
  return line;
}

bool make_event_fifo_private(const Daemon& d) {
  // A descriptor of the path only: the FIFO itself is not opened, so no event a writer
  // sends now is lost when the descriptor is closed.
  auto opened = qlx::sys::open_fd(d.pipe, O_PATH);
  struct stat st {};
  if (!opened || ::fstat(opened->get(), &st) != 0 || !S_ISFIFO(st.st_mode))
    return true;  // no FIFO there: the event thread reports it
  const qlx::sys::UniqueFd fd = std::move(*opened);
  const uid_t uid = ::geteuid();
  const gid_t gid = uid == 0 ? 0 : st.st_gid;  // root:root; another user keeps the group
  // The old mode and owner are kept because st is filled again below, and the closing trace
  // compares against them.
  const mode_t was_mode = st.st_mode & 07777;
  const uid_t was_uid = st.st_uid;
  const gid_t was_gid = st.st_gid;
  int err = 0;
  if ((st.st_uid != uid || st.st_gid != gid) &&
      ::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0)
    err = errno;
  // fchmod does not work on an O_PATH descriptor, so the mode is changed through its /proc entry.
  // This also keeps every step on the same FIFO if the path is replaced meanwhile.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
  // Skipped after a failed change of owner, so err keeps the first cause.
  if (err == 0 && was_mode != 0600 && ::chmod(by_fd.c_str(), 0600) != 0) err = errno;
  if (::fstat(fd.get(), &st) != 0 && err == 0) err = errno;
  // The verdict rests on the status read back, not on the return values of the calls; err only
  // explains the message.
  if (st.st_uid != uid || st.st_gid != gid || (st.st_mode & 07777) != 0600) {
    const std::string msg = qlx::format(
        "Error:qlxd:the event FIFO \"%s\" cannot be made private to user %u (mode %04o, owner %u:%u, errno=%d): any other user could send events. qlxd does not start.\n",
        d.pipe.c_str(), static_cast<unsigned>(uid), static_cast<unsigned>(st.st_mode & 07777),
        static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), err);
    trtext(msg);
    std::fputs(msg.c_str(), stderr);
    return false;
  }
  if (was_mode != 0600 || was_uid != uid || was_gid != gid)
    trprintf(
        "Warning:qlxd:the event FIFO \"%s\" was set to mode 0600, owner %u:%u (it was mode %04o, owner %u:%u).\n",
        d.pipe.c_str(), static_cast<unsigned>(uid), static_cast<unsigned>(gid),
        static_cast<unsigned>(was_mode), static_cast<unsigned>(was_uid),
        static_cast<unsigned>(was_gid));
  return true;
}

// The mode is applied regardless of the umask, so other users can read the pid even under a umask
// of 077.
bool write_pid_file(const std::string& path, unsigned pid) {
  // Others read the file at any time: it is replaced whole, never cut and written again.
  auto st =
      qlx::sys::write_file_atomic(path, std::to_string(pid), {.mode = 0644, .ignore_umask = true});
  if (!st) {
    trprintf("Error:qlxd:pid file \"%s\" cannot be written (%s).\n", path.c_str(),
             st.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace qlxd
