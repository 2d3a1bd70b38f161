// The operator service: listening socket, connection table, connection threads, the
// internal commands and the salted challenge login.
#include "scheduler/hmi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/hmi_tokens.h"
#include "scheduler/config.h"
#include "scheduler/hmi_proto.h"
#include "scheduler/modules.h"
#include "scheduler/sha256.h"

namespace qlxd {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex slots_mutex;   // in-use flags, queues, lock holder
uint32_t used_slots = 0;  // bit i: conns[i] is in use (slots mutex), so that an event
                          // reaches the connections without a look at every slot
static_assert(kMaxConnections <= 32);

// Sets a slot's in-use flag and its bit together; the caller holds the slots mutex.
void set_in_use(Connection& c, bool on) {
  c.in_use = on;
  if (on)
    used_slots |= uint32_t{1} << c.index;
  else
    used_slots &= ~(uint32_t{1} << c.index);
}

std::array<Connection, kMaxConnections> conns;
MessageQueue spare;    // keeps E/W messages while nobody is on
int lock_holder = -1;  // operator lock: the holder's index

using qlx::hmi::kOverFailure;
using qlx::hmi::kOverSuccess;

std::string local_time_text(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return qlx::format("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// At most `per_minute` lines of one kind a minute; what is held back is counted for a
// summary line.
class TraceBudget {
 public:
  explicit TraceBudget(int per_minute) : per_minute_(per_minute) {}
  // True when one more line may be traced. When a new minute begins, *held_before gets the
  // number held back in the minute before (for its summary line).
  bool take(int* held_before) {
    const Clock::time_point now = Clock::now();
    *held_before = 0;
    if (now - start_ >= std::chrono::minutes(1)) {
      *held_before = held_;
      start_ = now;
      used_ = held_ = 0;
    }
    if (used_ < per_minute_) {
      ++used_;
      return true;
    }
    ++held_;
    return false;
  }
  int held() const { return held_; }

 private:
  int per_minute_;
  Clock::time_point start_ = Clock::now();
  int used_ = 0, held_ = 0;
};

// Refused connections traced a minute (for all peers), refused requests a minute for each
// connection.
constexpr int kRefusedConnectionLines = 20;
constexpr int kRefusedRequestLines = 5;

// A buffered reader of request lines on one socket.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}
  enum class Result { Item, End, Expired };
  // Next line or overflow; Expired when `deadline` passes first.
  Result next(proto::LineSplitter::Item& item, std::optional<Clock::time_point> deadline) {
    std::vector<proto::LineSplitter::Item> got;
    while (items_.empty()) {
      if (eof_) return Result::End;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return Result::Expired;
        pollfd pf{fd_, POLLIN, 0};
        int pr = poll(&pf, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno != EINTR) return Result::End;
        if (pr <= 0) continue;
      }
      ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        if (auto last = split_.finish()) items_.push_back(std::move(*last));
        continue;
      }
      got.clear();
      split_.feed(std::string_view(buf_, static_cast<size_t>(n)), got);
      for (auto& g : got) items_.push_back(std::move(g));
    }
    item = std::move(items_.front());
    items_.pop_front();
    return Result::Item;
  }

 private:
  int fd_;
  char buf_[4096];
  bool eof_ = false;
  proto::LineSplitter split_;
  std::deque<proto::LineSplitter::Item> items_;
};

// The login nonce: 32 random bytes as eight "%08x" values, hashed. Empty when no
// randomness can be had; logins are then refused.
std::string make_nonce() {
  uint32_t v[8];
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(reinterpret_cast<char*>(v) + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      trprintf("Error:no random source for the login nonce (errno=%d), logins refused.\n", errno);
      return {};
    }
    got += static_cast<size_t>(n);
  }
  std::string source;
  for (uint32_t x : v) source += qlx::format("%08x", x);
  std::string nonce = qlx::sha256_hex(source);
  trprintf("nonce source = \"%s\"\n", source.c_str());
  trprintf("nonce = \"%s\"\n", nonce.c_str());
  return nonce;
}

