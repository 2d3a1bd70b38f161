// The operator service: listening socket, connection table, connection threads, the
// internal commands and the salted challenge login.
#include "scheduler/hmi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

#include "common/hmi_tokens.h"
#include "common/sys.h"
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

// What is traced about peers within budgets: refused connections and the connections of
// peers that still have to log in, and refused requests of any connection. Each kind is
// traced within a budget per peer address and a ceiling for all peers together, so that no
// peer fills the trace by reconnecting or by refused requests. The first event held back in
// a minute is noted, and the count of those held back follows when the next minute begins.
// A client's words in these lines go to the trace only, never to qlxd_logerr.
constexpr int kPeerConnectionsTraced = 10;  // a minute, for one address
constexpr int kAllConnectionsTraced = 30;   // a minute, for all addresses together
constexpr int kPeerRefusalsTraced = 10;
constexpr int kAllRefusalsTraced = 60;
constexpr size_t kTracedPeersKept = 1024;

std::string address_text(uint32_t peer) {
  in_addr a{};
  a.s_addr = htonl(peer);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The two budgets, and their notes of what they held back.
enum class BudgetKind { Connections, Refusals };

// Counted (`count` > 0) or first held back, for one address (`peer` given) or for all.
void budget_note(BudgetKind k, int count, const char* peer) {
  const bool conns = k == BudgetKind::Connections;
  if (peer && count > 0) {
    if (conns)
      trprintf("Warning:comm:%d connections of hmi(%s) were not traced\n", count, peer);
    else
      trprintf("Warning:comm:%d refused requests of hmi(%s) were not traced\n", count, peer);
  } else if (peer) {
    if (conns)
      trprintf("Warning:comm:connections of hmi(%s) are not traced for the rest of the minute\n",
               peer);
    else
      trprintf(
          "Warning:comm:refused requests of hmi(%s) are not traced for the rest of the minute\n",
          peer);
  } else if (count > 0) {
    if (conns)
      trprintf("Warning:comm:%d connections were not traced\n", count);
    else
      trprintf("Warning:comm:%d refused requests were not traced\n", count);
  } else {
    if (conns)
      trprintf("Warning:comm:connections are not traced for the rest of the minute\n");
    else
      trprintf("Warning:comm:refused requests are not traced for the rest of the minute\n");
  }
}

class PeerTraceBudget {
 public:
  PeerTraceBudget(BudgetKind kind, int per_peer, int all)
      : kind_(kind), per_peer_(per_peer), all_(all) {}

  // True when one more event about `peer` may be traced.
  bool allow(uint32_t peer) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      // Forgetting the addresses kept loses only their counts of events held back; the
      // ceiling for all peers still holds.
      if (peers_.size() >= kTracedPeersKept) peers_.clear();
      it = peers_.emplace(peer, TraceBudget(per_peer_)).first;
    }
    TraceBudget& b = it->second;
    int held = 0;
    const bool ok = b.take(&held);
    if (held > 0 && take_all()) budget_note(kind_, held, address_text(peer).c_str());
    if (!ok) {
      if (b.held() == 1 && take_all()) budget_note(kind_, 0, address_text(peer).c_str());
      return false;
    }
    return take_all();
  }

 private:
  bool take_all() {
    int held = 0;
    const bool ok = all_.take(&held);
    if (held > 0) budget_note(kind_, held, nullptr);
    if (!ok && all_.held() == 1) budget_note(kind_, 0, nullptr);
    return ok;
  }

  std::mutex mu_;
  BudgetKind kind_;
  int per_peer_;
  std::map<uint32_t, TraceBudget> peers_;
  TraceBudget all_;
};

// Connections refused, and connections of peers that have to log in (each connection
// counts once; its lines are all traced or none).
PeerTraceBudget& connection_budget() {
  static PeerTraceBudget* b =  // never destroyed: the daemon ends with _exit
      new PeerTraceBudget(BudgetKind::Connections, kPeerConnectionsTraced, kAllConnectionsTraced);
  return *b;
}

