// parts set, list, show, clear, unclear, clearall and status run as programs in a QLX tree,
// with their events read from the tree's FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/parts/parts_fixture.h"

using namespace partstest;

namespace {

// The base time of the tests. It must stay the same second as the 1709287200 in at(), because
// tests compare at(0) and kT0 with the same stored dates.
const std::string kT0 = "2024-03-01T10:00:00+00:00";  // 1709287200 in UTC

// Formats the base second plus offset as a UTC date, so at(0) equals kT0, at(3600) is
// "2024-03-01T11:00:00+00:00" and at(-500) is "2024-03-01T09:51:40+00:00". The fixed "+00:00"
// suffix holds only because gmtime_r is used, not local time.
std::string at(long offset) {
  time_t t = 1709287200 + offset;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return b;
}

TEST(PartsSet, NewErrorIsListedShownAndAnnounced) {
  PartsTree t;
  // The row turns CPU#0 into /SYSTEM/CPU#0. No row fits FAN#1, so its path stays empty: the event
  // names only the CPU path, the list column ends in a bare "!" and show prints a blank FRU line.
  t.put(t.data, "fru2phy.dat", "# table\nCPU#%s /SYSTEM/CPU#%s 1\n");
  kit::EventCollector ev(t.pipe);
  std::string text =
      "TIME=" + kT0 +
      "\nLEVEL=1ST\nTYPE=Error\nMODE=SB\nREFLOG=messages\nFRU_NUM=2\n"
      "FRU1=CPU#0\nFRU2=FAN#1\nFLAG=analysis\nSUMMARY=cpu <fault>\nDETAIL=first\nsecond\n"
      "OPERATION=E3890\nthird\n";
  std::string req = t.request("partsdataevt", text);
  auto r = t.parts({"set", req});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(kit::exists(req));  // the request file is the producer's

  auto events = events_until_mark(t, ev);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "E0601:hard error notification.(FRU=<</SYSTEM/CPU#0<>>>)");

  auto l = t.list();
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(l[0].size(), 12u);
  EXPECT_EQ(l[0][0], "1");
  EXPECT_EQ(l[0][1], "1");
  // The eid is made during set, so the test can check only its length and prefix. It is then taken
  // from the list to find the detail file and to call show.
  const std::string eid = l[0][2];
  EXPECT_EQ(eid.size(), 22u);
  EXPECT_EQ(eid.rfind("eid", 0), 0u);
  EXPECT_EQ(l[0][3], "1");
  EXPECT_EQ(l[0][4], kT0);
  EXPECT_EQ(l[0][5], kT0);
  EXPECT_EQ(l[0][6], "/SYSTEM/CPU#0!");
  EXPECT_EQ(l[0][7], "analysis");
  EXPECT_EQ(l[0][8], "1st");
  EXPECT_EQ(l[0][9], "error");
  EXPECT_EQ(l[0][10], "messages");
  EXPECT_EQ(l[0][11], "cpu <fault>");

  // the detail file is the request byte for byte
  EXPECT_EQ(kit::read_file(t.data + "/details/" + eid), text);
  struct stat st {};
  ASSERT_EQ(::stat((t.data + "/details/" + eid).c_str(), &st), 0);
  // The mask drops the file type bits. The mode must match exactly: read and write for owner and
  // group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto s = t.parts({"show", eid});
  EXPECT_EQ(s.exit_code, 0);
  // The line "third" follows OPERATION in the request but is shown under DETAIL, so a line without
  // a key joins the detail text wherever it stands. LEVEL and TYPE come out in lower case, and a
  // single date is printed because first and last date are equal.
  EXPECT_EQ(s.out,
            "_I0641:[DATE]\n_DATE " + kT0 +
                "\n_I0642:[COUNT]\n    1\n_I0643:[FRU]\n    /SYSTEM/CPU#0\n    \n"
                "_I0650:[TYPE]\n    error\n_I0651:[LEVEL]\n    1st\n_I0652:[FLAG]\n    analysis\n"
                "_I0653:[LOG]\n    messages\n_I0644:[SUMMARY]\n    cpu <fault>\n"
                "_I0645:[DETAIL]\n    first\n    second\n    third\n"
                "_I0646:[OPERATION]\n_E3890:E3890\n");
  EXPECT_EQ(t.parts({"status"}).exit_code, 2);
  // The trace joins the FRU names as the request gave them with "<>", while the event carries the
  // translated path.
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("Info:new error(fru=CPU#0<>FAN#1,eid=" + eid),
            std::string::npos);
}

