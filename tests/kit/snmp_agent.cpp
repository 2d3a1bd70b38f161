// The SNMP agent: snmpd with a pass script over the fixture table, on a free UDP port.
#include "tests/kit/snmp_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/sys.h"
#include "tests/kit/detail.h"
#include "tests/kit/runs.h"

namespace kit {

using detail::fail;
using detail::make_temp_dir;
using detail::remove_tree;

namespace {

// Absolute paths, so the availability check looks at the same files that are started later,
// whatever PATH says.
constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kSnmpget = "/usr/bin/snmpget";

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket
// closes on return, so the number is only a candidate that snmpd must still bind itself.
int free_udp_port() {
  qlx::sys::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return ntohs(a.sin_port);
}

// The pass script: "-g OID" answers the fixture line of that OID, "-n OID" the first fixture
// OID after it in numeric component order, "-s" refuses; an unknown OID gives no output.
const char* kPassScript = R"(#!/bin/sh
exec /usr/bin/awk -v mode="$1" -v req="$2" '
function cmp(a, b,    x, y, n, m, i) {
  n = split(a, x, "."); m = split(b, y, ".")
  for (i = 2; i <= n && i <= m; i++) {
    if (x[i] + 0 < y[i] + 0) return -1
    if (x[i] + 0 > y[i] + 0) return 1
  }
  return (n < m) ? -1 : (n > m) ? 1 : 0
}
/^[ \t]*$/ || /^#/ { next }
{
  oid = $1; if (substr(oid, 1, 1) != ".") oid = "." oid
  type = $2
  val = $0; sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]?/, "", val)
  if (mode == "-g") {
    if (cmp(oid, req) == 0) { print oid; print type; print val; exit }
  } else if (mode == "-n") {
    if (cmp(oid, req) > 0 && (best == "" || cmp(oid, best) < 0)) { best = oid; btype = type; bval = val }
  }
}
END {
  if (mode == "-n" && best != "") { print best; print btype; print bval }
  if (mode == "-s") print "not-writable"
}' "$(dirname "$0")/fixture"
)";

}  // namespace

// daemon stays null until an instance has answered; the constructor's retry loop and the
// destructor both test it.
struct SnmpAgent::Impl {
  std::string dir;
  int port = 0;
  std::unique_ptr<Background> daemon;
};

bool SnmpAgent::available() { return ::access(kSnmpd, X_OK) == 0 && ::access(kSnmpget, X_OK) == 0; }

SnmpAgent::SnmpAgent(const std::string& fixture_table) : impl_(std::make_unique<Impl>()) {
  auto& d = impl_->dir;
  d = make_temp_dir("qlxsnmp.");
  ::chmod(d.c_str(), 0755);
  for (const char* sub : {"/state", "/client"}) {
    std::string p = d + sub;
    if (::mkdir(p.c_str(), 0755) != 0) fail("mkdir " + p);
  }
  // The script opens "fixture" in its own directory, so these two files must stay side by side.
  write_file(d + "/fixture", fixture_table, 0644);
  write_file(d + "/pass.sh", kPassScript, 0755);
  write_file(d + "/client/snmp.conf", "timeout 1\nretries 0\nmibs :\n", 0644);

  // Daemon and probe share this environment, which points configuration, persistent state and MIB
  // lookup into the temporary directory.
  Env env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"SNMP_PERSISTENT_DIR", d + "/state"},
          {"SNMPCONFPATH", d + "/client"},
          {"MIBS", ""},
          {"MIBDIRS", d + "/state"}};
  RunOptions probe_opts;
  probe_opts.env = env;
  probe_opts.deadline = 5s;

  // A port picked as free may be taken by someone else before snmpd binds it: try a few.
  for (int attempt = 0; attempt < 5 && !impl_->daemon; ++attempt) {
    int port = free_udp_port();
    // Written anew for each attempt because it holds the port. The pass line hands one subtree to
    // the script, so fixture lines outside that subtree are not reached through it.
    write_file(d + "/snmpd.conf",
               "agentaddress udp:127.0.0.1:" + std::to_string(port) +
                   "\n"
                   "rocommunity public 127.0.0.1\n"
                   "dontLogTCPWrappersConnects yes\n"
                   "pass .1.3.6.1.4.1.99999 /bin/sh " +
                   d + "/pass.sh\n",
               0644);
    RunOptions o;
    o.env = env;
    // With -f snmpd stays in the foreground, so the Background object holds the daemon itself and
    // not a parent that exits at once. -C together with -c makes the file above the only
    // configuration read.
    auto bg = std::make_unique<Background>(
        std::vector<std::string>{kSnmpd, "-f", "-C", "-c", d + "/snmpd.conf", "-Lf",
                                 d + "/snmpd.log", "-p", d + "/snmpd.pid", "-M", d + "/state", "-m",
                                 ""},
        o);
    bool up = eventually(
        [&] {
          // A daemon that died, for example on a taken port, ends the wait at once instead of
          // using up the 15 seconds. So a true result alone does not mean success, and running()
          // is tested again below.
          if (!bg->running()) return true;
          // Asks for sysUpTime.0, which snmpd answers itself, so readiness does not depend on what
          // the fixture holds.
          auto r = kit::run({kSnmpget, "-v2c", "-c", "public", "-t", "0.3", "-r", "0", "-On",
                             "127.0.0.1:" + std::to_string(port), ".1.3.6.1.2.1.1.3.0"},
                            probe_opts);
          return r.exit_code == 0;
        },
        15s);
    if (up && bg->running()) {
      impl_->port = port;
      impl_->daemon = std::move(bg);
    }
  }
  if (!impl_->daemon)
    throw std::runtime_error("kit: snmpd did not come up; its log: " + read_file(d + "/snmpd.log"));
}

// SIGTERM lets snmpd end by itself; after three seconds its whole process group is killed. The
// directory goes last, once the daemon that writes its log and state there has been dropped.
SnmpAgent::~SnmpAgent() {
  if (impl_->daemon) {
    impl_->daemon->kill(SIGTERM);
    if (!impl_->daemon->wait(3s)) impl_->daemon->kill_group(SIGKILL);
    impl_->daemon.reset();
  }
  remove_tree(impl_->dir);
}

int SnmpAgent::port() const { return impl_->port; }

std::string SnmpAgent::peer() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string SnmpAgent::community() const { return "public"; }

std::string SnmpAgent::client_conf_dir() const { return impl_->dir + "/client"; }

// The persistent directory is the client one here, not the daemon's /state, so the two do not
// share state files. Values already set are replaced, for the whole process.
void SnmpAgent::configure_this_process() const {
  ::setenv("SNMPCONFPATH", client_conf_dir().c_str(), 1);
  ::setenv("SNMP_PERSISTENT_DIR", client_conf_dir().c_str(), 1);
}

}  // namespace kit