// Refused requests (login required, unsupported, too long).
PeerTraceBudget& refusal_budget() {
  static PeerTraceBudget* b =
      new PeerTraceBudget(BudgetKind::Refusals, kPeerRefusalsTraced, kAllRefusalsTraced);
  return *b;
}

// The lines of one event, traced together.
struct TraceLines {
  std::vector<std::pair<std::string, bool>> lines;  // text, and whether it holds a client's words
  void add(std::string text, bool client_text = false) {
    lines.emplace_back(std::move(text), client_text);
  }
};

void trace_now(const TraceLines& t) {
  for (const auto& [text, client_text] : t.lines) {
    if (client_text)
      trtext_main_only(text);
    else
      trtext(text);
  }
}

// A refused request: within the refusal budget of its peer.
void trace_refusal(uint32_t peer, const TraceLines& t) {
  if (!t.lines.empty() && refusal_budget().allow(peer)) trace_now(t);
}

// An event of a connection: a connection that still has to log in is traced only when its
// arrival was (within its peer's connection budget).
void trace_conn(const Connection* c, const TraceLines& t) {
  if (c->traced || c->login != 1) trace_now(t);
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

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
        auto w = qlx::sys::wait_readable(fd_, *deadline);
        if (!w) return Result::End;
        if (*w != qlx::sys::Wait::Ready) return Result::Expired;
      }
      const ssize_t n = qlx::sys::retry_eintr([&] { return recv(fd_, buf_, sizeof buf_, 0); });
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
std::string make_nonce(TraceLines& out) {
  uint32_t v[8];
  if (auto st = qlx::sys::random_bytes(v, sizeof v); !st) {
    trprintf("Error:no random source for the login nonce (errno=%d), logins refused.\n",
             st.error().code);
    return {};
  }
  std::string source;
  for (uint32_t x : v) source += qlx::format("%08x", x);
  std::string nonce = qlx::sha256_hex(source);
  out.add(qlx::format("nonce source = \"%s\"\n", source.c_str()));
  out.add(qlx::format("nonce = \"%s\"\n", nonce.c_str()));
  return nonce;
}

// Login (do_login): true on success; its trace lines go to `out`. The expected response
// is never traced.
bool do_login(Connection* c, const std::string& line, TraceLines& out) {
  Daemon& d = state();
  proto::LoginArgs a = proto::parse_login(line);
  out.add(qlx::format("login:response %s\n", a.response ? "<hidden>" : "-"));
  out.add(qlx::format("login:nonce\t %s\n", a.nonce ? a.nonce->c_str() : "-"), true);
  out.add(qlx::format("login:cnonce\t %s\n", a.cnonce ? a.cnonce->c_str() : "-"), true);
  switch (proto::check_login_shape(a, c->nonce)) {
    case proto::LoginCheck::BadArgc:
      out.add(qlx::format("ERROR: invalid login argument(argc=%d)\n", static_cast<int>(a.argc)));
      return false;
    case proto::LoginCheck::BadLength:
      out.add("ERROR: invalid length argument\n");
      return false;
    case proto::LoginCheck::NonceMismatch:
      out.add("ERROR: nonce mismatch\n");
      return false;
    default:
      break;
  }
  if (d.pw_invalid || !d.pw_required) {
    out.add("ERROR: no valid password entry, login refused\n");
    return false;
  }
  std::string expected = proto::expected_response(d.pw_hash, *a.nonce, *a.cnonce);
  out.add("calculated response = \"<hidden>\"\n");
  if (!proto::equal_constant_time(*a.response, expected)) {
    out.add("ERROR: response mismatch\n");
    return false;
  }
  out.add("succeed authentication.\n");
  std::lock_guard<std::mutex> g(slots_mutex);  // the accept loop counts pending logins
  c->login = 2;
  return true;
}

