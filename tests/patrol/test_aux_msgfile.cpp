// The classified message files (ring, header, lock, overwriting), the parts requests made
// from them with a stand-in parts, the message dictionary, the system settings of the
// analysis, rfopen and the lock time-out handler.
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "patrol/aux_basic.h"
#include "patrol/aux_dic.h"
#include "patrol/aux_msgfile.h"
#include "patrol/aux_parts.h"
#include "patrol_fixture.h"
#include "runner/runner.h"
#include "tests/kit/kit.h"

namespace {

using namespace qlx::patrol;
using patrol_test::Rig;

// Makes a record of kind D with a fixed device and time, so that expected texts can be written out
// in full. The default address 0 serves the tests that need no dictionary entry.
MsgRecord data_rec(const std::string& text, uint32_t address = 0, int32_t time = 1700000000) {
  MsgRecord r;
  r.kind = 'D';
  r.time = time;
  r.address = address;
  r.device = "sda";
  r.text = text;
  return r;
}

// Makes a record of kind L, a raw log line. In the parts test such a record ends up in the request
// of the data record written before it.
MsgRecord log_rec(const std::string& text) {
  MsgRecord r;
  r.kind = 'L';
  r.text = text;
  return r;
}

TEST(AuxMsgFile, RingHeaderAndOverwrite) {
  kit::QlxTree tree;
  std::vector<std::string> reports;
  MsgFile f([&](const std::string& t) { reports.push_back(t); });
  std::string path = msg_file_path(tree.data, MsgFileKind::Analysis);
  EXPECT_EQ(path, tree.data + "/DISK_messages_classified_analysis");
  ASSERT_EQ(f.msg_file_create(path, 3), 0);
  // The file gets its full size at once: 176 bytes of area, then one header record and three data
  // records of 144 bytes each, 176 + 576 = 752.
  EXPECT_EQ(kit::read_file(path).size(), 176u + 144u * 4);
  EXPECT_EQ(f.msg_file_create(path, 5), -1);  // an existing file is never replaced
  EXPECT_EQ(reports.back(), "Message File[create()]errno=" + std::to_string(EEXIST) + "\n");
  // The EEXIST report is dropped here, so the later checks for an empty list speak about opening
  // and writing only.
  reports.clear();
  EXPECT_EQ(kit::read_file(path).size(), 176u + 144u * 4);
  ASSERT_EQ(f.msg_file_open(path), 0);
  EXPECT_EQ(f.header.records, 3u);
  // Record numbers start at 1, so next and oldest both begin there in an empty ring.
  EXPECT_EQ(f.header.next, 1u);
  EXPECT_EQ(f.header.oldest, 1u);
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(f.msg_file_write(data_rec(t)), 0);
  EXPECT_EQ(f.header.next, 1u);  // round the ring
  EXPECT_EQ(f.header.wrapped, 1u);
  EXPECT_EQ(f.header.oldest, 1u);
  EXPECT_TRUE(reports.empty());
  // Marks record 1 as handed on. Without this the next write, which lands on slot 1, would be
  // reported as a loss.
  ASSERT_EQ(f.mark_analyzed(1), 0);
  ASSERT_EQ(f.msg_file_write(data_rec("four")), 0);  // over "one", already handed
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(f.header.oldest, 2u);
  // Slot 2 was beyond the analyzed mark, so its loss is reported once. The mark then moves to 2
  // along with the overwritten record, and oldest goes on to 3.
  ASSERT_EQ(f.msg_file_write(data_rec("five")), 0);  // over "two", not handed yet
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Data was written in over the analyzed record.\n");
  EXPECT_EQ(f.header.analyzed, 2u);
  EXPECT_EQ(f.header.oldest, 3u);
  ASSERT_EQ(f.msg_file_close(), 0);

  // Everything is in the file: open it again and read it back.
  MsgFile g;
  // A second object with no report function starts from nothing but the file, so matching values
  // show that the header was written out as well as the records.
  ASSERT_EQ(g.msg_file_open(path), 0);
  EXPECT_EQ(g.header.next, 3u);
  EXPECT_EQ(g.header.analyzed, 2u);
  EXPECT_EQ(g.header.oldest, 3u);
  MsgRecord r;
  // After five writes into three slots the ring holds four, five, three in slots 1, 2 and 3.
  ASSERT_EQ(g.msg_file_read_rec(1, r), 0);
  EXPECT_EQ(r.text, "four");
  EXPECT_EQ(r.device, "sda");
  EXPECT_EQ(r.time, 1700000000);
  ASSERT_EQ(g.msg_file_read_rec(3, r), 0);
  EXPECT_EQ(r.text, "three");
  // Valid numbers run from 1 to the record count, so both 0 and 4 are refused here.
  EXPECT_EQ(g.msg_file_read_rec(4, r), -1);
  EXPECT_EQ(g.msg_file_read_rec(0, r), -1);
  // Texts longer than their fields are cut.
  ASSERT_EQ(g.msg_file_write(data_rec(std::string(300, 't'))), 0);
  // The long record went to slot 3, where next stood after reopening, and replaced three. Of its
  // 300 characters 99 come back.
  ASSERT_EQ(g.msg_file_read_rec(3, r), 0);
  EXPECT_EQ(r.text.size(), 99u);
}

TEST(AuxMsgFile, BrokenFilesAreRefusedWithTheirTexts) {
  kit::QlxTree tree;
  std::vector<std::string> reports;
  MsgFile f([&](const std::string& t) { reports.push_back(t); });
  std::string path = tree.data + "/DISK_messages_classified_prognosis";
  EXPECT_EQ(f.msg_file_open(path), -1);
  // Only the area: the header record cannot be read.
  std::string area(176, '\0');
  area[3] = 0x01;
  area[4] = static_cast<char>(144);
  area[8] = 3;
  kit::write_file(path, area);
  EXPECT_EQ(f.msg_file_open(path), -1);
  ASSERT_FALSE(reports.empty());
  // A read that ends too early sets no errno of its own, so the report carries EIO for it.
  EXPECT_EQ(reports.back(), "Header Record[read()]errno=" + std::to_string(EIO) + "\n");
  // 1000 bytes are more than the area and the header record need, 176 + 144 = 320, so this refusal
  // comes from the content and not from the length.
  kit::write_file(path, std::string(1000, 'x'));
  EXPECT_EQ(f.msg_file_open(path), -1);
  EXPECT_NE(reports.back().find("version"), std::string::npos);
  // A refused open must leave the object closed, as though it had not been tried.
  EXPECT_FALSE(f.is_open());
}

TEST(AuxMsgFile, LockKeepsASecondOpenerOut) {
  kit::QlxTree tree;
  std::string path = msg_file_path(tree.data, MsgFileKind::Analysis);
  MsgFile holder;
  ASSERT_EQ(holder.msg_file_create(path, 2), 0);
  ASSERT_EQ(holder.msg_file_open(path), 0);
  // lockf locks belong to a process: the second opener is a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MsgFile other;
    int r = other.msg_file_open(path, 0);
    // The child reports through its exit status, since a failed expectation in it would not reach
    // the parent. _exit also skips the cleanup of state copied from the parent, such as the test
    // framework's and holder's.
    _exit(r == -1 ? 0 : 1);
  }
  int status = 0;
  // The parent waits before it closes holder, so the lock is held during the whole attempt of the
  // child.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  holder.msg_file_close();
}