// Each case sends the same error twice to a fresh tree and varies only the time of the second
// request and the window. Without a setting the window is 3600 seconds, inclusive: 3600 apart
// merges, 3601 apart makes a second record. An earlier second request merges even with a zero
// window, since only a later time can pass the limit.
TEST(PartsSet, MergeWindowEdges) {
  struct Case {
    const char* name;
    long second;  // offset of the second request
    // Written as the whole parts.conf; an empty text leaves the program on its default window.
    const char* conf;
    size_t records;
    // Count column of the first record: "2" after a merge, "1" when the second request got a
    // record of its own.
    const char* count_first;
  };
  const Case cases[] = {
      {"3599 apart", 3599, "", 1, "2"},
      {"3600 apart", 3600, "", 1, "2"},
      {"3601 apart", 3601, "", 2, "1"},
      {"earlier time", -500, "", 1, "2"},
      {"zero window, same time", 0, "MARGE_TIME = 0\n", 1, "2"},
      {"zero window, earlier", -1, "MARGE_TIME = 0\n", 1, "2"},
      {"zero window, later", 1, "MARGE_TIME = 0\n", 2, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsTree t;
    t.put(t.config, "parts.conf", c.conf);
    ASSERT_EQ(t.parts({"set", t.request_for("a", at(0), {"X", "Y"}, "same")}).exit_code, 0);
    // Opened after the first set, so that the checks below count only what the second request
    // announces.
    kit::EventCollector ev(t.pipe);
    ASSERT_EQ(t.parts({"set", t.request_for("b", at(c.second), {"X", "Y"}, "same")}).exit_code, 0);
    auto l = t.list();
    ASSERT_EQ(l.size(), c.records);
    EXPECT_EQ(l[0][3], c.count_first);
    auto events = events_until_mark(t, ev);
    if (c.records == 1) {
      EXPECT_TRUE(events.empty());       // a merged occurrence is not announced
      EXPECT_EQ(l[0][5], at(c.second));  // the last date follows, also backwards
      EXPECT_EQ(l[0][4], at(0));
    } else {
      EXPECT_EQ(events.size(), 1u);
    }
  }
}

// A request merges only into a record with the same FRU list and summary that is still active. The
// times are seconds apart, well inside the default window, so time never decides the outcome here.
TEST(PartsSet, OnlyTheSameActiveErrorIsMergedInto) {
  PartsTree t;
  ASSERT_EQ(t.parts({"set", t.request_for("a", at(0), {"X"}, "s")}).exit_code, 0);
  t.parts({"set", t.request_for("b", at(1), {"X", "Y"}, "s")});  // other FRU list
  t.parts({"set", t.request_for("c", at(2), {"X"}, "other")});   // other summary
  auto l = t.list();
  ASSERT_EQ(l.size(), 3u);
  ASSERT_EQ(t.parts({"clear", l[0][2]}).exit_code, 0);
  t.parts({"set", t.request_for("d", at(3), {"X"}, "s")});  // first one is cleared now
  l = t.list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0][3], "1");
  EXPECT_EQ(l[3][3], "1");
  // Both the cleared first record and the active fourth one have this FRU and summary. The count
  // must rise on the fourth, so the search may not stop at the cleared one.
  t.parts({"set", t.request_for("e", at(4), {"X"}, "s")});
  l = t.list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[3][3], "2");
}

