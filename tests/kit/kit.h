#pragma once
// The shared test kit: a temporary QLX tree with a real FIFO, an event collector,
// a program runner with deadlines, a private mount namespace with its own
// /var/log/messages and /dev/log, an SNMP agent on loopback, and stand-in programs.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Directory of the built programs (the build tree's bin directory).
std::string bin_dir();
// Path of a built program, e.g. program("qlxd").
std::string program(const std::string& name);
// Source directory of the tests (for fixtures and stand-ins under tests/).
std::string source_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);

// The open descriptors of a process (0: this one), by number.
std::vector<int> descriptors(pid_t pid = 0);
// This process's descriptors from 3 up that name `target` (as /proc/self/fd shows it).
std::vector<int> descriptors_naming(const std::string& target);

// A temporary QLX tree: root/{bin,config,data,log,temp,update} and the FIFO root/qlxpipe.
// Removed again when the object goes away (unless QLX_KEEP_TREE is set).
class QlxTree {
 public:
  QlxTree();
  ~QlxTree();
  QlxTree(const QlxTree&) = delete;
  QlxTree& operator=(const QlxTree&) = delete;

  std::string root, bin, config, data, log, temp, update, pipe;

  // QLX_bin ... QLX_update and QLX_PIPE, plus PATH, HOME and TZ of this process.
  Env env() const;
  // Writes `content` to <dir>/<name> (dir is one of the members above).
  std::string put(const std::string& dir, const std::string& name, const std::string& content,
                  mode_t mode = 0644) const;
  // Installs an executable stand-in script `name` into bin.
  std::string install_script(const std::string& name, const std::string& script) const;
  // Copies (symlinks) a built program into bin.
  std::string install_program(const std::string& name) const;
};

// Holds a FIFO open for reading in a thread and hands its lines (without line feed) over.
class EventCollector {
 public:
  explicit EventCollector(const std::string& fifo);
  ~EventCollector();
  std::vector<std::string> lines() const;
  // Waits until at least n lines have arrived; false at the deadline.
  bool wait_for(size_t n, std::chrono::milliseconds deadline = 10s) const;
  // Waits until a line satisfies pred; returns it.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds deadline = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when killed
  int signal = 0;      // signal that ended it
  bool timed_out = false;
  std::string out, err;
};

struct RunOptions {
  Env env;                                   // the whole environment of the program
  std::string input;                         // standard input (closed after it)
  std::chrono::milliseconds deadline = 30s;  // killed (whole group) after this
  std::string cwd;
};

// Runs argv[0] (a path) with argv; a hang fails at the deadline instead of stopping the suite.
// The program gets exactly opts.env (an empty map is an empty environment), its own process
// group, every signal at its default action and standard input fed from opts.input; at the
// deadline the whole group is killed with SIGKILL (timed_out, exit_code -1, signal 9).
// A program that cannot be executed ends with exit code 127.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program running in the background (e.g. qlxd), killed with its group on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& opts);
  ~Background();
  pid_t pid() const;
  bool running();
  // Waits for its end; the exit result, or nullopt at the deadline.
  std::optional<RunResult> wait(std::chrono::milliseconds deadline);
  void kill(int sig);        // to the program itself
  void kill_group(int sig);  // to its whole process group
  std::string out() const;   // what it printed so far
  std::string err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until `pred` is true, polling; false at the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 10s);

// A TCP client line connection to 127.0.0.1:port (optionally bound to a local address such
// as 127.0.0.2, which makes qlxd treat it as a remote peer).
class LineClient {
 public:
  LineClient(int port, const std::string& local_addr = "");
  ~LineClient();
  bool connected() const;
  bool send(const std::string& data);
  // Reads until a line beginning with "__" (or "Good-bye.") arrives; the whole reply.
  std::string reply(std::chrono::milliseconds deadline = 10s);
  // Reads whatever arrives until the peer closes or the deadline passes.
  std::string read_all(std::chrono::milliseconds deadline = 5s);
  int fd() const;

 private:
  int fd_ = -1;
  std::string pending_;
};

// A free TCP port on 127.0.0.1.
int free_port();

// Private mount namespace: programs run through wrap() or run() see the directory of
// `messages` as /var/log (so messages.0 beside it is /var/log/messages.0) and a datagram
// socket read by this object as /dev/log, on a private /dev that holds the usual devices.
// The host's /dev and /var/log are not touched. The program gets the environment it is
// given, except that PWD and OLDPWD are dropped. Needs root: check available() first.
class PrivateSyslog {
 public:
  PrivateSyslog();
  ~PrivateSyslog();
  static bool available();       // root and unshare -m work
  static std::string why_not();  // reason for a skip
  std::string messages;          // the file seen as /var/log/messages
  // Datagrams received on /dev/log so far.
  std::vector<std::string> received() const;
  bool wait_for(size_t n, std::chrono::milliseconds deadline = 10s) const;
  // argv wrapped so that it runs inside the namespace.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Debian's snmpd on loopback, answering under 1.3.6.1.4.1.99999 from a fixture table
// (lines "OID TYPE VALUE", e.g. ".1.3.6.1.4.1.99999.1.2.0 integer 3" or "... string two words";
// TYPE is a pass type: integer, gauge, counter, timeticks, ipaddress, objectid, string,
// octet) through its pass directive. GETNEXT walks the fixture in numeric OID order;
// lines starting with "#" are ignored. The constructor returns once the agent answers.
class SnmpAgent {
 public:
  explicit SnmpAgent(const std::string& fixture_table);
  ~SnmpAgent();
  static bool available();
  int port() const;
  std::string peer() const;       // "127.0.0.1:<port>" for net-snmp
  std::string community() const;  // "public"
  // An snmp.conf with "timeout 1", "retries 0" and "mibs :" (numeric OIDs only); point
  // SNMPCONFPATH at this directory.
  std::string client_conf_dir() const;
  // Points this process's SNMP client library at client_conf_dir (SNMPCONFPATH and
  // SNMP_PERSISTENT_DIR). The library reads its configuration once, at the first session:
  // call this before.
  void configure_this_process() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