TEST(AuxMsgFile, TimeoutHandlerSetsTheFlagAndStopsTheTimer) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = parts_timeout_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  // The flag is cleared before the timer starts; an old value would end the wait below at once.
  g_parts_timeout = 0;
  itimerval every{{0, 20000}, {0, 20000}};  // would fire again and again
  // The first shot comes after 20 ms and repeats every 20 ms. The repeat is what gives the test
  // its meaning, because a single shot would read as zero afterwards even if the handler left the
  // timer alone.
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  EXPECT_TRUE(kit::eventually([] { return g_parts_timeout != 0; }));
  itimerval now{};
  getitimer(ITIMER_REAL, &now);
  EXPECT_EQ(now.it_value.tv_sec, 0);
  EXPECT_EQ(now.it_value.tv_usec, 0);
  EXPECT_EQ(now.it_interval.tv_usec, 0);
  // The former SIGALRM action is put back, since it is shared by the whole process.
  sigaction(SIGALRM, &old, nullptr);
}

// ------------------------------------------------------------------------- dictionary

std::string dictionary(const std::vector<DicEntry>& entries, int count = -1) {
  // Lays out a header of 64 bytes and 64 bytes for each entry, so three entries give 256 bytes.
  // Bytes that are not set below stay zero.
  std::string b(64 + 64 * entries.size(), '\0');
  // Writes a number with its lowest byte first: 0x3890 becomes 90 38 00 00.
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
  };
  // A negative count stands for the true number of entries. Passing another one makes a header
  // that contradicts the file.
  put(44, static_cast<uint32_t>(count < 0 ? static_cast<int>(entries.size()) : count));
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entry 1, for example, starts at 64 + 64 = 128 and has its address at 136.
    size_t o = 64 + 64 * i;
    put(o + 8, entries[i].address);
    put(o + 16, static_cast<uint32_t>(entries[i].type));
    put(o + 20, static_cast<uint32_t>(entries[i].level));
    put(o + 36, entries[i].code);
  }
  return b;
}