// Login (do_login): true on success. The expected response is never traced.
bool do_login(Connection* c, const std::string& line) {
  Daemon& d = state();
  proto::LoginArgs a = proto::parse_login(line);
  trprintf("login:response %s\n", a.response ? "<hidden>" : "-");
  trprintf("login:nonce\t %s\n", a.nonce ? a.nonce->c_str() : "-");
  trprintf("login:cnonce\t %s\n", a.cnonce ? a.cnonce->c_str() : "-");
  switch (proto::check_login_shape(a, c->nonce)) {
    case proto::LoginCheck::BadArgc:
      trprintf("ERROR: invalid login argument(argc=%d)\n", static_cast<int>(a.argc));
      return false;
    case proto::LoginCheck::BadLength:
      trprintf("ERROR: invalid length argument\n");
      return false;
    case proto::LoginCheck::NonceMismatch:
      trprintf("ERROR: nonce mismatch\n");
      return false;
    default:
      break;
  }
  if (d.pw_invalid || !d.pw_required) {
    trprintf("ERROR: no valid password entry, login refused\n");
    return false;
  }
  std::string expected = proto::expected_response(d.pw_hash, *a.nonce, *a.cnonce);
  trprintf("calculated response = \"%s\"\n", "<hidden>");
  if (!proto::equal_constant_time(*a.response, expected)) {
    trprintf("ERROR: response mismatch\n");
    return false;
  }
  trprintf("succeed authentication.\n");
  std::lock_guard<std::mutex> g(slots_mutex);  // the accept loop counts pending logins
  c->login = 2;
  return true;
}

// Failed logins by peer address. One address has one login checked at a time, and each
// failure holds its answer (and so the next attempt from that address, on any connection)
// back for a time that doubles from kLoginDelayFirst up to kLoginDelayMax; a success
// ends it. Other addresses and requests other than login do not wait.
constexpr auto kLoginDelayFirst = std::chrono::milliseconds(500);
constexpr auto kLoginDelayMax = std::chrono::seconds(8);
constexpr size_t kLoginPenaltiesKept = 1024;

struct LoginPenalty {
  std::mutex turn;  // one login of the address at a time
  int failures = 0;
  Clock::time_point last{};
};
std::mutex penalties_mutex;
std::map<uint32_t, std::shared_ptr<LoginPenalty>> penalties;

std::shared_ptr<LoginPenalty> penalty_of(uint32_t peer) {
  std::lock_guard<std::mutex> g(penalties_mutex);
  if (penalties.size() >= kLoginPenaltiesKept) {
    // Forget addresses that nobody is using and that have not failed for a while.
    const Clock::time_point old = Clock::now() - std::chrono::minutes(15);
    std::erase_if(penalties,
                  [&](const auto& e) { return e.second.use_count() == 1 && e.second->last < old; });
  }
  auto& p = penalties[peer];
  if (!p) p = std::make_shared<LoginPenalty>();
  return p;
}

// do_login for a connection that has to log in, with the failure delay of its address.
bool login_slowed(Connection* c, const std::string& req) {
  if (c->login != 1) return do_login(c, req);
  std::shared_ptr<LoginPenalty> p = penalty_of(c->peer);
  std::lock_guard<std::mutex> turn(p->turn);
  if (do_login(c, req)) {
    p->failures = 0;
    return true;
  }
  p->failures = std::min(p->failures + 1, 16);
  auto delay = kLoginDelayFirst * (1 << std::min(p->failures - 1, 4));
  if (delay > kLoginDelayMax) delay = kLoginDelayMax;
  p->last = Clock::now();
  trprintf("Warning:comm:failed login %d from %s, answered after %d ms\n", p->failures,
           c->peer_text.c_str(), static_cast<int>(delay.count()));
  std::this_thread::sleep_for(delay);
  return false;
}

// Copies of what the dumps print, taken under the slots mutex.
struct ConnView {
  int index;
  bool in_use;
  std::string peer;
  pid_t tid;
  time_t connected, last_status;
  int in, out, lost;
  bool locked;
  std::vector<std::pair<int, QueuedMessage>> queue;
};