// Failed logins by peer address. Each failure is answered after a time that doubles from
// kLoginDelayFirst up to kLoginDelayMax, and the failures of one address are answered one
// after the other, each that time after the one before (so the next failing attempt from that
// address, on any connection, waits for it); a success ends it. A right answer is never held
// up by the failures of others: it is checked and answered at once. Other addresses and
// requests other than login do not wait. A connection closed meanwhile (by its peer, or to
// make room) stops waiting at once.
constexpr auto kLoginDelayFirst = std::chrono::milliseconds(500);
constexpr auto kLoginDelayMax = std::chrono::seconds(8);
constexpr auto kLoginWaitMax = std::chrono::seconds(30);  // however many failures queue up
constexpr size_t kLoginPenaltiesKept = 1024;

struct LoginPenalty {
  std::mutex mu;
  int failures = 0;
  Clock::time_point last{};
  Clock::time_point answered{};  // when the failure answered last is (or was) answered
};
std::mutex penalties_mutex;
std::map<uint32_t, std::shared_ptr<LoginPenalty>> penalties;

std::shared_ptr<LoginPenalty> penalty_of(uint32_t peer) {
  std::lock_guard<std::mutex> g(penalties_mutex);
  if (penalties.size() >= kLoginPenaltiesKept) {
    // Forget addresses that nobody is using and that have not failed for a while.
    const Clock::time_point old = Clock::now() - std::chrono::minutes(15);
    std::erase_if(penalties, [&](const auto& e) {
      if (e.second.use_count() != 1) return false;
      std::lock_guard<std::mutex> g2(e.second->mu);
      return e.second->last < old;
    });
  }
  auto& p = penalties[peer];
  if (!p) p = std::make_shared<LoginPenalty>();
  return p;
}

// Waits until `until`, or until the socket is shut down or closed by its peer.
void wait_on_socket(int fd, Clock::time_point until) {
  pollfd pf{fd, POLLRDHUP, 0};
  (void)qlx::sys::wait_any(std::span<pollfd>(&pf, 1), until);
}