TEST(AuxDic, ReadFindAndChoose) {
  kit::QlxTree tree;
  std::string path = message_dic_path(tree.update);
  MessageDic dic;
  // The file does not exist yet, so the read must fail and leave a text in error.
  EXPECT_EQ(dic.message_dic_read(path), -1);
  EXPECT_FALSE(dic.error.empty());
  kit::write_file(path, dictionary({{0x100, 0, 1, 0x3890}, {0x200, 1, 2, 0x12}, {0x300, 7, 1, 1}}));
  ASSERT_EQ(dic.message_dic_read(path), 0);
  EXPECT_EQ(dic.size(), 3u);
  ASSERT_TRUE(dic.message_dic_find(0x200));
  EXPECT_EQ(dic.message_dic_find(0x200)->code, 0x12u);
  EXPECT_FALSE(dic.message_dic_find(0x999));
  struct Case {
    uint32_t address;
    const char* level;
    const char* type;
  } cases[] = {{0x100, "1st", "ERROR"}, {0x200, "2nd", "WARNING"}, {0x300, nullptr, nullptr}};
  // The third entry has a level that is known from the first one, but its type 7 has no word, and
  // so the whole choice is empty rather than half filled.
  for (const auto& c : cases) {
    auto choice = MessageDic::message_dic_choice(*dic.message_dic_find(c.address));
    ASSERT_EQ(choice.has_value(), c.level != nullptr) << c.address;
    if (choice) {
      EXPECT_EQ(choice->level, c.level);
      EXPECT_EQ(choice->type, c.type);
    }
  }
  dic.message_dic_close();
  EXPECT_EQ(dic.size(), 0u);
  // A count that the file cannot hold, and a short header.
  kit::write_file(path, dictionary({{1, 0, 1, 1}}, 5));
  // The header claims five entries, which would need 64 + 5 * 64 = 384 bytes, but the file has
  // 128.
  EXPECT_EQ(dic.message_dic_read(path), -1);
  kit::write_file(path, std::string(10, '\0'));
  EXPECT_EQ(dic.message_dic_read(path), -1);
}