// With the store at MAX_ERROR, a new error first pushes out the NR_DELETE oldest records together
// with their detail files: 100 - 10 + 1 = 91 remain. Old index 10 becomes index 0, old index 99
// becomes 89, and the new record is last at 90.
TEST(PartsSet, DropOfTheOldestRecords) {
  PartsTree t;
  t.put(t.config, "parts.conf", "MAX_ERROR = 100\nNR_DELETE = 10\n");
  auto eids = t.make_store(100);
  ASSERT_EQ(t.parts({"set", t.request_for("a", at(0), {"NEW"}, "new")}).exit_code, 0);
  auto l = t.list();
  ASSERT_EQ(l.size(), 91u);
  EXPECT_EQ(l[0][2], eids[10]);
  EXPECT_EQ(l[89][2], eids[99]);
  EXPECT_EQ(l[90][11], "new");
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(kit::exists(t.data + "/details/" + eids[i])) << i;
  for (size_t i = 10; i < 100; ++i) EXPECT_TRUE(kit::exists(t.data + "/details/" + eids[i])) << i;
  EXPECT_TRUE(kit::exists(t.data + "/details/" + l[90][2]));
  // No listfile.new may be left beside the store once the command is done.
  EXPECT_FALSE(kit::exists(t.data + "/listfile.new"));
}

// A detail file that is already gone does not stop the drop: the record count still falls to 91,
// and the failed unlink is traced with errno 2 (ENOENT).
TEST(PartsSet, DroppedRecordWithoutDetailFileIsTraced) {
  PartsTree t;
  t.put(t.config, "parts.conf", "MAX_ERROR = 100\nNR_DELETE = 10\n");
  auto eids = t.make_store(100);
  ASSERT_EQ(::unlink((t.data + "/details/" + eids[3]).c_str()), 0);
  ASSERT_EQ(t.parts({"set", t.request_for("a", at(0), {"NEW"}, "new")}).exit_code, 0);
  EXPECT_EQ(t.list().size(), 91u);
  std::string trace = kit::read_file(t.log + "/parts_log");
  for (size_t i = 0; i < 10; ++i) {
    // Only eids[3] lost its file beforehand, so the trace line must appear for that index and for
    // none of the other nine.
    bool missing = i == 3;
    std::string line = "Error:failed to unlink \"" + t.data + "/details/" + eids[i] + "\" errno=2";
    EXPECT_EQ(trace.find(line) != std::string::npos, missing) << i << trace;
  }
}

// Three settings under which set only appends. NR_DELETE larger than the store drops nothing, a
// MAX_ERROR of 50 does not take effect, and 99 records are still one short of the limit of 100.
// The stores end with 101, 61 and 100 records.
TEST(PartsSet, NothingDroppedBelowTheLimitsOrWithALargeNrDelete) {
  struct Case {
    const char* conf;
    size_t before;
  };
  for (const Case& c : {Case{"MAX_ERROR = 100\nNR_DELETE = 2000\n", 100},
                        Case{"MAX_ERROR = 50\nNR_DELETE = 10\n", 60},  // 50 is ignored
                        Case{"MAX_ERROR = 100\nNR_DELETE = 10\n", 99}}) {
    PartsTree t;
    t.put(t.config, "parts.conf", c.conf);
    t.make_store(c.before, false);
    ASSERT_EQ(t.parts({"set", t.request_for("a", at(0), {"NEW"}, "new")}).exit_code, 0);
    EXPECT_EQ(t.list().size(), c.before + 1) << c.conf;
  }
}

// A request that cannot be opened still raises the hard error event, but without the FRU part, and
// stores no record. The exit code stays 0, so a caller learns of the failure only from the trace.
TEST(PartsSet, UnreadableRequestIsReportedWithoutFru) {
  PartsTree t;
  kit::EventCollector ev(t.pipe);
  auto r = t.parts({"set", t.temp + "/missing"});
  EXPECT_EQ(r.exit_code, 0);
  auto events = events_until_mark(t, ev);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "E0601:hard error notification");
  EXPECT_TRUE(t.list().empty());
  EXPECT_NE(
      kit::read_file(t.log + "/parts_log").find("Error:read_analyse_file:fopen error:errno=2"),
      std::string::npos);
}

