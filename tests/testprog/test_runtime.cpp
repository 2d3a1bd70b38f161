// The runtime frame in-process: numbers, env and message files, renumbering, printfx, the
// rotating trace files and the clock check, with the process exit and the clock injected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testprog/runtime.h"
#include "testprog/util.h"
#include "tests/kit/kit.h"

using namespace qlx::testprog;

namespace {

// A runtime writing its records into a file, with a settable clock and a throwing exit.
struct Fixture {
  // Declared first because the record file and the trace files lie in it: it must exist before
  // them and outlive rt.
  kit::QlxTree tree;
  std::string records = tree.temp + "/records";
  int fd;
  int64_t now = 1'700'000'000'000'000;
  // Here a sleep moves the clock forward, so code that waits sees time pass.
  Runtime rt{RuntimeHooks{
      .now_us = [this] { return now; },
      .sleep_us = [this](int64_t us) { now += us; },
      .exit = [](int status) { throw ExitRequest{status}; },
      .close_device = {},
      .write_lba_file = {},
      .cancel = {},
  }};
  Fixture() {
    fd = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    rt.writer().set_fd(fd);
    rt.writer().setup("diskprobe", " ");
    rt.module_name = "diskprobe";
    rt.dev_name = "/dev/sda";
    rt.path_dir = tree.data;
    // Only the base name: the runtime appends the generation, so the current file is hddot_log.0.
    rt.trace_file = tree.log + "/hddot_log";
    rt.debug_file = tree.log + "/hddod_log";
    rt.mode = 1;
  }
  ~Fixture() { close(fd); }
  std::vector<Record> sent() {
    ReadStatus rest;
    auto r = split_records(kit::read_file(records), &rest);
    // The file must end exactly after a record; a record cut short would leave another status
    // here.
    EXPECT_EQ(rest, ReadStatus::End);
    return r;
  }
};

}  // namespace

TEST(RuntimeUtil, Strtolx) {
  struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"0x1F", 31},
      {"0XfF", 255},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551616", 0},  // 20 digits wrap
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0x12345678901234567", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
  };
  // The whole text must be a number. Up to 20 decimal digits are accepted and may wrap, so 2^64
  // gives 0, while 21 digits are refused. Hex stops at 16 digits, and so cannot overflow 64 bits.
  for (const auto& c : cases) EXPECT_EQ(strtolx(c.text), c.value) << c.text;
}

