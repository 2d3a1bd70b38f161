// Small services of the connection table: the record of a thread, and a shell command's
// output copied to a connection.
#include <cerrno>
#include <string>

#include "common/qlx_format.h"
#include "common/subprocess.h"
#include "common/sys.h"
#include "scheduler/hmi.h"

namespace qlxd {

// Finds the connection a thread serves, and runs shell commands whose output goes to a connection
// line by line while they run. The copy blocks its calling thread until the output ends and the
// command is reaped.
Connection* find_connection_by_thread(Connection* table, size_t count, pid_t tid) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].in_use && table[i].tid == tid) return &table[i];
  return nullptr;
}

int copy_command_output(Connection* c, const std::string& command_line) {
  auto pipe = qlx::sys::make_pipe();
  if (!pipe) {
    conn_send(c, qlx::format("popen failed errno=%d\r\n", pipe.error().code));
    return -1;
  }
  qlx::proc::Spec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", command_line};
  spec.in = qlx::proc::Stdio::null();
  spec.out = qlx::proc::Stdio::from(pipe->second.get());
  auto child = qlx::proc::spawn(spec);
  // The parent's copy of the write end has to go before reading starts, or the loop below would
  // never see end of file.
  pipe->second.reset();
  if (!child) {
    conn_send(c, qlx::format("popen failed errno=%d\r\n", child.error().code));
    return -1;
  }
  std::string line;
  char buf[4096];
  for (;;) {
    auto n = qlx::sys::read_some(pipe->first.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      conn_send(c, line + "\r\n");
      line.clear();
    }
  }
  // Output that ends without a line feed still has its last piece here.
  if (!line.empty()) conn_send(c, line + "\r\n");
  return child->wait();
}

}  // namespace qlxd