TEST(PartsSet, TableRowsNeverActAsFormats) {
  PartsTree t;
  // Both rows carry more conversions than the input can fill. The second splits "A;B" at the
  // semicolon into A and B, and its spare %s items come out empty, which gives "/p/A/B/".
  t.put(t.data, "fru2phy.dat",
        "%s%s%s%s%s%s%s%s %n%n%s%s%s%s%s%s%p 1\n%[^;];%s /p/%s/%s/%s%s%s%s%s%s%s 2\n");
  std::string req = t.request_for("a", at(0), {"%s%n%x%s", "A;B"}, "s");
  ASSERT_EQ(t.parts({"set", req}).exit_code, 0);
  auto l = t.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0][6], "/p/A/B/");  // the first row is refused: it is no scan pattern of text
}

// A listfile whose size is not a multiple of the record size loses its trailing part, and a
// warning event is sent. Even list, which otherwise only reads, rewrites the file this way.
TEST(PartsSet, TornListfileIsCutToWholeRecords) {
  PartsTree t;
  t.make_store(2, false);
  std::string bytes = kit::read_file(t.listfile());
  kit::write_file(t.listfile(), bytes + "X");
  // Pins the record size: two records of 2480 bytes plus the one stray byte.
  ASSERT_EQ(bytes.size() + 1, 4961u);
  kit::EventCollector ev(t.pipe);
  EXPECT_EQ(t.list().size(), 2u);
  auto events = events_until_mark(t, ev);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "W1620:listfile in QLX_data is inappropriate size.");
  EXPECT_EQ(kit::read_file(t.listfile()), bytes);
}

// The store is read in pieces of many records: each command reaches records in any piece,
// the last record of a store that ends inside a piece included.
TEST(PartsStore, CommandsReachRecordsInEveryPiece) {
  PartsTree t;
  const size_t n = 1000;
  auto eids = t.make_store(n);
  // Turns epoch seconds into request text; the subtraction undoes the base that at() adds.
  auto iso = [](time_t s) { return at(s - 1709287200); };
  ASSERT_EQ(
      t.parts({"set", t.request_for("m", iso(1700000000 + 999), {"OLD#999"}, "old error 999")})
          .exit_code,
      0);
  auto s = t.parts({"show", eids[530]});
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_NE(s.out.find("_I0644:[SUMMARY]\n    old error 530\n_I0645:[DETAIL]\n    old 530\n"),
            std::string::npos)
      << s.out;
  EXPECT_EQ(t.parts({"clear", eids[901]}).exit_code, 0);
  auto l = t.list();
  ASSERT_EQ(l.size(), n);
  // Checks every record, not only the touched ones: the rewrite must keep order and eids, clear
  // only index 901 and raise the count only at index 999. The first column is the position counted
  // from 1.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(l[i][0], std::to_string(i + 1));
    ASSERT_EQ(l[i][2], eids[i]);
    ASSERT_EQ(l[i][1], i == 901 ? "0" : "1") << i;
    ASSERT_EQ(l[i][3], i == 999 ? "2" : "1") << i;
  }
  ASSERT_EQ(t.parts({"clearall"}).exit_code, 0);
  // Leaves exactly one active record, far into the store, so status can return 2 only by reading
  // that far.
  ASSERT_EQ(t.parts({"unclear", eids[777]}).exit_code, 0);
  EXPECT_EQ(t.parts({"status"}).exit_code, 2);
  EXPECT_NE(
      kit::read_file(t.log + "/parts_log").find("found error(eid=" + eids[777] + ",fru=OLD#777)"),
      std::string::npos);
  l = t.list();
  ASSERT_EQ(l.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(l[i][1], i == 777 ? "1" : "0") << i;
}

