#pragma once
// The operator service: the listening socket, the connection table, the connection threads,
// the internal commands and the login.
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/daemon.h"
#include "scheduler/flags.h"

namespace qlxd {

inline constexpr int kMaxConnections = 32;
inline constexpr int kMaxFailedLogins = 5;     // a peer is cut off after this many
inline constexpr int kLoginGraceSeconds = 60;  // time a peer has to log in
// Connections that still have to log in may hold at most this many slots in all, and this
// many from one address, so that local and logged-in operators always find one. A newcomer
// from an address that holds its share takes the place of the one of them that failed most
// logins (of those, the oldest) among those that failed one or had kLoginAnswerMs to log in:
// a client that answers its challenge gets through while others of its address guess.
inline constexpr int kMaxPendingLogins = kMaxConnections / 2;
inline constexpr int kMaxPendingLoginsPerPeer = 4;
// A connection waiting for its login makes room for a newcomer only once it failed a login or
// had this long to log in.
inline constexpr int64_t kLoginAnswerMs = 2000;
inline constexpr int kIdleSeconds = 600;  // a connection that sends nothing this long is closed

struct Connection {
  int index = 0;
  bool in_use = false;  // slots mutex
  int fd = -1;
  uint32_t peer = 0;  // host order
  int peer_port = 0;
  std::string peer_text;  // dotted address
  pid_t tid = 0;          // the connection thread's id
  MessageQueue queue;     // slots mutex
  Side side = Side::SB;   // the side of the request being handled
  time_t connected = 0;
  time_t last_status = 0;  // slots mutex
  int login = 0;           // 0 none required, 1 required and pending, 2 logged in (slots mutex)
  std::string nonce;       // empty: no login can be completed
  // Read by the accept loop when it chooses a connection to give its place to a newcomer.
  std::atomic<int> failed_logins{0};
  std::atomic<int64_t> arrived{0};  // steady clock, ms
  bool evicted = false;             // told to give its place (slots mutex)
  bool traced = true;  // its lines are traced while it has to log in (set at its arrival)
};

// Writes all of `data` to a socket (MSG_NOSIGNAL), waiting at most until `deadline` when one
// is given (*timed_out tells a missed deadline from an error). False on failure.
bool send_all(int fd, std::string_view data,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
              bool* timed_out = nullptr);
// The same on a connection, without a deadline (it only holds up this connection's thread).
bool conn_send(Connection* c, std::string_view data);

// The record in use that thread `tid` serves in `table`, or null (the caller holds whatever
// guards the table).
Connection* find_connection_by_thread(Connection* table, size_t count, pid_t tid);
// The same over the daemon's connection table.
Connection* connection_of_thread(pid_t tid);
// Runs a shell command line and copies its output line by line to the connection, each line
// ending in CR LF; "popen failed errno=%d\r\n" when the command cannot be started. The
// command's wait status, or -1.
int copy_command_output(Connection* c, const std::string& command_line);

// Sets up the connection table; 0 or -1.
int hmi_init();
// Opens the listening socket; ends the daemon (exit 2 in use, 1 otherwise) on failure.
int hmi_listen();
// Accepts connections for ever.
[[noreturn]] void hmi_accept_loop(int listen_fd);

}  // namespace qlxd