TEST(AuxDic, OsInfoAndRetryingOpen) {
  kit::QlxTree tree;
  // A commented-out msgid=0 must not count, while leading blanks and a remark behind the setting
  // must do no harm.
  struct Case {
    const char* conf;
    bool off;
  } cases[] = {{"msgid=1;\n", false},
               {"# msgid=0;\nmsgid=1;\n", false},
               {"msgid=0;\n", true},
               {"x=1;\n  msgid=0; # off\n", true}};
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  for (const auto& c : cases) {
    OsSources src{tree.put(tree.temp, "log.conf", c.conf)};
    auto info = os_version_info(nullptr, src);
    EXPECT_EQ(info.msgid_off, c.off) << c.conf;
    EXPECT_EQ(info.release, u.release);
  }
  // Without a configuration file the message id counts as switched on, the same as for msgid=1.
  EXPECT_FALSE(os_version_info(nullptr, {tree.temp + "/none"}).msgid_off);
  AnaTrace t;
  ASSERT_EQ(t.inttrace(tree.log), 0);
  os_version_info(&t, {tree.temp + "/none"});
  // The trace is ended before its file is read, so the line looked for has been written out.
  t.endtrace();
  EXPECT_NE(kit::read_file(tree.log + "/ana_io.trc").find(std::string("OS Version = ") + u.release),
            std::string::npos);

  auto f = rfopen(tree.put(tree.temp, "x", "abc"), "r");
  ASSERT_TRUE(f);
  // The array starts as zeros and has one byte more than is read, so the three letters are a
  // terminated string.
  char buf[4] = {};
  EXPECT_EQ(std::fread(buf, 1, 3, f.get()), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(rfopen(tree.temp + "/none", "r"));
}

// ------------------------------------------------------------------------- parts requests

TEST(AuxParts, SummaryAndRequestText) {
  // The summary is the text behind the last colon, or the whole text if there is none. A kelb name
  // with its number is kept in front, while kelbx has no number and is treated like other text.
  struct Case {
    const char* text;
    const char* summary;
  } cases[] = {
      {"WARNING: /pci@1/sd@0 (sd0): Error for Command", "Error for Command"},
      {"no colon at all", "no colon at all"},
      {"WARNING: /pci@1,0/scsi@1 (kelb0): SCSI bus reset", "kelb0: SCSI bus reset"},
      {"kelbx: not the driver: text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_summary(c.text), c.summary) << c.text;
  EXPECT_EQ(set_summary(std::string(300, 's')).size(), 255u);

  // Fixes the local time for the expected text. In this notation JST-9 means nine hours ahead of
  // UTC, so 1700000000, which is 22:13:20 UTC on 14 November 2023, prints as 07:13:20 on the 15th.
  kit::ScopedEnv tz("TZ", "JST-9");
  MessageDic empty;
  PartsData d =
      set_parts_data(data_rec("sd0: Error for Command", 0x100, 1700000000),
                     {log_rec("line a"), log_rec("line b")}, empty, MsgFileKind::Prognosis);
  // The code is set by hand because the empty dictionary cannot supply one for address 0x100. It
  // appears in hexadecimal behind the letter I.
  d.code = 0x3890;
  // DETAIL takes the text of the data record and then each log line on a line of its own, in the
  // order given.
  EXPECT_EQ(set_mem_partsdata(d),
            "TIME=2023-11-15T07:13:20+09:00\nLEVEL=1st\nTYPE=ERROR\nMODE=NONE\n"
            "REFLOG=messages\nFRU_NUM=1\nFRU1=SCSI;sda\nFLAG=prognosis\n"
            "SUMMARY=Error for Command\nOPERATION=I3890\n"
            "DETAIL=sd0: Error for Command\nline a\nline b\n");
}

TEST(AuxParts, WaitingRecordsBecomeRequestsForParts) {
  Rig r;
  std::vector<std::string> runner_trace, runner_events;
  // The stand-in parts keeps every request it is given and ends with the code in its file.
  std::string seen = r.tree.temp + "/seen";
  std::string code_file = r.tree.temp + "/parts_code";
  r.tree.install_script("parts", "#!/bin/sh\n[ \"$1\" = set ] || exit 9\ncat \"$2\" >> " + seen +
                                     "\necho === >> " + seen + "\ncode=0\n[ -f " + code_file +
                                     " ] && code=$(cat " + code_file + ")\nexit $code\n");
  ::setenv("QLX_bin", r.tree.bin.c_str(), 1);
  qlx::RunnerPolicy policy;
  policy.trace_line = [&](const std::string& l) { runner_trace.push_back(l); };
  policy.send_event = [&](const std::string& l) {
    runner_events.push_back(l);
    return 0;
  };
  qlx::ProcessRunner runner(policy);
  PartsProc pp(*r.p, runner);
  ASSERT_EQ(pp.init_parts_proc(r.tree.temp, r.tree.update), 0);
  // The dictionary is written after init_parts_proc, so it has to be read when the records are
  // handled and not during the set-up.
  kit::write_file(pp.dic_path, dictionary({{0x55, 1, 2, 0xAB}}));

  std::string path = msg_file_path(r.tree.data, MsgFileKind::Analysis);
  {
    // The inner block ends the writer's life before parts_proc opens the same file.
    MsgFile f;
    ASSERT_EQ(f.msg_file_create(path, 8), 0);
    ASSERT_EQ(f.msg_file_open(path), 0);
    ASSERT_EQ(f.msg_file_write(data_rec("host: first error", 0x55)), 0);
    // This log line stands between two data records and belongs to the one before it, so three
    // records make two requests.
    ASSERT_EQ(f.msg_file_write(log_rec("raw line 1")), 0);
    ASSERT_EQ(f.msg_file_write(data_rec("host: second error")), 0);
  }
  // The second file exists but holds no records, so it adds nothing to the count of 2 below.
  MsgFile(nullptr).msg_file_create(msg_file_path(r.tree.data, MsgFileKind::Prognosis), 4);
  EXPECT_EQ(pp.parts_proc(r.tree.data), 2);
  std::string requests = kit::read_file(seen);
  EXPECT_NE(requests.find("LEVEL=2nd\nTYPE=WARNING\n"), std::string::npos) << requests;
  // The address 0x55 leads to code 0xAB, printed with four digits as 00AB. The === right behind
  // the raw line shows that the request ends there and does not run on into the second error.
  EXPECT_NE(requests.find("OPERATION=I00AB\nDETAIL=host: first error\nraw line 1\n==="),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("FLAG=analysis\nSUMMARY=second error\n"), std::string::npos);
  EXPECT_FALSE(kit::exists(pp.request_path));  // removed after the run
  // The backup still holds the last request after the request file itself is gone.
  EXPECT_NE(kit::read_file(pp.backup_path).find("second error"), std::string::npos);

  // Handed records are not handed again.
  EXPECT_EQ(pp.parts_proc(r.tree.data), 0);
  {
    MsgFile f;
    // A new object finds the earlier position in the file header, so only the third error is
    // waiting.
    ASSERT_EQ(f.msg_file_open(path), 0);
    ASSERT_EQ(f.msg_file_write(data_rec("host: third error")), 0);
  }
  // parts fails: the record waits for the next run.
  kit::write_file(code_file, "1\n");
  // The result counts requests that parts accepted, so a failure gives 0. The analyzed mark must
  // stay where it is, or the next call would not find the record again.
  EXPECT_EQ(pp.errorio_parts_proc(r.tree.data), 0);
  kit::write_file(code_file, "0\n");
  EXPECT_EQ(pp.errorio_parts_proc(r.tree.data), 1);
  // A directory without the file gives -1, which keeps it apart from 0 for nothing handed on.
  EXPECT_EQ(pp.prognoio_parts_proc(r.tree.data + "/none"), -1);
  ::unsetenv("QLX_bin");
}

}  // namespace