TEST(PartsShow, DatesCountAndMissingDetail) {
  PartsTree t;
  t.parts({"set", t.request_for("a", at(0), {"X"}, "s")});
  t.parts({"set", t.request_for("b", at(10), {"X"}, "s")});
  auto l = t.list();
  ASSERT_EQ(l.size(), 1u);
  auto s = t.parts({"show", l[0][2]});
  // The second request merged, so the date line holds first and last date joined by ";" and the
  // count is 2.
  EXPECT_NE(s.out.find("_DATE " + at(0) + ";" + at(10) + "\n_I0642:[COUNT]\n    2\n"),
            std::string::npos);
  EXPECT_NE(s.out.find("_I0643:[FRU]\n    \n_I0650"), std::string::npos);  // empty phypaths
  ::unlink((t.data + "/details/" + l[0][2]).c_str());
  // Without the detail file show still succeeds. The summary comes from the record itself, while
  // DETAIL and OPERATION are read from the file and fall back to the fixed text.
  s = t.parts({"show", l[0][2]});
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_NE(s.out.find("_I0644:[SUMMARY]\n    s\n_I0645:[DETAIL]\n    NO DETAIL INFORMATION\n"
                       "_I0646:[OPERATION]\n    NO DETAIL INFORMATION\n"),
            std::string::npos);

  // An unknown eid gives exit code 1 and no output. The traced size is that of the store, here one
  // record of 2480 bytes.
  auto miss = t.parts({"show", "eid0000"});
  EXPECT_EQ(miss.exit_code, 1);
  EXPECT_TRUE(miss.out.empty());
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("no eid match(eid=eid0000,size=2480)"),
            std::string::npos);
}

TEST(PartsShow, DetailPathComesOnlyFromTheStoredEid) {
  PartsTree t;
  t.put(t.root, "secret", "DETAIL=do not show\n");
  qlx::parts::PartsRecord r;
  r.eid = "../../secret";
  r.summary = "crafted";
  // Written straight to the listfile, because set makes its own eids and could not store this one.
  kit::write_file(t.listfile(), r.encode());
  auto s = t.parts({"show", "../../secret"});
  // The record is found by its eid, so show succeeds, but the eid is not followed as a path out of
  // the details directory; the detail counts as missing.
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(s.out.find("do not show"), std::string::npos);
  EXPECT_NE(s.out.find("NO DETAIL INFORMATION"), std::string::npos);
  auto s2 = t.parts({"show", "../secret"});
  EXPECT_EQ(s2.exit_code, 1);
}

// Walks two records through clear, unclear and clearall. Clearing a cleared error exits with 3,
// unclearing an active one with 1, and both send only the "already been changed" event. An unknown
// eid exits with 0 and sends nothing.
TEST(PartsClear, FlagsEventsAndExitCodes) {
  PartsTree t;
  t.parts({"set", t.request_for("a", at(0), {"X"}, "one")});
  t.parts({"set", t.request_for("b", at(0), {"Y"}, "two")});
  auto l = t.list();
  ASSERT_EQ(l.size(), 2u);
  const std::string e1 = l[0][2], e2 = l[1][2];
  kit::EventCollector ev(t.pipe);

  struct Step {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> events;
    const char* flags;  // active flags of both records afterwards
  };
  // The steps share one store and each starts from the flags the one before left, so their order
  // matters. The second clearall finds nothing active and still sends both events.
  const Step steps[] = {
      {{"clear", e1},
       0,
       {"I0647:the following error was cleared.(eID=<<" + e1 + ">>)",
        "I0611:error status was changed."},
       "01"},
      {{"clear", e1},
       3,
       {"I0626:the error had already been changed. Error ID=<<" + e1 + ">>"},
       "01"},
      {{"clear", "eid-none"}, 0, {}, "01"},
      {{"unclear", e2},
       1,
       {"I0626:the error had already been changed. Error ID=<<" + e2 + ">>"},
       "01"},
      {{"unclear", e1},
       0,
       {"I0648:the following error was changed into uncleared. Error ID=<<" + e1 + ">>",
        "I0611:error status was changed."},
       "11"},
      {{"unclear", "eid-none"}, 0, {}, "11"},
      {{"clearall"},
       0,
       {"I0655:All errors were cleared.", "I0611:error status was changed."},
       "00"},
      {{"clearall"},
       0,
       {"I0655:All errors were cleared.", "I0611:error status was changed."},
       "00"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + (s.args.size() > 1 ? s.args[1] : ""));
    auto r = t.parts(s.args);
    EXPECT_EQ(r.exit_code, s.exit);
    EXPECT_EQ(events_until_mark(t, ev), s.events);
    auto now = t.list();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0][1] + now[1][1], s.flags);
  }
  EXPECT_EQ(t.parts({"status"}).exit_code, 0);
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("clearall() end (done=2)"),
            std::string::npos);
}