// do_login for a connection that has to log in, with the failure delay of its address.
bool login_slowed(Connection* c, const std::string& req) {
  TraceLines lines;
  if (c->login != 1) {
    bool ok = do_login(c, req, lines);
    trace_now(lines);
    return ok;
  }
  std::shared_ptr<LoginPenalty> p = penalty_of(c->peer);
  if (do_login(c, req, lines)) {
    trace_now(lines);
    std::lock_guard<std::mutex> g(p->mu);
    p->failures = 0;
    return true;
  }
  ++c->failed_logins;  // counted at once: the accept loop looks at it (see take_slot)
  const Clock::time_point now = Clock::now();
  Clock::time_point answer_at;
  int failures = 0;
  {
    std::lock_guard<std::mutex> g(p->mu);
    failures = p->failures = std::min(p->failures + 1, 16);
    p->last = now;
    auto delay = kLoginDelayFirst * (1 << std::min(failures - 1, 4));
    if (delay > kLoginDelayMax) delay = kLoginDelayMax;
    answer_at = std::min(std::max(now, p->answered) + delay, now + kLoginWaitMax);
    p->answered = std::max(p->answered, answer_at);
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(answer_at - now);
  lines.add(qlx::format("Warning:comm:failed login %d from %s, answered after %d ms\n", failures,
                        c->peer_text.c_str(), static_cast<int>(wait.count())));
  trace_conn(c, lines);
  wait_on_socket(c->fd, answer_at);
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
  if (!pending) return true;
  if (const int failed = c->failed_logins; failed >= kMaxFailedLogins) {
    TraceLines t;
    t.add(qlx::format("Warning:comm:%d failed logins, hmi(%s) is closed.\n", failed,
                      c->peer_text.c_str()));
    trace_conn(c, t);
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

// One request line; false ends the connection.
bool handle_request(Connection* c, const std::string& line) {
  Daemon& d = state();
  if (c->login == 1 && !proto::passes_login_gate(line)) {
    TraceLines t;
    t.add(qlx::format("auth required (command=%s, hmi=%s)\n", traced_word(line).c_str(),
                      c->peer_text.c_str()),
          true);
    trace_refusal(c->peer, t);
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
  TraceLines t;
  t.add(qlx::format("Warning:comm:unsupported(\"%s\")\n", traced_word(req).c_str()), true);
  trace_refusal(c->peer, t);
  conn_send(c, qlx::hmi::kUnsupported);
  return true;
}

void release_connection(Connection* c) {
  TraceLines t;
  t.add(qlx::format("hmi(%s) is gone.\n", c->peer_text.c_str()));
  trace_conn(c, t);
  int fd = -1;
  {
    // The descriptor leaves the record before it is closed: the accept loop, which may shut
    // a record's socket down, never reaches a number that is no longer this connection's.
    std::lock_guard<std::mutex> g(slots_mutex);
    fd = c->fd;
    c->fd = -1;
  }
  if (shutdown(fd, SHUT_RDWR) < 0 && errno != ENOTCONN)
    trprintf("Error:comm:shutdown = %d (errno %d)\n", -1, errno);
  close(fd);
  std::lock_guard<std::mutex> g(slots_mutex);
  if (lock_holder == c->index) lock_holder = -1;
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
    TraceLines t;
    c->nonce = make_nonce(t);
    trace_conn(c, t);
    login_deadline = Clock::now() + std::chrono::seconds(kLoginGraceSeconds);
  }
  RequestReader reader(c->fd);
  proto::LineSplitter::Item item;
  for (;;) {
    // A connection that sends nothing for kIdleSeconds gives its slot back; one that has
    // to log in has only the login grace time.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kIdleSeconds);
    const bool login_first = c->login == 1 && login_deadline && *login_deadline < deadline;
    if (login_first) deadline = *login_deadline;
    auto r = reader.next(item, deadline);
    if (r == RequestReader::Result::End) break;
    if (r == RequestReader::Result::Expired) {
      TraceLines t;
      if (login_first)
        t.add(qlx::format("Warning:comm:no login within %d seconds, hmi(%s) is closed.\n",
                          kLoginGraceSeconds, c->peer_text.c_str()));
      else
        t.add(qlx::format("Warning:comm:nothing received for %d seconds, hmi(%s) is closed.\n",
                          kIdleSeconds, c->peer_text.c_str()));
      trace_conn(c, t);
      break;
    }
    if (item.kind == proto::LineSplitter::Item::Kind::Overflow) {
      TraceLines t;
      t.add(qlx::format("Error:comm:line overflow (max=%d soc=%d hmi=%s)\n",
                        static_cast<int>(proto::kLineMax), c->fd, c->peer_text.c_str()));
      t.add(qlx::format(" data=\"%s\"\n", traced_word(item.text).c_str()), true);
      trace_refusal(c->peer, t);
      conn_send(c, qlx::hmi::kBusy);
      continue;
    }
    if (!handle_request(c, item.text)) break;
  }
  release_connection(c);
  return nullptr;
}

}  // namespace

bool send_all(int fd, std::string_view data, std::optional<Clock::time_point> deadline,
              bool* timed_out) {
  if (timed_out) *timed_out = false;
  size_t off = 0;
  while (off < data.size()) {
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    const ssize_t n = qlx::sys::retry_eintr(
        [&] { return send(fd, data.data() + off, data.size() - off, flags); });
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      auto w = qlx::sys::wait_writable(fd, *deadline);
      if (w && *w == qlx::sys::Wait::Ready) continue;
      if (!w) {
        errno = w.error().code;
        return false;
      }
      if (timed_out) *timed_out = true;
      errno = ETIMEDOUT;
      return false;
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
  uint32_t peer = 0;        // host order
  bool local_root = false;  // from 127.0.0.1, on a socket that belongs to root
  TraceLines lines;
};

// The owning user of the peer's socket of a connection from this host: the entry of
// /proc/net/tcp whose own end is the peer's address and port and whose peer is our end, as
// identification services find it. nullopt when it cannot be told.
std::optional<uint32_t> loopback_peer_uid(const Arrival& a) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (getsockname(a.fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return std::nullopt;
  auto table = qlx::sys::read_file("/proc/net/tcp", {.max_size = size_t{64} << 20});
  if (!table) return std::nullopt;
  return proto::tcp_socket_uid(*table, {a.sa.sin_addr.s_addr, ntohs(a.sa.sin_port)},
                               {own.sin_addr.s_addr, ntohs(own.sin_port)});
}

// Whether a connection from 127.0.0.1 is one of root's: only those are exempt from the login
// and the allowed-peer list (the system's own local callers all run as root); another local
// user's connection is treated as a remote one. Looked up only where it makes a difference.
void decide_local_root(Arrival& a) {
  const Daemon& d = state();
  if (std::strcmp(a.text, "127.0.0.1") != 0) return;
  if (!d.pw_required && !d.pw_invalid && allows_every_peer(d.allowed)) {
    a.local_root = true;  // nothing to tell apart
    return;
  }
  std::optional<uint32_t> uid = loopback_peer_uid(a);
  a.local_root = uid && *uid == 0;
  if (!a.local_root)
    a.lines.add(
        uid ? qlx::format("Info:hmi(%s:%d) belongs to user %u: treated as a remote peer\n", a.text,
                          ntohs(a.sa.sin_port), *uid)
            : qlx::format("Info:hmi(%s:%d) belongs to no known user: treated as a remote peer\n",
                          a.text, ntohs(a.sa.sin_port)));
}

// False when the allowed-peer list does not admit the peer (root's connections from
// 127.0.0.1 always are).
bool admitted(Arrival& a) {
  const Daemon& d = state();
  if (allows_every_peer(d.allowed) || a.local_root) return true;
  size_t i = 0;
  if (!peer_matches(d.allowed, a.peer, &i)) {
    a.lines.add("Warning: the ip address is not allowed to connect.\n");
    return false;
  }
  a.lines.add(qlx::format("hmi %08x matched to %08x(%08x)\n", a.peer, d.allowed[i].addr,
                          d.allowed[i].mask));
  return true;
}

// Of two connections from one address that wait for their login, whether `a` gives its
// place to a newcomer before `b`: the one that failed more logins, then the older one.
bool gives_way_before(const Connection& a, const Connection& b) {
  const int fa = a.failed_logins, fb = b.failed_logins;
  if (fa != fb) return fa > fb;
  return a.arrived < b.arrived;
}

// Whether a connection that waits for its login may be closed to make room: it failed a
// login, or it has had the time a client that knows the password needs.
bool may_give_way(const Connection& x, int64_t now_ms) {
  return x.failed_logins > 0 || now_ms - x.arrived >= kLoginAnswerMs;
}

// Takes a free record for the arrival, or nullptr. A peer that has to log in first gets
// one only while the connections still waiting for their login hold less than their
// share in all; when those from its address hold their share, the one of them that failed
// most logins (of those, the one quiet longest) is closed to make room.
// The connections that wait for their login, in all and from `peer`, and the one of
// `peer`'s that would give its place to a newcomer (the slots mutex is held).
struct Pending {
  int all = 0, here = 0;
  Connection* victim = nullptr;
};
Pending pending_logins(uint32_t peer) {
  Pending p;
  const int64_t now_ms = steady_ms();
  for (Connection& x : conns) {
    if (!x.in_use || x.login != 1 || x.evicted) continue;
    ++p.all;
    if (x.peer != peer) continue;
    ++p.here;
    if (may_give_way(x, now_ms) && (!p.victim || gives_way_before(x, *p.victim))) p.victim = &x;
  }
  return p;
}

Connection* take_slot(Arrival& a, bool needs_login) {
  std::lock_guard<std::mutex> g(slots_mutex);
  Connection* c = nullptr;
  bool others = false;
  for (Connection& x : conns) {
    if (x.in_use)
      others = true;
    else if (!c)
      c = &x;
  }
  const Pending pend = pending_logins(a.peer);
  const int pending = pend.all, pending_here = pend.here;
  Connection* victim = pend.victim;
  const bool full_here = needs_login && pending_here >= kMaxPendingLoginsPerPeer;
  const bool evict = full_here && victim != nullptr;
  if (needs_login && (pending - (evict ? 1 : 0) >= kMaxPendingLogins || (full_here && !evict))) {
    a.lines.add(qlx::format("Warning:comm:too many connections waiting for their login (hmi=%s)\n",
                            a.text));
    return nullptr;
  }
  if (!c) return nullptr;
  if (evict) {
    a.lines.add(qlx::format(
        "Warning:comm:hmi(%s:%d) waiting for its login gives its place to a newcomer from its address\n",
        victim->peer_text.c_str(), victim->peer_port));
    victim->evicted = true;
    shutdown(victim->fd, SHUT_RDWR);  // its thread sees the end and gives the slot back
  }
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
  c->arrived = steady_ms();
  c->evicted = false;
  if (!others) {
    a.lines.add(qlx::format("event:extract from dummy out=%d in=%d lost=%d\n", spare.out(),
                            spare.in(), spare.lost()));
    c->queue.take_all_from(spare);
    spare.clear();
  }
  return c;
}

// The descriptor kept in reserve (empty when none can be had).
qlx::sys::UniqueFd open_reserve() {
  auto fd = qlx::sys::open_fd("/dev/null", O_RDONLY);
  return fd ? std::move(*fd) : qlx::sys::UniqueFd();
}

// Accepts the next connection; -1 after a failure (traced; a descriptor shortage is traced
// with the descriptor kept in reserve).
int accept_next(int lfd, sockaddr_in& sa, qlx::sys::UniqueFd& reserve) {
  socklen_t len = sizeof sa;
  const int fd = qlx::sys::retry_eintr(
      [&] { return accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC); });
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == EMFILE || err == ENFILE) reserve.reset();
  trprintf("accept failed. errno=%d\n", err);
  if (!reserve) reserve = open_reserve();
  return -1;
}

// Closes a refused connection, tracing its lines within the budget.
void refuse(const Arrival& a) {
  if (connection_budget().allow(a.peer)) trace_now(a.lines);
  shutdown(a.fd, SHUT_RDWR);
  close(a.fd);
}

}  // namespace

void hmi_accept_loop(int lfd) {
  const Daemon& d = state();
  // One descriptor kept in reserve for tracing a descriptor shortage.
  qlx::sys::UniqueFd reserve = open_reserve();
  for (;;) {
    Arrival a;
    a.fd = accept_next(lfd, a.sa, reserve);
    if (a.fd < 0) {
      qlx::sys::sleep_for(std::chrono::seconds(1));
      continue;
    }
    inet_ntop(AF_INET, &a.sa.sin_addr, a.text, sizeof a.text);
    a.peer = ntohl(a.sa.sin_addr.s_addr);
    a.lines.add(qlx::format("Info:hmi(%s:%d) is coming\n", a.text, ntohs(a.sa.sin_port)));
    decide_local_root(a);
    const bool needs_login = (d.pw_required || d.pw_invalid) && !a.local_root;
    const bool allowed = admitted(a);
    Connection* c = allowed ? take_slot(a, needs_login) : nullptr;
    if (!c) {
      if (allowed) a.lines.add(qlx::format("Error:comm:no resource for hmi(%s)\n", a.text));
      refuse(a);
      continue;
    }
    // A connection that has to log in is traced, from its arrival to its end, only within
    // its peer's connection budget.
    const bool traced = !needs_login || connection_budget().allow(a.peer);
    c->traced = traced;
    if (traced) trace_now(a.lines);
    const int fd = a.fd;
    const char* text = a.text;
    pthread_t th{};
    if (int rc = start_detached(connection_thread, c, &th); rc != 0) {
      trprintf("Error:comm:thread create fails.(%d) errno=%d\n", rc, rc);
      std::lock_guard<std::mutex> g(slots_mutex);
      close(fd);
      c->fd = -1;
      set_in_use(*c, false);
      continue;
    }
    if (traced)
      trprintf("Info:thread %08x is spawned for hmi(%s)\n", static_cast<unsigned>(th), text);
  }
}

Connection* connection_of_thread(pid_t tid) {
  std::lock_guard<std::mutex> g(slots_mutex);
  return find_connection_by_thread(conns.data(), conns.size(), tid);
}

}  // namespace qlxd