std::vector<ConnView> snapshot(bool with_queue) {
  std::lock_guard<std::mutex> g(slots_mutex);
  std::vector<ConnView> v;
  for (const Connection& c : conns) {
    ConnView x{c.index,
               c.in_use,
               c.peer_text,
               c.tid,
               c.connected,
               c.last_status,
               c.queue.in(),
               c.queue.out(),
               c.queue.lost(),
               lock_holder == c.index,
               {}};
    if (with_queue && c.in_use) x.queue = c.queue.entries();
    v.push_back(std::move(x));
  }
  return v;
}

std::string dump_hmi(bool all) {
  std::string s;
  for (const ConnView& c : snapshot(all)) {
    if (all) s += qlx::format("hmi#%d flag=%d\r\n", c.index, c.in_use ? 1 : 0);
    if (!c.in_use) continue;
    s += std::string(32, '-') + "\r\n";
    s += qlx::format("remote:%s (tid=%d) since %s\r\n", c.peer.c_str(), static_cast<int>(c.tid),
                     local_time_text(c.connected).c_str());
    s += qlx::format("in=%d out=%d lost=%d last status %s\r\n", c.in, c.out, c.lost,
                     local_time_text(c.last_status).c_str());
    if (all) {
      for (const auto& [i, m] : c.queue) {
        s += qlx::format("q#%d:%s:\"%s\"\r\n", i, side_name(m.side), m.text.c_str());
        s += qlx::format("   (%s)\r\n", local_time_text(m.time).c_str());
      }
    }
  }
  return s;
}

std::string show_ip() {
  std::string s;
  for (const ConnView& c : snapshot(false)) {
    if (!c.in_use) continue;
    s += qlx::format("ip=%s user=%s login=%s %s\r\n", c.peer.c_str(), "",
                     local_time_text(c.connected).c_str(), c.locked ? "locked=1" : "");
  }
  return s;
}

// ---- the internal commands ----

// One internal request: its fields (the word first) and the whole line.
struct InternalRequest {
  const std::vector<std::string>& f;
  const std::string& line;
  // Operand i (1 is the first after the word), or "" when there is none.
  std::string arg(size_t i) const { return i < f.size() ? f[i] : std::string(); }
};

// Each handler answers the request; false ends the connection.
using InternalHandler = bool (*)(Connection* c, const InternalRequest& r);

bool cmd_status(Connection* c, const InternalRequest&) {
  std::string body;
  {
    std::lock_guard<std::mutex> g(slots_mutex);
    body = format_status(flags(), c->side, c->queue);
    c->last_status = time(nullptr);
  }
  conn_send(c, body + std::string(kOverSuccess));
  return true;
}

bool cmd_modcntl(Connection* c, const InternalRequest& r) {
  if (r.f.size() == 1) {
    conn_send(c, modules().display_modules() + std::string(kOverSuccess));
  } else if (r.arg(2) != "on" && r.arg(2) != "off") {
    conn_send(c, std::string("Usage: modcntl module on/off\r\n") + std::string(kOverFailure));
  } else if (modules().set_module(r.arg(1), r.arg(2) == "on") < 0) {
    conn_send(c, std::string("Error:modcntl:Invalid module name\r\n") + std::string(kOverFailure));
  } else {
    conn_send(c, kOverSuccess);
  }
  return true;
}

bool cmd_debug(Connection* c, const InternalRequest& r) {
  if (r.arg(1) == "timer") {
    conn_send(c, timer_dump() + std::string(kOverSuccess));
  } else if (r.arg(1) == "hmi") {
    conn_send(c, dump_hmi(r.arg(2) == "all") + std::string(kOverSuccess));
  } else {
    conn_send(c, std::string("Uage: debug TAB command TAB arg\r\n"
                             " timer    ... display timer jobs.\r\n"
                             " hmi      ... display HMI structure\r\n"
                             " hmi all  ... display HMI structure\r\n") +
                     std::string(kOverSuccess));
  }
  return true;
}

bool cmd_quit(Connection* c, const InternalRequest&) {
  conn_send(c, qlx::hmi::kGoodBye);
  return false;
}

