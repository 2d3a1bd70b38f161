// Which process a pid names: /proc's facts, start marks and the check before a signal.
#include "common/proc_identity.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "common/subprocess.h"
#include "tests/kit/kit.h"

namespace qlx::proc {
namespace {

using namespace std::chrono_literals;

// A sleeper of our own, killed with its group at the end of the test.
Child start_sleeper() {
  Spec spec;
  spec.path = "/bin/sleep";
  spec.argv = {"sleep", "30"};
  spec.group = Group::NewGroup;
  auto child = spawn(spec);
  EXPECT_TRUE(child.ok());
  if (!child) return {};
  child->kill_on_drop(true);
  return std::move(*child);
}

// Waits until the clock ticks of /proc have moved past `ticks`.
void wait_past(unsigned long long ticks) {
  ASSERT_TRUE(kit::eventually([&] { return mark_now()->ticks > ticks; }, 5s));
}

TEST(ProcStat, Table) {
  const std::string tail =
      " S 1 4321 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000000 200 "
      "18446744073709551615\n";
  struct Case {
    std::string text;
    bool ok;
    std::string name;
  } cases[] = {
      {"4321 (mrx)" + tail, true, "mrx"},
      {"4321 (a) (b c)" + tail, true, "a) (b c"},  // the name ends at the last ")"
      {"4321 ()" + tail, true, ""},
      {"4321 (mrx) S 1 4321", false, ""},  // cut short
      {"4321 mrx" + tail, false, ""},      // no name
      {"4321 (mrx) SS 1 4321 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 9 1", false, ""},
      {"4321 (mrx) S 1 x 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 9 1", false, ""},
      {"4321 (mrx) S 1 4321 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 -9 1", false, ""},
  };
  for (const Case& c : cases) {
    auto info = parse_proc_stat(c.text);
    ASSERT_EQ(info.has_value(), c.ok) << c.text;
    if (!info) continue;
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->state, 'S');
    EXPECT_EQ(info->ppid, 1);
    EXPECT_EQ(info->pgrp, 4321);
    EXPECT_EQ(info->session, 4321);
    EXPECT_EQ(info->start_ticks, 987654u);
    EXPECT_TRUE(info->cmdline.empty());
  }
  auto zombie = parse_proc_stat("7 (x) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0 0");
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(zombie->alive());
}

TEST(ProcStat, OwnProcess) {
  auto info = process_info(::getpid());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->alive());
  EXPECT_EQ(info->ppid, ::getppid());
  EXPECT_EQ(info->pgrp, ::getpgrp());
  EXPECT_EQ(info->session, ::getsid(0));
  EXPECT_EQ(info->name + "\n", kit::read_file("/proc/self/comm"));
  ASSERT_FALSE(info->cmdline.empty());
  EXPECT_NE(info->cmdline[0].find("test_proc_identity"), std::string::npos) << info->cmdline[0];
  auto mark = start_mark(::getpid());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->ticks, info->start_ticks);
  EXPECT_EQ(mark->boot_id, boot_id());
  EXPECT_FALSE(process_info(0));
  EXPECT_FALSE(process_info(-1));
}

TEST(StartMark, TextAndParse) {
  const StartMark m{"0a1b-2c", 123456};
  EXPECT_EQ(m.text(), "0a1b-2c 123456");
  EXPECT_EQ(StartMark::parse(m.text()), m);
  EXPECT_EQ(StartMark::parse(m.text() + "\n"), m);
  for (const char* bad : {"", "abc", "abc ", " 12", "abc 12x", "abc -1", "abc 1 2", "abc 12\n\n"})
    EXPECT_FALSE(StartMark::parse(bad)) << bad;
  auto now = mark_now();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->boot_id.size(), 36u);
  EXPECT_GE(now->ticks, start_mark(::getpid())->ticks);
}

