#pragma once
// qlxd's own configuration reading: qlxd.conf and common.ini (section [qlxd]), the
// allowed-peer list, the password file, and the small file helpers of the daemon.
#include <sys/stat.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/daemon.h"

namespace qlxd {

// The largest configuration file qlxd reads.
inline constexpr size_t kConfigFileMax = size_t{1024} * 1024;
// Reads a configuration file: only a regular file (opened without blocking, so a FIFO never
// holds up the start) of at most kConfigFileMax bytes. nullopt with errno set otherwise
// (ENOENT for a missing file); a file that is there but refused is traced with its path.
// `st` gets the file's status when it was opened.
std::optional<std::string> read_config_file(const std::string& path, struct stat* st = nullptr);

// Reads a text file as fgets with a buffer of max+2 bytes would: every line is cut into
// pieces of at most `max` characters (its line feed removed). nullopt when it cannot be read.
std::optional<std::vector<std::string>> read_pieces(const std::string& path, size_t max);
std::vector<std::string> split_pieces(std::istream& in, size_t max);

// The value of `key` in section [qlxd] of the given lines, or nullopt.
std::optional<std::string> conf_lookup(const std::vector<std::string>& lines, std::string_view key);
// Reads `key` from QLX_config/<file>, tracing the value found.
std::optional<std::string> conf_value(const std::string& config_dir, const std::string& file,
                                      std::string_view key);
// A decimal number greater than 0 (nothing else in the text), or nullopt.
std::optional<int> positive_decimal(std::string_view text);

// The allowed-peer list from the value of allowed_ip_address (at most 10 entries).
inline constexpr size_t kMaxAllowed = 10;
std::vector<AllowedPeer> parse_allowed(std::string_view value);
// True when the list lets every peer in: it is empty, or its first entry is all zero.
bool allows_every_peer(const std::vector<AllowedPeer>& list);
// True when `peer` (host order) matches a stored entry. Entries with address 0 are empty.
bool peer_matches(const std::vector<AllowedPeer>& list, uint32_t peer, size_t* index = nullptr);

// The password file: "hash salt", hash 64 characters, salt 8.
enum class PasswordStatus { Missing, Valid, Invalid };
struct PasswordEntry {
  std::string hash, salt;
};
PasswordStatus parse_password(std::string_view content, PasswordEntry& out);
// Reads state().password_file into the state, tracing the outcome (never the hash).
void read_password_file(Daemon& d);

// Reads qlxd.conf and common.ini into the state.
void read_configuration(Daemon& d);

// The first line of a file, its line feed removed; nullopt when it cannot be read.
std::optional<std::string> read_first_line(const std::string& path);

// Makes the event FIFO private to the user qlxd runs as: mode 0600, owner root:root when
// qlxd runs as root (another user's qlxd: that user). Anyone else who could write it could
// send events, I0199 (which ends qlxd) among them. A change is traced. False, with the
// message on standard error and in the trace, when it cannot be made so (qlxd then does not
// start); true also when no FIFO is at the path (the event thread reports that).
bool make_event_fifo_private(const Daemon& d);

// Writes "%u" without a line feed, truncating, mode 0644. False on failure.
bool write_pid_file(const std::string& path, unsigned pid);

}  // namespace qlxd