bool cmd_restart(Connection* c, const InternalRequest& r) {
  if (r.f.size() == 2 && r.f[1] == "qlxd") {
    trprintf("\"restart qlxd\" is issued by HMI(%s).\n", c->peer_text.c_str());
    daemon_exit(0);
  }
  return true;
}

bool lock_or_unlock(Connection* c, bool lock) {
  bool ok;
  {
    std::lock_guard<std::mutex> g(slots_mutex);
    if (lock) {
      ok = lock_holder < 0;
      if (ok) lock_holder = c->index;
    } else {
      ok = lock_holder == c->index;
      if (ok) lock_holder = -1;
    }
  }
  conn_send(c, ok ? kOverSuccess : qlx::hmi::kBusy);
  return true;
}

bool cmd_lock(Connection* c, const InternalRequest&) { return lock_or_unlock(c, true); }
bool cmd_unlock(Connection* c, const InternalRequest&) { return lock_or_unlock(c, false); }

bool cmd_show(Connection* c, const InternalRequest& r) {
  if (r.arg(1) == "allowed_ip") {
    std::string s = "### allowed IP addresses ###\r\n";
    int n = 1;
    for (const AllowedPeer& p : state().allowed) {
      // The stored address (an item that did not parse is stored as all ones).
      in_addr a{};
      a.s_addr = htonl(p.addr);
      char addr[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &a, addr, sizeof addr);
      s += qlx::format("%d addr=%s mask=%08x\r\n", n++, addr, p.mask);
    }
    conn_send(c, s + std::string(kOverSuccess));
  } else if (r.arg(1) == "ip") {
    conn_send(c, show_ip() + std::string(kOverSuccess));
  } else {
    conn_send(c, std::string("Usage: show command\r\n"
                             " allowed_ip  ... show \"allowed_ip_addres\" setting\r\n"
                             " ip          ... connect HMI and login name\r\n") +
                     std::string(kOverSuccess));
  }
  return true;
}

bool cmd_login(Connection* c, const InternalRequest& r) {
  bool pending = c->login == 1;
  if (login_slowed(c, r.line)) {
    conn_send(c, kOverSuccess);
    return true;
  }
  conn_send(c, kOverFailure);
  if (pending && ++c->failed_logins >= kMaxFailedLogins) {
    trprintf("Warning:comm:%d failed logins, hmi(%s) is closed.\n", c->failed_logins,
             c->peer_text.c_str());
    return false;
  }
  return true;
}

// The internal commands: {word, arity (most operands read), handler}.
struct InternalCommand {
  std::string_view name;
  size_t arity;
  InternalHandler handler;
};
constexpr InternalCommand kInternalCommands[] = {
    {"status", 0, cmd_status}, {"modcntl", 2, cmd_modcntl}, {"debug", 2, cmd_debug},
    {"quit", 0, cmd_quit},     {"restart", 1, cmd_restart}, {"lock", 0, cmd_lock},
    {"unlock", 0, cmd_unlock}, {"show", 1, cmd_show},       {"login", 3, cmd_login},
};

// The internal commands; false ends the connection.
bool do_internal(Connection* c, const std::string& word, const std::string& req) {
  std::vector<std::string> f = proto::split_fields(req);
  for (const InternalCommand& cmd : kInternalCommands)
    if (cmd.name == word) return cmd.handler(c, InternalRequest{f, req});
  conn_send(c, qlx::hmi::kUnsupported);
  return true;
}

// What of a refused request is traced: its command word, cut short, never the whole text.
std::string traced_word(std::string_view line) {
  constexpr size_t kWordMax = 64;
  std::string word(proto::first_field(proto::strip_side(line).rest));
  if (word.size() > kWordMax) word = word.substr(0, kWordMax) + "...";
  return word;
}

// Traces a line about a refused request within the connection's budget.
class RefusalTrace {
 public:
  explicit RefusalTrace(const Connection* c) : c_(c) {}
  ~RefusalTrace() { summary(budget_.held()); }
  // True when one more refused request may be traced.
  bool allow() {
    int held = 0;
    bool ok = budget_.take(&held);
    summary(held);
    return ok;
  }