TEST(IsRecorded, StartBootAndMatch) {
  const pid_t me = ::getpid();
  const StartMark own = *start_mark(me);
  EXPECT_TRUE(is_recorded(me, own, Started::At));
  EXPECT_TRUE(is_recorded(me, own, Started::NotBefore));
  StartMark later = own;
  later.ticks += 1;
  EXPECT_FALSE(is_recorded(me, later, Started::At));
  EXPECT_FALSE(is_recorded(me, later, Started::NotBefore));
  StartMark earlier = own;
  earlier.ticks -= 1;
  EXPECT_FALSE(is_recorded(me, earlier, Started::At));
  EXPECT_TRUE(is_recorded(me, earlier, Started::NotBefore));
  StartMark other_boot = own;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(is_recorded(me, other_boot, Started::At));
  EXPECT_FALSE(is_recorded(me, StartMark{}, Started::NotBefore));
  EXPECT_FALSE(is_recorded(0, own, Started::NotBefore));
  EXPECT_FALSE(is_recorded(-1, own, Started::NotBefore));
  EXPECT_TRUE(is_recorded(me, own, Started::At, [&](const ProcessInfo& p) {
    return !p.cmdline.empty() && p.cmdline[0].find("test_proc_identity") != std::string::npos;
  }));
  EXPECT_FALSE(is_recorded(me, own, Started::At, [](const ProcessInfo&) { return false; }));
}

// A process that took a recorded pid is not the recorded one: its start differs.
TEST(IsRecorded, AnotherProcessIsNotTheRecordedOne) {
  const auto before = mark_now();
  ASSERT_TRUE(before);
  Child first = start_sleeper();
  ASSERT_TRUE(first.valid());
  const StartMark first_start = *start_mark(first.pid());
  EXPECT_TRUE(is_recorded(first.pid(), *before, Started::NotBefore));
  EXPECT_TRUE(is_recorded(first.pid(), first_start, Started::At));

  wait_past(first_start.ticks);
  Child second = start_sleeper();
  ASSERT_TRUE(second.valid());
  // The first one's record applied to the second one's pid, as after a reuse.
  EXPECT_FALSE(is_recorded(second.pid(), first_start, Started::At));
  EXPECT_FALSE(open_recorded(second.pid(), first_start, Started::At));
  // A mark taken after a process started does not take it in.
  wait_past(start_mark(second.pid())->ticks);
  EXPECT_FALSE(is_recorded(second.pid(), *mark_now(), Started::NotBefore));

  // A process that is gone is not the recorded one any more.
  first.signal(SIGKILL);
  first.wait();
  EXPECT_FALSE(is_recorded(first.pid(), first_start, Started::At));
  EXPECT_FALSE(open_recorded(first.pid(), first_start, Started::At));
}

TEST(IsRecorded, ZombieIsNotRecorded) {
  Spec spec;
  spec.path = "/bin/true";
  auto child = spawn(spec);
  ASSERT_TRUE(child);
  const auto mark = start_mark(child->pid());
  ASSERT_TRUE(mark);  // a zombie still shows its start
  // Ended but not reaped: its pidfd becomes readable.
  pollfd p{child->exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(process_info(child->pid())->state, 'Z');
  EXPECT_FALSE(is_recorded(child->pid(), *mark, Started::At));
  EXPECT_FALSE(open_recorded(child->pid(), *mark, Started::At));
  child->wait();
}

TEST(OpenRecorded, SignalReachesTheRecordedProcess) {
  Child c = start_sleeper();
  ASSERT_TRUE(c.valid());
  const StartMark mark = *start_mark(c.pid());
  auto handle = open_recorded(c.pid(), mark, Started::At,
                              [](const ProcessInfo& p) { return p.name == "sleep"; });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(send_signal(handle->get(), SIGTERM).ok());
  const int status = c.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Reaped: the handle names nothing any more.
  auto st = send_signal(handle->get(), SIGTERM);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ESRCH);
  EXPECT_FALSE(open_pidfd(-5).ok());
}

}  // namespace
}  // namespace qlx::proc