TEST(RuntimeUtil, NamesLevelsAndNumbers) {
  EXPECT_EQ(device_number("/dev/sdc2"), 2u);
  // All digits are joined, even with letters between them: 12 and 3 give 123.
  EXPECT_EQ(device_number("sd12x3"), 123u);
  EXPECT_EQ(get_module_name("/opt/bin/diskprobe"), "diskprobe");
  // What follows the last slash is cut to 16 characters.
  EXPECT_EQ(get_module_name("a_name_longer_than_sixteen"), "a_name_longer_th");
  // The option value is not the level itself: 0 gives level 2, while 2 or no option at all gives
  // level 1.
  EXPECT_EQ(get_test_level({"p", "-LV", "0"}), 2);
  EXPECT_EQ(get_test_level({"p", "-lv", "0x2"}), 1);
  EXPECT_EQ(get_test_level({"p"}), 1);
  EXPECT_EQ(get_test_level({"p", "-lv", "0", "-lv", "1"}), 2);
  // The first "-lv" is the value of "-info", so the search goes on to the second one.
  EXPECT_EQ(get_test_level({"p", "-info", "-lv", "-lv", "0"}), 2);
  EXPECT_EQ(str_n_cpy_cut_dq("\"/var/x\"", 260), "/var/x");
  char small[6];
  // As with snprintf, the result is the full length of 7 although only five characters and the
  // terminator fit.
  EXPECT_EQ(snprintfx(small, sizeof small, "%s-%d", "abc", 123), 7);
  EXPECT_STREQ(small, "abc-1");
  EXPECT_EQ(time_stamp(1'700'000'000'123'456).size(), 25u);
  // The last seven characters are milliseconds and microseconds: 123456 us is printed as 123.456.
  EXPECT_EQ(time_stamp(1'700'000'000'123'456).substr(18), "123.456");
}

// The command line as the runtime reads it, and as testgate and testrunner read it before.
TEST(RuntimeUtil, CommonOptionValues) {
  using Args = std::vector<std::string>;
  struct {
    Args args;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {{"p", "-dev", "/dev/sda"}, "-dev", "/dev/sda"},
      {{"p", "-DEV", "/dev/sda", "-lv", "1"}, "-dev", "/dev/sda"},
      {{"p", "-Lv", "2"}, "-lv", "2"},
      {{"p", "-dev", "/dev/sdb", "-dev", "/dev/sda"}, "-dev", "/dev/sdb"},  // the first counts
      {{"p", "-info", "-dev", "-dev", "/dev/sdc"}, "-dev", "/dev/sdc"},     // a value, no option
      {{"p", "-tp", "sector", "-dev", ""}, "-dev", ""},
      {{"p", "-lv", "1", "-dev"}, "-dev", std::nullopt},
      {{"p", "-lv", "1"}, "-dev", std::nullopt},
      {{"-dev", "/dev/sda"}, "-dev", std::nullopt},  // args[0] is the program
  };
  // Names match in either case, and arguments are taken in pairs. An empty value is still a value,
  // whereas an option at the very end has none and gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(common_option_value(c.args, c.name), c.value) << c.name;
}

TEST(RuntimeUtil, DeviceNames) {
  // The empty name passes too, so a caller that needs a device has to test for that itself.
  for (const char* ok : {"/dev/sda", "/dev/sdaa", "CPU", "mem", "/dev/disk/by-id/x-1.2,3", ""})
    EXPECT_TRUE(valid_device_name(ok)) << ok;
  // Blanks, control characters, brackets and the equals sign are refused wherever they stand in
  // the name.
  for (const char* bad : {"/dev/sdz=0x7777", "/dev/sd[a]", "]", "/dev/sd a", "/dev/sd\ta",
                          "/dev/sda\n", "/dev/sd\x7f"})
    EXPECT_FALSE(valid_device_name(bad)) << bad;
}

TEST(RuntimeUtil, Renumbering) {
  struct {
    const char* in;
    bool patrol;
    const char* out;
  } cases[] = {{"Ixx90", false, "I0390"}, {"Ixx90", true, "I0890"},  {"Exx90", false, "E3390"},
               {"Exx90", true, "E3890"},  {"wxx01", false, "w2301"}, {"Xxx01", true, "X0801"}};
  // The first x depends on the letter: 0 for I, 3 for E, 2 for W. The second is 3, or 8 for
  // patrol. So Exx90 becomes E3390 or E3890, and the case of the letter is kept.
  for (const auto& c : cases) EXPECT_EQ(renumber(c.in, c.patrol), c.out) << c.in;
}

TEST(RuntimeUtil, TableTextIsNeverAFormat) {
  EXPECT_EQ(format_table_text("%s was canceled on %s (100%%)", {"diskprobe", "/dev/sda"}),
            "diskprobe was canceled on /dev/sda (100%)");
  // Only a plain %s takes an argument. The other conversions, and a %s form with a width, vanish
  // here, which leaves "a" and the two blanks between them.
  EXPECT_EQ(format_table_text("%n%s %d %-5s", {"a"}), "a  ");
  // A percent sign that starts no conversion stays in the text.
  EXPECT_EQ(format_table_text("50%, done", {}), "50%, done");
}

TEST(EnvFile, ColumnsAndEdgeCases) {
  std::string text =
      "# comment\n"
      "title    : \"Disk Test Title That Is Longer Than Thirty-One\"\n"
      "LOG_BASE : \"hdd\"\n"
      "PROGRESS :          5,       0x10,        010,          2\n"
      "PHASECNT :          4\n"
      "PHASE    :          2  \"Sector Read\"\n"
      "PHASE    :         16  \"Ignored\"\n"
      "WAIT     :          2,          1,          2,          3,          4\n"
      "WAIT     :         99,          1,          2,          3,          4\n"
      "RDY_LCNT :          7\n"
      "RDY_WAIT :          8\r\n";
  EnvFile e = parse_env_text(text);
  // Cut to 31 characters, which keeps the blank after "Longer".
  EXPECT_EQ(e.title, "Disk Test Title That Is Longer ");
  EXPECT_EQ(e.log_base, "hdd");
  // Numbers follow the C prefixes: 0x10 is 16 and 010 is octal, so 8.
  EXPECT_EQ(e.progress_interval, (std::array<long long, 4>{5, 16, 8, 2}));
  EXPECT_EQ(e.phase_count, 4);
  EXPECT_EQ(e.phase_names[2], "Sector Read");
  // The later WAIT line for 99 must not disturb the entry for phase 2.
  EXPECT_EQ(e.waits[2], (std::array<long long, 4>{1, 2, 3, 4}));
  EXPECT_EQ(e.ready_loop_count, 7);
  // The last line ends in a carriage return as well, which must not spoil the number.
  EXPECT_EQ(e.ready_wait, 8);
}

TEST(MessageFile, LookupByFirstFourthAndFifthCharacter) {
  MessageTable t;
  ASSERT_TRUE(
      t.parse("# not a message line\n"
              "\"E0390\",\"an error text\"\n"
              "\"I0390\",\"%s was canceled.\" trailing\n"
              "\"I0890\",\"patrol text\"\n"
              "\"W0101\",\"" +
              std::string(100, 'x') + "\"\n"));
  ASSERT_NE(t.find("Ixx90"), nullptr);
  // I0390 and I0890 both fit I, 9 and 0; the one that comes first in the file wins. E0390 comes
  // earlier still but has another letter.
  EXPECT_EQ(*t.find("Ixx90"), "%s was canceled.");
  EXPECT_EQ(*t.find("ixX90"), "%s was canceled.");
  EXPECT_EQ(t.find("Ixx91"), nullptr);
  // A number that is not five characters long finds nothing.
  EXPECT_EQ(t.find("Ix90"), nullptr);
  EXPECT_EQ(*t.find_exact("i0890"), "patrol text");
  EXPECT_EQ(t.find_exact("I0990"), nullptr);
  // Texts are cut to 80 characters; the line above has 100.
  EXPECT_EQ(t.find("W0101")->size(), 80u);
  MessageTable empty;
  // A file without a single message line counts as a failure, not as an empty table.
  EXPECT_FALSE(empty.parse("# nothing\nE0390,no quote\n"));
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "\"I0390\",\"x\"\n";
  // Ten thousand well-formed lines in one file are refused as well.
  EXPECT_FALSE(empty.parse(many));
}

TEST(Printfx, TableMessagesAreRenumberedAndRouted) {
  Fixture f;
  f.tree.put(f.tree.data, "msgs", "\"I0890\",\"%s canceled\"\n\"E0390\",\"x\"\n");
  ASSERT_EQ(f.rt.get_msgtbl("msgs"), 0);
  // Mode 2 selects the patrol numbers, so Ixx90 goes out as I0890; the fixture's mode 1 would make
  // it I0390.
  f.rt.mode = 2;
  EXPECT_EQ(f.rt.printfx_msg(kTableMsg | kLog1 | kTrace, "Ixx90", {"diskprobe"}), 0);
  // A number missing from the table gives -1 and leaves no record, which the count of four below
  // confirms.
  EXPECT_EQ(f.rt.printfx_msg(kTableMsg | kLog1, "Ixx77", {}), -1);
  // Free text for the log may have 112 characters; one more and the whole message is refused, not
  // cut.
  EXPECT_EQ(f.rt.printfx(kFreeText | kLog2, "%s", std::string(113, 'y').c_str()), -1);
  EXPECT_EQ(f.rt.printfx(kFreeText | kLog2, "%s", std::string(112, 'y').c_str()), 0);
  EXPECT_EQ(f.rt.printfx(kFreeText | kDebug, "only debug\n"), 0);  // dropped without -debug
  auto recs = f.sent();
  // process records 1 and 2 frame the first trace line, then the log records
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].type, kProcessRecord);
  EXPECT_EQ(recs[1].type, kProcessRecord);
  EXPECT_EQ(recs[2].body.substr(0, 11), "0x01,I0890,");
  // Offset 37 is the 11 characters checked above, the time stamp of 25 and a comma.
  EXPECT_EQ(recs[2].body.substr(37), "diskprobe canceled\n");
  // Free text has no message number, so the field holds five zeros.
  EXPECT_EQ(recs[3].body.substr(0, 11), "0x02,00000,");
  std::string trace = kit::read_file(f.tree.log + "/hddot_log.0");
  EXPECT_NE(trace.find(",/dev/sda,I0890.diskprobe canceled\n"), std::string::npos);
  EXPECT_FALSE(kit::exists(f.tree.log + "/hddod_log.0"));
}

TEST(TraceFiles, RotateIntoGenerations) {
  Fixture f;
  // With so small a limit the 40 lines fill more than three files, so the oldest generation has to
  // be dropped.
  f.rt.log_limit = 300;
  f.rt.generations = 3;
  for (int i = 0; i < 40; ++i) f.rt.printfx(kFreeText | kTrace, "line %02d of the trace\n", i);
  EXPECT_TRUE(kit::exists(f.tree.log + "/hddot_log.0"));
  EXPECT_TRUE(kit::exists(f.tree.log + "/hddot_log.1"));
  EXPECT_TRUE(kit::exists(f.tree.log + "/hddot_log.2"));
  EXPECT_FALSE(kit::exists(f.tree.log + "/hddot_log.3"));
  std::string cur = kit::read_file(f.tree.log + "/hddot_log.0");
  // The size check runs before the write with a length that is slightly too small, hence the 40
  // bytes of slack.
  EXPECT_LE(cur.size(), 300u + 40u);  // the device name is not part of the size check
  EXPECT_NE(cur.find("line 39 of the trace\n"), std::string::npos);
  std::string prev = kit::read_file(f.tree.log + "/hddot_log.1");
  EXPECT_EQ(prev.find("line 39"), std::string::npos);
  // Every rotation is framed by process records 1 and 2.
  auto recs = f.sent();
  ASSERT_GE(recs.size(), 4u);
  ASSERT_EQ(recs.size() % 2, 0u);
  for (size_t i = 0; i < recs.size(); i += 2) {
    EXPECT_EQ(recs[i].body, "0x00000001\n");
    EXPECT_EQ(recs[i + 1].body, "0x00000002\n");
  }
  // A file rotated by another program is followed by path.
  rename((f.tree.log + "/hddot_log.0").c_str(), (f.tree.log + "/moved").c_str());
  // The runtime may still have the moved file open. It has to notice that the path now names
  // another file, or the next line would end up in "moved".
  kit::write_file(f.tree.log + "/hddot_log.0", "");
  f.rt.printfx(kFreeText | kTrace, "after the move\n");
  EXPECT_NE(kit::read_file(f.tree.log + "/hddot_log.0").find("after the move"), std::string::npos);
  EXPECT_EQ(kit::read_file(f.tree.log + "/moved").find("after the move"), std::string::npos);
}

TEST(Clock, CheckTimerAndSetBack) {
  Fixture f;
  int64_t ref = f.now;
  // The result is 0 while the span is still running and 1 once it has passed; exactly 5 s counts
  // as passed.
  EXPECT_EQ(f.rt.check_timer(ref, 5), 0);
  f.now += 5'000'000;
  EXPECT_EQ(f.rt.check_timer(ref, 5), 1);
  // Reference in the future by less than 300 s minus the span: still counts as passed.
  EXPECT_EQ(f.rt.check_timer(f.now + 100'000'000, 5), 1);
  try {
    // The limit is 300 - 5 = 295 s ahead: 100 s above was accepted, while 400 s means the clock
    // was set back, which ends the run.
    f.rt.check_timer(f.now + 400'000'000, 5);
    FAIL() << "no exit";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 254);
  }
  Record st;
  for (const auto& r : f.sent()) {
    if (r.type == kStatusRecord) st = r;
  }
  EXPECT_EQ(st.type, kStatusRecord);
  EXPECT_EQ(st.body.substr(0, 10), "0x06,0x02,");
  EXPECT_NE(st.body.find("System time was returned during running diagnostics.\n"
                         "Its execution time might be incorrect.\n"),
            std::string::npos);
  // No action was set for this abort, so the report has no such section.
  EXPECT_EQ(st.body.find(" ACTION  :"), std::string::npos);
}

TEST(Areas, TrackedAllocations) {
  Fixture f;
  // Function 2 allocates and returns the address as a number, with 0 for failure. It needs the
  // table that function 1 creates with a fixed number of slots.
  EXPECT_EQ(f.rt.tp_area_ctl(2, 10), 0);  // no table yet
  EXPECT_EQ(f.rt.tp_area_ctl(1, 2), 0);
  // A second table is refused while one exists; otherwise the areas in the first would be lost.
  EXPECT_EQ(f.rt.tp_area_ctl(1, 2), -1);
  int64_t a = f.rt.tp_area_ctl(2, 10);
  int64_t b = f.rt.tp_area_ctl(2, 20);
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_EQ(f.rt.tp_area_ctl(2, 30), 0);  // no free slot
  EXPECT_EQ(f.rt.tp_area_ctl(3, static_cast<uint64_t>(a)), 0);
  // The slot was emptied by the first release, so the same address is no longer known and is not
  // freed twice.
  EXPECT_EQ(f.rt.tp_area_ctl(3, static_cast<uint64_t>(a)), -1);
  EXPECT_EQ(f.rt.tp_area_ctl(4, 0), 0);
  // Creating a table works again only because function 4 has dropped the old one, with b still in
  // it.
  EXPECT_EQ(f.rt.tp_area_ctl(1, 2), 0);
}

TEST(OperatorQuery, ArmedNotificationGoesOutBeforeTheStatus) {
  Fixture f;
  f.tree.put(f.tree.data, "msgs", "\"I0301\",\"Insert the disk %s\"\n\"I0302\",\"Done now\"\n");
  ASSERT_EQ(f.rt.get_msgtbl("msgs"), 0);
  EXPECT_EQ(f.rt.set_operator_msg(4, 0, "", {}), 0);
  // Function 5 sets the question and fills in its argument; function 6 sets an answer text.
  EXPECT_EQ(f.rt.set_operator_msg(5, 0, "I0301", {"sda"}), 0);
  EXPECT_EQ(f.rt.set_operator_msg(6, 0, "I0302", {}), 0);
  EXPECT_EQ(f.rt.set_operator_msg(6, 1, "Ixx02", {}), -1);  // the exact number only
  // The notification stored so far goes out as part of this call; nothing here sends it
  // separately.
  f.rt.transmit_status(kEndOk, kFlagNextLbaValid, 0, std::nullopt);
  std::vector<Record> ops, st;
  for (const auto& r : f.sent()) {
    if (r.type == kOperatorRecord) ops.push_back(r);
    if (r.type == kStatusRecord) st.push_back(r);
  }
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(st.size(), 1u);
  // The question is padded with blanks to 40 characters (0x28): 19 of text and 21 blanks. The
  // answer "Done now" is cut to the four characters given by 0x04.
  EXPECT_EQ(ops[0].body,
            "0x28,\"Insert the disk sda" + std::string(21, ' ') + "\",0x81,0x04,\"Done\"\n");
}