// With no records at all even clearall stays silent, unlike clearall on a store whose records are
// already cleared.
TEST(PartsClear, EmptyStoreSendsNothing) {
  PartsTree t;
  kit::EventCollector ev(t.pipe);
  EXPECT_EQ(t.parts({"clearall"}).exit_code, 0);
  EXPECT_EQ(t.parts({"clear", "eid1"}).exit_code, 0);
  EXPECT_EQ(t.parts({"unclear", "eid1"}).exit_code, 0);
  EXPECT_TRUE(events_until_mark(t, ev).empty());
}

// Status is 2 when server_status reports an error with a date or when the store holds an active
// record; either is enough. The bare word "error" without a date does not count.
TEST(PartsStatus, ServerStatusStoreAndOrder) {
  struct Case {
    const char* server_status;  // nullptr: no file
    bool active_record;
    int exit;
  };
  const Case cases[] = {
      {nullptr, false, 0}, {"error 2024-01-01T00:00:00+09:00", false, 2},
      {"error", false, 0}, {"normal 2024-01-01T00:00:00+09:00", true, 2},
      {"", true, 2},
  };
  for (const Case& c : cases) {
    PartsTree t;
    // A null pointer means no file, while an empty string creates an empty one; the two are
    // separate cases.
    if (c.server_status) t.put(t.data, "server_status", c.server_status);
    if (c.active_record) t.parts({"set", t.request_for("a", at(0), {"X"}, "s")});
    EXPECT_EQ(t.parts({"status"}).exit_code, c.exit) << (c.server_status ? c.server_status : "-");
  }
}

// A directory in place of the listfile makes the open fail for root too, which permission bits
// would not do.
TEST(PartsStatus, UnreadableStoreExitsOne) {
  PartsTree t;
  ::mkdir(t.listfile().c_str(), 0755);  // a directory cannot be opened read-write
  EXPECT_EQ(t.parts({"status"}).exit_code, 1);
  EXPECT_EQ(t.parts({"list"}).exit_code, 1);
  EXPECT_EQ(t.parts({"show", "eid1"}).exit_code, 1);
  EXPECT_EQ(t.parts({"clear", "eid1"}).exit_code, 1);
  EXPECT_EQ(t.parts({"unclear", "eid1"}).exit_code, 1);
  EXPECT_EQ(t.parts({"clearall"}).exit_code, 1);
  kit::EventCollector ev(t.pipe);
  // Unlike the other commands, set exits with 0 here and still announces the error, without its
  // FRU.
  EXPECT_EQ(t.parts({"set", t.request_for("a", at(0), {"X"}, "s")}).exit_code, 0);
  EXPECT_EQ(events_until_mark(t, ev), std::vector<std::string>{"E0601:hard error notification"});
}

// Wrong command lines print the usage on standard output and exit with 1. Command names are case
// sensitive ("SET" is refused) and set takes exactly one file, whereas version accepts an extra
// argument.
TEST(PartsCommandLine, UsageAndVersion) {
  PartsTree t;
  const std::vector<std::vector<std::string>> wrong = {{},
                                                       {"prevstatus"},
                                                       {"show"},
                                                       {"set", "a", "b"},
                                                       {"clear"},
                                                       {"SET", "x"},
                                                       {"setstatus"},
                                                       {"repl_set", "0", "a", "b", "c"},
                                                       {"repl_delete"},
                                                       {"-s", "x"}};
  for (const auto& args : wrong) {
    auto r = t.parts(args);
    EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "-" : args[0]);
    EXPECT_EQ(r.out.rfind("parts ver.3.6.1-100407162353\nUsage:parts -s filename  <set>     "
                          "set error info.\n",
                          0),
              0u);
    EXPECT_NE(r.out.find("            -v                     verbose mode\n"), std::string::npos);
  }
  auto v = t.parts({"version", "extra"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "3.6.1-100407162353\n");
  EXPECT_EQ(t.parts({"removeall"}).exit_code, 0);
}