 private:
  void summary(int held) {
    if (held > 0)
      trprintf("Warning:comm:%d refused requests of hmi(%s) were not traced\n", held,
               c_->peer_text.c_str());
  }
  const Connection* c_;
  TraceBudget budget_{kRefusedRequestLines};
};

// One request line; false ends the connection.
bool handle_request(Connection* c, const std::string& line, RefusalTrace& refused) {
  Daemon& d = state();
  if (c->login == 1 && !proto::passes_login_gate(line)) {
    if (refused.allow())
      trprintf("auth required (command=%s, hmi=%s)\n", traced_word(line).c_str(),
               c->peer_text.c_str());
    conn_send(c, qlx::hmi::unauth_line(c->nonce, d.pw_salt));
    return true;
  }
  proto::SideSplit side = proto::strip_side(line);
  c->side = side.side;
  std::string req(side.rest);
  std::string word(proto::first_field(req));
  if (modules().is_external(word)) {
    do_command(c, req, 0);
    do_cont_command(req, c->side);
    return true;
  }
  if (modules().is_internal(word)) {
    if (d.debug) trprintf("Info:internal:mb=%d:\"%s\"\n", c->side == Side::MB ? 1 : 0, req.c_str());
    return do_internal(c, word, req);
  }
  if (refused.allow()) trprintf("Warning:comm:unsupported(\"%s\")\n", traced_word(req).c_str());
  conn_send(c, qlx::hmi::kUnsupported);
  return true;
}

void release_connection(Connection* c) {
  trprintf("hmi(%s) is gone.\n", c->peer_text.c_str());
  if (shutdown(c->fd, SHUT_RDWR) < 0 && errno != ENOTCONN)
    trprintf("Error:comm:shutdown = %d (errno %d)\n", -1, errno);
  close(c->fd);
  std::lock_guard<std::mutex> g(slots_mutex);
  if (lock_holder == c->index) lock_holder = -1;
  c->fd = -1;
  c->queue.clear();
  set_in_use(*c, false);
}

void* connection_thread(void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  {
    std::lock_guard<std::mutex> g(slots_mutex);
    c->tid = gettid();
  }
  std::optional<Clock::time_point> login_deadline;
  if (c->login == 1) {  // decided when the connection was accepted
    c->nonce = make_nonce();
    login_deadline = Clock::now() + std::chrono::seconds(kLoginGraceSeconds);
  }
  RequestReader reader(c->fd);
  proto::LineSplitter::Item item;
  std::optional<RefusalTrace> refused_opt(std::in_place, c);
  RefusalTrace& refused = *refused_opt;
  for (;;) {
    // A connection that sends nothing for kIdleSeconds gives its slot back; one that has
    // to log in has only the login grace time.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kIdleSeconds);
    const bool login_first = c->login == 1 && login_deadline && *login_deadline < deadline;
    if (login_first) deadline = *login_deadline;
    auto r = reader.next(item, deadline);
    if (r == RequestReader::Result::End) break;
    if (r == RequestReader::Result::Expired) {
      if (login_first)
        trprintf("Warning:comm:no login within %d seconds, hmi(%s) is closed.\n",
                 kLoginGraceSeconds, c->peer_text.c_str());
      else
        trprintf("Warning:comm:nothing received for %d seconds, hmi(%s) is closed.\n", kIdleSeconds,
                 c->peer_text.c_str());
      break;
    }
    if (item.kind == proto::LineSplitter::Item::Kind::Overflow) {
      if (refused.allow()) {
        trprintf("Error:comm:line overflow (max=%d soc=%d hmi=%s)\n",
                 static_cast<int>(proto::kLineMax), c->fd, c->peer_text.c_str());
        trprintf(" data=\"%s\"\n", traced_word(item.text).c_str());
      }
      conn_send(c, qlx::hmi::kBusy);
      continue;
    }
    if (!handle_request(c, item.text, refused)) break;
  }
  refused_opt.reset();  // its summary line names this connection: before the slot is free
  release_connection(c);
  return nullptr;
}

}  // namespace

