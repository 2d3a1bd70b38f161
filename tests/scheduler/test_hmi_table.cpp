// The connection table's small services: the record of a thread, and a shell command's
// output copied to a connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "scheduler/hmi.h"

namespace {

TEST(HmiTable, RecordOfAThread) {
  std::array<qlxd::Connection, 4> table;
  table[1].in_use = true;
  table[1].tid = 101;
  table[2].tid = 202;  // not in use
  table[3].in_use = true;
  table[3].tid = 303;
  EXPECT_EQ(qlxd::find_connection_by_thread(table.data(), table.size(), 303), &table[3]);
  EXPECT_EQ(qlxd::find_connection_by_thread(table.data(), table.size(), 101), &table[1]);
  EXPECT_EQ(qlxd::find_connection_by_thread(table.data(), table.size(), 202), nullptr);
  EXPECT_EQ(qlxd::find_connection_by_thread(table.data(), table.size(), 999), nullptr);
  // The daemon's own table holds no connection of this thread.
  EXPECT_EQ(qlxd::connection_of_thread(::gettid()), nullptr);
}

TEST(HmiTable, ShellOutputLineByLine) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  qlxd::Connection c;
  c.in_use = true;
  c.fd = sv[0];
  int st = qlxd::copy_command_output(&c, "printf 'one\\ntwo\\nlast'; exit 3");
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  ::close(sv[0]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(sv[1]);
  EXPECT_EQ(got, "one\r\ntwo\r\nlast\r\n");
}

}  // namespace