// Removes one required variable at a time. The message on standard error and the event must both
// arrive whichever of the four is missing, so reporting may not depend on any of them.
TEST(PartsCommandLine, MissingDirectoryVariable) {
  for (const char* name : {"QLX_bin", "QLX_log", "QLX_data", "QLX_config"}) {
    PartsTree t;
    kit::EventCollector ev(t.pipe);
    // A copy of the tree's environment, run through kit::run directly so that the variable is
    // really absent.
    kit::Env e = t.e;
    e.erase(name);
    kit::RunOptions o;
    o.env = e;
    auto r = kit::run({t.prog, "list"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Error:env \"") + name + "\" is not set\n");
    EXPECT_EQ(events_until_mark(t, ev),
              std::vector<std::string>{std::string("E1632:environment variable <<") + name +
                                       ">> is not set"});
  }
}

// With QLX_SVTYPE set to MB the record goes to the MB directory under the data directory, and a
// list without the variable does not see it.
TEST(PartsSide, ManagementBoardSideHasItsOwnStore) {
  PartsTree t;
  kit::EventCollector ev(t.pipe);
  auto r = t.parts({"set", t.request_for("a", at(0), {"X"}, "mb")}, "", {{"QLX_SVTYPE", "MB"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(kit::exists(t.data + "/MB/listfile"));
  EXPECT_EQ(t.list({{"QLX_SVTYPE", "MB"}}).size(), 1u);
  EXPECT_TRUE(t.list().empty());
  // the event carries the side prefix of the event writer
  auto events = events_until_mark(t, ev);
  ASSERT_EQ(events.size(), 1u);
  // The empty brackets mean that the request was read but X has no path in the table; an
  // unreadable request has no FRU part at all.
  EXPECT_EQ(events[0], "MB;E0601:hard error notification.(FRU=<<>>)");
  // Only the exact value "MB" selects that side; a longer or lower case value falls back to SB.
  for (const char* other : {"MBX", "mb"}) {
    t.parts({"status"}, "", {{"QLX_SVTYPE", other}});
    std::string log = kit::read_file(t.log + "/parts_log");
    EXPECT_NE(log.find("arg=status -, DATA=" + t.data + " target=SB"), std::string::npos);
  }
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("target=MB"), std::string::npos);
}

// A command whose output cannot be written fails: standard output on a full device.
TEST(PartsOutput, CommandsFailWhenTheirOutputCannotBeWritten) {
  PartsTree t;
  auto r = t.parts({"set", t.request_for("req", kT0, {"CPU#0"}, "cpu")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string eid = t.list().at(0).at(2);
  const std::string xml = "<?xml version=\"1.0\"?>\n<root date=\"d\" model=\"m\">\n</root>\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  for (const Case& c : {Case{{"list"}, ""}, Case{{"show", eid}, ""}, Case{{"config"}, xml},
                        Case{{"version"}, ""}}) {
    SCOPED_TRACE(c.args[0]);
    // the same command to a pipe writes its output and succeeds
    auto ok = t.parts(c.args, c.input);
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    ASSERT_FALSE(ok.out.empty());
    // The shell passes the program as $0 and its arguments as $@, which keeps them free of quoting
    // trouble. Because of exec, the exit code is that of the program itself.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", t.prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kit::RunOptions o;
    o.env = t.e;
    o.input = c.input;
    auto full = kit::run(argv, o);
    EXPECT_EQ(full.exit_code, 1);
  }
  // Errno 28 is ENOSPC, which /dev/full returns for each write.
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("Error:stdout:write error:errno=28"),
            std::string::npos);
}

TEST(PartsTrace, VerboseSendsTraceLinesToStandardOutput) {
  PartsTree t;
  t.put(t.config, "parts.conf", "VERBOSE = ON\n");
  auto r = t.parts({"status"});
  EXPECT_NE(r.out.find("status:no error"), std::string::npos);
  EXPECT_EQ(r.out.find("*** parts"), std::string::npos);  // the first line goes to the file
  EXPECT_NE(kit::read_file(t.log + "/parts_log").find("*** parts"), std::string::npos);
}

}  // namespace