bool send_all(int fd, std::string_view data, std::optional<Clock::time_point> deadline,
              bool* timed_out) {
  if (timed_out) *timed_out = false;
  size_t off = 0;
  while (off < data.size()) {
    int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    ssize_t n = send(fd, data.data() + off, data.size() - off, flags);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        if (timed_out) *timed_out = true;
        errno = ETIMEDOUT;
        return false;
      }
      pollfd pf{fd, POLLOUT, 0};
      poll(&pf, 1, static_cast<int>(std::min<long long>(left.count(), 3600000)));
      continue;
    }
    return false;
  }
  return true;
}

bool conn_send(Connection* c, std::string_view data) { return send_all(c->fd, data); }

void hmi_queue_message(const std::string& text, Side side) {
  time_t now = time(nullptr);
  std::lock_guard<std::mutex> g(slots_mutex);
  const bool any = used_slots != 0;
  for (uint32_t bits = used_slots; bits != 0; bits &= bits - 1)
    conns[std::countr_zero(bits)].queue.push(text, side, now);
  if (!any && !text.empty() && (text[0] == 'E' || text[0] == 'W')) spare.push(text, side, now);
}

int hmi_init() {
  std::lock_guard<std::mutex> g(slots_mutex);
  for (int i = 0; i < kMaxConnections; ++i) {
    conns[i].index = i;
    set_in_use(conns[i], false);
    conns[i].fd = -1;
    conns[i].queue.clear();
  }
  spare.clear();
  lock_holder = -1;
  return 0;
}

int hmi_listen() {
  Daemon& d = state();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    trprintf("Error: socket() failed. errno=%d\n", errno);
    daemon_exit(1);
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    trprintf("Error: setsockopt(REUSEADDR) failed. errno=%d\n", errno);
    daemon_exit(1);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
    trprintf("Error: setsockopt(KEEPALIVE) failed. errno=%d\n", errno);
    daemon_exit(1);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(d.port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!d.bound_ip.empty()) inet_pton(AF_INET, d.bound_ip.c_str(), &sa.sin_addr);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  trprintf("binding to %s (port %d) ...\n", text, d.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int err = errno;
    trprintf("Error: bind failed. portno=%d errno=%d\n", d.port, err);
    daemon_exit(err == EADDRINUSE ? 2 : 1);
  }
  if (listen(fd, 128) < 0) {
    trprintf("Error: listen failed. errno=%d\n", errno);
    daemon_exit(1);
  }
  trprintf("Info:comm:bind succeed. (port %d)\n", d.port);
  bool loopback_only = (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
  if (!loopback_only && !d.pw_required && !d.pw_invalid && allows_every_peer(d.allowed))
    trprintf(
        "Warning:comm:listening on %s beyond loopback with no password file and no allowed_ip_address: any peer can run modules.\n",
        text);
  return fd;
}

namespace {

// A connection just accepted, and the trace lines about it that wait for the decision.
struct Arrival {
  int fd = -1;
  sockaddr_in sa{};
  char text[INET_ADDRSTRLEN] = "";
  uint32_t peer = 0;  // host order
  std::vector<std::string> lines;
};

// False when the allowed-peer list does not admit the peer (127.0.0.1 always is).
bool admitted(Arrival& a) {
  const Daemon& d = state();
  if (allows_every_peer(d.allowed) || std::strcmp(a.text, "127.0.0.1") == 0) return true;
  size_t i = 0;
  if (!peer_matches(d.allowed, a.peer, &i)) {
    a.lines.emplace_back("Warning: the ip address is not allowed to connect.\n");
    return false;
  }
  a.lines.push_back(qlx::format("hmi %08x matched to %08x(%08x)\n", a.peer, d.allowed[i].addr,
                                d.allowed[i].mask));
  return true;
}

// Takes a free record for the arrival, or nullptr. A peer that has to log in first gets
// one only while the connections still waiting for their login hold less than their
// share, in all and from its address.
Connection* take_slot(Arrival& a, bool needs_login) {
  std::lock_guard<std::mutex> g(slots_mutex);
  Connection* c = nullptr;
  bool others = false;
  int pending = 0, pending_here = 0;
  for (Connection& x : conns) {
    if (!x.in_use) {
      if (!c) c = &x;
      continue;
    }
    others = true;
    if (x.login == 1) {
      ++pending;
      if (x.peer == a.peer) ++pending_here;
    }
  }
  if (needs_login && (pending >= kMaxPendingLogins || pending_here >= kMaxPendingLoginsPerPeer)) {
    a.lines.push_back(qlx::format(
        "Warning:comm:too many connections waiting for their login (hmi=%s)\n", a.text));
    return nullptr;
  }
  if (!c) return nullptr;
  set_in_use(*c, true);
  c->fd = a.fd;
  c->peer = a.peer;
  c->peer_port = ntohs(a.sa.sin_port);
  c->peer_text = a.text;
  c->tid = 0;
  c->connected = time(nullptr);
  c->queue.clear();
  c->side = Side::SB;
  c->last_status = 0;
  c->login = needs_login ? 1 : 0;
  c->nonce.clear();
  c->failed_logins = 0;
  if (!others) {
    a.lines.push_back(qlx::format("event:extract from dummy out=%d in=%d lost=%d\n", spare.out(),
                                  spare.in(), spare.lost()));
    c->queue.take_all_from(spare);
    spare.clear();
  }
  return c;
}

// Accepts the next connection; -1 after a failure (traced; a descriptor shortage is traced
// with the descriptor kept in reserve).
int accept_next(int lfd, sockaddr_in& sa, int& reserve_fd) {
  for (;;) {
    socklen_t len = sizeof sa;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EMFILE || err == ENFILE) && reserve_fd >= 0) {
      close(reserve_fd);
      reserve_fd = -1;
    }
    trprintf("accept failed. errno=%d\n", err);
    if (reserve_fd < 0) reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return -1;
  }
}

