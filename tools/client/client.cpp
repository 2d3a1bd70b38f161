// Command client of qlxctl and qlxlink.
#include "tools/client/client.h"

#include "common/hmi_tokens.h"
#include "common/sys.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace qlx::client {
namespace {

constexpr const char* kCtlUsage =
    "Usage: qlxctl [-p port][-u path][-i address][-d] command ...\n"
    "  -p port   : specifies port number. (default:getservbyname(\"qlxport\"))\n"
    "  -u path   : specifies unix domain socket.\n"
    "  -i address: specifies host address. (default:localhost)\n"
    "  -d        : output to stdout.(default)\n"
    "  -q        : do not output to stdout.\n"
    "  -t timeout: timeout seconds of connect()\n"
    "  -H        : send hello previously.\n";

constexpr const char* kLinkUsage =
    "Usage: qlxlink [-p port][-u path][-i address][-d] devconf|analysis|statistics|error|qlx_command\n"
    "  -p port   : specifies port number. (default:derived from qlxport)\n"
    "  -u path   : specifies unix domain socket.\n"
    "  -i address: specifies host address. (default:localhost)\n"
    "  -d        : output to stdout.(default)\n"
    "  -q        : do not output to stdout.\n";

struct Options {
  std::string host = "localhost";
  std::optional<int> port;
  std::optional<std::string> unix_path;
  bool print = true;
  bool hello = false;
  int connect_limit = kDefaultConnectLimit;  // seconds; 0 or less: none
  std::vector<std::string> operands;
};

[[noreturn]] void usage(Kind kind) {
  std::fputs(kind == Kind::ctl ? kCtlUsage : kLinkUsage, stderr);
  std::exit(kExitFail);
}

// A whole decimal number, or nothing.
std::optional<long> parse_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  auto v = sys::parse_leading_int(s, LONG_MIN, LONG_MAX);
  if (!v || v->overflow || v->end != s.size()) return std::nullopt;
  return static_cast<long>(v->value);
}

Options parse_options(int argc, char** argv, Kind kind) {
  Options o;
  const char* spec = kind == Kind::ctl ? "p:i:dql:u:t:Hh" : "p:i:dql:u:h";
  int c;
  while ((c = ::getopt(argc, argv, spec)) != -1) {
    switch (c) {
      case 'p': {
        auto v = parse_number(optarg);
        if (!v || *v < 1 || *v > 65535) usage(kind);
        o.port = static_cast<int>(*v);
        break;
      }
      case 'i':
        o.host = optarg;
        break;
      case 'd':
        o.print = true;
        break;
      case 'q':
        o.print = false;
        break;
      case 'u':
        o.unix_path = optarg;  // checked against the socket address size at connect
        break;
      case 't': {
        auto v = parse_number(optarg);
        if (!v) usage(kind);
        o.connect_limit = *v > INT_MAX ? INT_MAX : *v < 0 ? 0 : static_cast<int>(*v);
        break;
      }
      case 'H':
        o.hello = true;
        break;
      default:  // -l, -h and anything unknown
        usage(kind);
    }
  }
  for (int i = optind; i < argc; ++i) o.operands.emplace_back(argv[i]);
  if (o.operands.empty()) usage(kind);
  return o;
}

[[noreturn]] void fail_perror(const char* text, int code) {
  errno = code;
  std::perror(text);
  std::exit(kExitFail);
}

sys::UniqueFd connect_unix(const std::string& path) {
  auto fd = hmi::connect_unix(path);
  if (!fd)
    fail_perror(fd.error().step == hmi::kStepSocket ? "Error:socket(UNIX)" : "Error:connect(UNIX)",
                fd.error().code);
  return std::move(*fd);
}

sys::UniqueFd connect_tcp(const Options& o, Kind kind) {
  const int port = o.port ? *o.port : hmi::service_port();
  auto fd = hmi::connect_tcp(o.host, port, kind == Kind::ctl ? o.connect_limit : 0);
  if (fd) return std::move(*fd);
  const sys::Error& e = fd.error();
  if (e.step == hmi::kStepResolve) {
    std::fprintf(stderr, "Error:hostname %s is not found\n", o.host.c_str());
    std::exit(kExitFail);
  }
  if (e.step == hmi::kStepTimeout) {
    std::fputs("Error:timeout while connecting to remote host\n", stderr);
    std::exit(kExitFail);
  }
  fail_perror(e.step == hmi::kStepSocket ? "Error:socket" : "Error:connect", e.code);
}

// Sends all of `data`; a vanished peer is an error, not a SIGPIPE.
void send_all(int fd, const std::string& data) {
  if (auto st = hmi::send_all(fd, data); !st) fail_perror("Error:write", st.error().code);
}

// Writes out what standard output holds. The reply lines are what the caller asked for: when
// they cannot be written, the run fails.
void flush_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("Error:write(stdout)");
    std::exit(kExitFail);
  }
}

// Reads lines up to the terminating one; prints the others when asked.
// Returns the terminating line; ends the program on end of stream or read error.
std::string read_reply(LineReader& reader, bool print) {
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Result::line:
      case LineReader::Result::piece:  // not asked for: long lines are cut
        break;
      case LineReader::Result::end:
      case LineReader::Result::timeout:  // not asked for: no limit
        std::exit(kExitFail);
      case LineReader::Result::error:
        errno = reader.error_code();
        std::perror("Error:read");
        std::exit(kExitReadError);
    }
    if (is_terminating(line)) return line;
    if (print) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      // what has arrived is shown before waiting for more
      if (!reader.buffered()) flush_output();
    }
  }
}

}  // namespace

std::string join_request(const std::vector<std::string>& operands) {
  std::string req;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) req += '\t';
    req += operands[i];
    if (req.size() >= kMaxRequest) break;
  }
  if (req.size() > kMaxRequest) req.resize(kMaxRequest);
  return req;
}

bool is_terminating(std::string_view line) { return hmi::is_terminating(line); }

int exit_code_for(std::string_view line) {
  constexpr std::string_view over = hmi::kOverWord;
  if (line.substr(0, over.size()) != over) return kExitFail;
  const std::string rest(line.substr(over.size()));
  int a = 0, b = 0;
  if (std::sscanf(rest.c_str(), "%d %d", &a, &b) != 2) return kExitFail;
  if (a == 0 && b != 0) return kExitFail;
  return a;
}

int run(int argc, char** argv, Kind kind) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = parse_options(argc, argv, kind);
  const std::string request = join_request(o.operands);

  sys::UniqueFd fd = o.unix_path ? connect_unix(*o.unix_path) : connect_tcp(o, kind);
  LineReader reader(fd.get());

  if (kind == Kind::ctl && o.hello) {
    send_all(fd.get(), "hello\r\n");
    read_reply(reader, false);
  }

  send_all(fd.get(), request + "\r\n");
  const std::string last = read_reply(reader, o.print);
  fd.reset();  // the reply is complete: how the close ends does not change it
  flush_output();
  return exit_code_for(last);
}

}  // namespace qlx::client