// Closes a refused connection, tracing its lines within the budget.
void refuse(const Arrival& a, TraceBudget& budget) {
  if (int held = 0; budget.take(&held)) {
    if (held > 0) trprintf("Warning:comm:%d refused connections were not traced\n", held);
    for (const std::string& l : a.lines) trprintf("%s", l.c_str());
  }
  shutdown(a.fd, SHUT_RDWR);
  close(a.fd);
}

}  // namespace

void hmi_accept_loop(int lfd) {
  const Daemon& d = state();
  // The lines of a refused connection are traced only a few times a minute, so that a
  // reconnecting client cannot flush the trace.
  TraceBudget refused_connections(kRefusedConnectionLines);
  // One descriptor kept in reserve for tracing a descriptor shortage.
  int reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (;;) {
    Arrival a;
    a.fd = accept_next(lfd, a.sa, reserve_fd);
    if (a.fd < 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    inet_ntop(AF_INET, &a.sa.sin_addr, a.text, sizeof a.text);
    a.peer = ntohl(a.sa.sin_addr.s_addr);
    a.lines.push_back(qlx::format("Info:hmi(%s:%d) is coming\n", a.text, ntohs(a.sa.sin_port)));
    const bool needs_login =
        (d.pw_required || d.pw_invalid) && std::strcmp(a.text, "127.0.0.1") != 0;
    const bool allowed = admitted(a);
    Connection* c = allowed ? take_slot(a, needs_login) : nullptr;
    if (!c) {
      if (allowed) a.lines.push_back(qlx::format("Error:comm:no resource for hmi(%s)\n", a.text));
      refuse(a, refused_connections);
      continue;
    }
    for (const std::string& l : a.lines) trprintf("%s", l.c_str());
    const int fd = a.fd;
    const char* text = a.text;
    pthread_t th{};
    if (int rc = start_detached(connection_thread, c, &th); rc != 0) {
      trprintf("Error:comm:thread create fails.(%d) errno=%d\n", rc, rc);
      close(fd);
      std::lock_guard<std::mutex> g(slots_mutex);
      c->fd = -1;
      set_in_use(*c, false);
      continue;
    }
    trprintf("Info:thread %08x is spawned for hmi(%s)\n", static_cast<unsigned>(th), text);
  }
}

Connection* connection_of_thread(pid_t tid) {
  std::lock_guard<std::mutex> g(slots_mutex);
  return find_connection_by_thread(conns.data(), conns.size(), tid);
}

}  // namespace qlxd
