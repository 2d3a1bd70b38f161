// trendcollect: the collection of one statistics sample.
#include "trend/trendcollect.h"

#include <algorithm>
#include <climits>
#include <initializer_list>

#include "common/ini.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "trend/statistics.h"

namespace qlx::trend {

namespace {

// Collects one statistics sample over SNMP: the management board's sensors first, then the
// counters of the server agent. run picks the sensor table file that suits the model, and the
// group methods turn answers into lines of the form DEV;position,value, which store passes on to
// the statistics files. The server agent's groups depend on the board and I/O unit presence that
// walk finds before them. Each half starts by resetting the session, because an open one keeps its
// old peer. A session that cannot be opened ends only the half it occurs in.
constexpr size_t kPartMax = 511;  // one sample's name part or value part
constexpr int kWalkLimit = 4096;  // GETNEXT answers taken from one presence walk

// atoi of an agent's value text.
int decimal(const std::string& s) {
  // Gives 0 when no number can be read from the text.
  auto r = sys::parse_leading_int(s, INT_MIN, INT_MAX);
  return r ? static_cast<int>(r->value) : 0;
}

// A comma ends the position in a statistics line, so one inside a name would split the line too
// early: "A,B" becomes "A.B".
std::string no_commas(std::string s) {
  std::replace(s.begin(), s.end(), ',', '.');
  return s;
}

// Applied to the name part before the value is appended, so a long name cannot push out the value
// or its line feed.
std::string cut(std::string s) {
  if (s.size() > kPartMax) s.resize(kPartMax);
  return s;
}

std::string oid(const char* table, int column, int index) {
  return format("%s.%d.%d", table, column, index);
}

// For rows with a two-part index: column 6 of sensor 3 on unit 1 is table.6.1.3.
std::string oid(const char* table, int column, int a, int b) {
  return format("%s.%d.%d.%d", table, column, a, b);
}

// A counter line of the tables below with its "%d" fields filled in order.
std::string counter_line(std::string_view line, std::initializer_list<int> values) {
  // Each "%d" takes the next value, and one left over when the values run out is copied as it
  // stands. With {2, 7}, "qrn_SB%d;QRN error count,%d" becomes "qrn_SB2;QRN error count,7".
  std::string out;
  auto v = values.begin();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "%d") == 0 && v != values.end()) {
      out += std::to_string(*v++);
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Pairs a column of an agent table with the statistics line that its value completes.
struct Counter {
  int column;
  const char* line;
};

// QRN counters of a board, by SB column.
constexpr Counter kQrn[] = {
    {16, "qrn_SB%d;QRN error count,%d\n"},         {17, "qrn_SB%d;VMK#0 error count,%d\n"},
    {18, "qrn_SB%d;VMK#1 error count,%d\n"},       {19, "qrn_SB%d;VMK#2 error count,%d\n"},
    {20, "qrn_SB%d;VMK#3 error count,%d\n"},       {28, "qrn_SB%d;QRN-HZC#0 error count,%d\n"},
    {29, "qrn_SB%d;QRN-HZC#1 error count,%d\n"},   {30, "qrn_SB%d;VMK#0-PTW#0 error count,%d\n"},
    {31, "qrn_SB%d;VMK#1-PTW#1 error count,%d\n"}, {32, "qrn_SB%d;VMK#2-PTW#2 error count,%d\n"},
    {33, "qrn_SB%d;VMK#3-PTW#3 error count,%d\n"}, {37, "qrn_SB%d;VMK#1-PTW#0 error count,%d\n"},
    {38, "qrn_SB%d;VMK#2-PTW#1 error count,%d\n"}, {39, "qrn_SB%d;VMK#3-PTW#1 error count,%d\n"},
};

// KWI counters of an I/O unit, by IOU column: numbered units, and units 0 and 1 of the T17
// and T19 models.
constexpr Counter kKwi[] = {
    {10, "kwi_IOU%d;KWI error count,%d\n"},       {11, "kwi_IOU%d;KWP#0 error count,%d\n"},
    {12, "kwi_IOU%d;KWP#1 error count,%d\n"},     {19, "kwi_IOU%d;KWI-PTW#0 error count,%d\n"},
    {20, "kwi_IOU%d;KWI-PTW#1 error count,%d\n"}, {21, "kwi_IOU%d;KWI-PTW#2 error count,%d\n"},
    {22, "kwi_IOU%d;KWI-PTW#3 error count,%d\n"}, {23, "kwi_IOU%d;KWI-HZC#0 error count,%d\n"},
    {24, "kwi_IOU%d;KWI-HZC#1 error count,%d\n"},
};
// These lines have one field, the count, because the device name carries no unit number. kwi_group
// takes the column from kKwi and the line from here with the same index, so the rows must keep the
// order and length of kKwi.
constexpr Counter kKwiIou[] = {
    {10, "kwi_IOU;KWI error count,%d\n"},       {11, "kwi_IOU;KWP#0 error count,%d\n"},
    {12, "kwi_IOU;KWP#1 error count,%d\n"},     {19, "kwi_IOU;KWI-PTW#0 error count,%d\n"},
    {20, "kwi_IOU;KWI-PTW#1 error count,%d\n"}, {21, "kwi_IOU;KWI-PTW#2 error count,%d\n"},
    {22, "kwi_IOU;KWI-PTW#3 error count,%d\n"}, {23, "kwi_IOU;KWI-HZC#0 error count,%d\n"},
    {24, "kwi_IOU;KWI-HZC#1 error count,%d\n"},
};
// Bound to the row order of kKwi in the same way; used for unit 1.
constexpr Counter kKwiIox[] = {
    {10, "kwi_IOX;KWI error count,%d\n"},       {11, "kwi_IOX;KWP#0 error count,%d\n"},
    {12, "kwi_IOX;KWP#1 error count,%d\n"},     {19, "kwi_IOX;KWI-PTW#0 error count,%d\n"},
    {20, "kwi_IOX;KWI-PTW#1 error count,%d\n"}, {21, "kwi_IOX;KWI-PTW#2 error count,%d\n"},
    {22, "kwi_IOX;KWI-PTW#3 error count,%d\n"}, {23, "kwi_IOX;KWI-HZC#0 error count,%d\n"},
    {24, "kwi_IOX;KWI-HZC#1 error count,%d\n"},
};

bool eight_way(const std::string& model) {
  return model.find("T17") != std::string::npos || model.find("T19") != std::string::npos;
}

}  // namespace

const char* statistics_table_name(const std::string& model) {
  if (eight_way(model)) return "statistics_table_8way";
  // Tested second, so a model name that holds both T17 and W3X gets the 8-way table.
  if (model.find("W3X") != std::string::npos) return "statistics_table_4way";
  return "statistics_table";
}

void TrendCollector::store(const std::string& text) {
  if (text.empty()) {
    f_.tr("[trendcollect] Info:Stat data was not found.\n");
    result_ = 0;
    return;
  }
  // The first false keeps the CATEGORY test on, the second selects the plain device names rather
  // than the "MB_" ones.
  if (stats::write_statistics_file(f_, text, false, stamp_, false) != 0) result_ = 1;
}

// Reads the sensor's name from column 3, then its value from value_column, and appends one line to
// text. SNMP failures are returned so that callers can tell a sensor that did not answer from a
// missing session. An empty name or value, or a template that cannot be filled, gives kSnmpOk with
// nothing appended.
int TrendCollector::sensor(const char* table, int unit, int k, int value_column,
                           const std::string& fmt, std::string& text) {
  const std::string& community = f_.config().mmb_community;
  std::string name, value;
  int r = snmp_.request(mmb_peer_, community, oid(table, 3, unit, k), oid(table, 3, unit), name);
  if (r != kSnmpOk) return r;
  r = snmp_.request(mmb_peer_, community, oid(table, value_column, unit, k),
                    oid(table, value_column, unit), value);
  if (r != kSnmpOk) return r;
  if (name.empty() || value.empty()) return kSnmpOk;
  auto part = stats::fill_template(fmt, {no_commas(name)});
  if (!part) {
    f_.tr("[trendcollect] Error:STAT_FILE_NAME was invalid. (%s)\n", fmt.c_str());
    return kSnmpOk;
  }
  // Only the number and a line feed are added, so the template must itself hold the device, the
  // semicolon and the closing comma: "FAN;%s," with the name F1 and the value 4200 gives
  // "FAN;F1,4200".
  text += cut(*part) + format("%d\n", decimal(value));
  return kSnmpOk;
}

namespace {

// The defaults -1 and "unknown" mark keys absent from the section. One of them is enough to make
// it incomplete, and a key written as -1 counts as absent too.
struct UnitSection {
  int unit = -1, start = -1, end = -1;
  std::string fmt;
  bool complete() const {
    return unit != -1 && start != -1 && end != -1 && fmt.find("unknown") == std::string::npos;
  }
};

UnitSection read_unit(const std::string& path, const std::string& section) {
  UnitSection u;
  u.unit = static_cast<int>(GetPrivateProfileInt(section, "UNIT_NUM", -1, path));
  u.start = static_cast<int>(GetPrivateProfileInt(section, "SENSOR_START_NUM", -1, path));
  u.end = static_cast<int>(GetPrivateProfileInt(section, "SENSOR_END_NUM", -1, path));
  u.fmt = GetPrivateProfileString(section, "STAT_FILE_NAME", "unknown", path, 512);
  return u;
}

}  // namespace

bool TrendCollector::sensor_group(bool temp, const char* table, int value_column, int units) {
  std::string text;
  for (int i = 1; i <= units; ++i) {
    const UnitSection u =
        read_unit(table_path_, temp ? format("TEMP%03d", i) : format("FAN%03d", i));
    // Sections are numbered from 001 without gaps: the first incomplete one ends the loop, and
    // later ones are not read.
    if (!u.complete()) break;
    for (int k = u.start; k <= u.end; ++k) {
      // A sensor that fails is left out and the loop goes on. Without a session the group gives
      // up, and the lines gathered so far are not stored.
      if (sensor(table, u.unit, k, value_column, u.fmt, text) == kSnmpNoSession) {
        f_.tr("[trendcollect] Error:TmpSnmpRequest() was failure.\n");
        return false;
      }
    }
  }
  store(text);
  return true;
}

bool TrendCollector::volt_group(int units) {
  for (int i = 1; i <= units; ++i) {
    const std::string section = format("VOLT%03d", i);
    const UnitSection u = read_unit(table_path_, section);
    if (!u.complete()) break;
    const int sub = static_cast<int>(GetPrivateProfileInt(section, "SUB_SENSOR", -1, table_path_));
    const int sub_start =
        static_cast<int>(GetPrivateProfileInt(section, "SUB_SENSOR_START_NUM", 0, table_path_));
    const int sub_end =
        static_cast<int>(GetPrivateProfileInt(section, "SUB_SENSOR_END_NUM", 0, table_path_));
    // Text is gathered and stored per unit, so a missing session loses this unit's lines but not
    // those of the units before it.
    std::string text;
    bool switched = false;
    int end = u.end;
    for (int k = u.start; k <= end; ++k) {
      const int r = sensor(kVoltTable, u.unit, k, 5, u.fmt, text);
      if (r == kSnmpNoSession) {
        f_.tr("[trendcollect] Error:TmpSnmpRequest() was failure.\n");
        return false;
      }
      // The switch happens once per unit, at the first failure. Without the flag, a failure in the
      // second range would restart that range again and again.
      if (r != kSnmpOk && sub == 1 && !switched) {
        // The unit answers on its second sensor range.
        switched = true;
        // One below the start, because the loop's ++k comes next. With ranges 1 to 6 and 17 to 22,
        // a failure at 1 sets k to 16 and end to 22, and sensor 17 is asked next. Lines already
        // read from the first range stay in text.
        k = sub_start - 1;
        end = sub_end;
      }
    }
    store(text);
  }
  return true;
}

// Follows column 1 of the table with GETNEXT and marks the row numbers 0 to 7 it meets. A failed
// request, an answer outside the column or one that does not move forward ends the walk, and so
// does the limit on answers. The rows marked up to then are returned, so a walk that fails at once
// reports nothing present.
Presence TrendCollector::walk(const char* table, const char* label) {
  Presence present{};
  const std::string column = std::string(table) + ".1";
  const std::string& community = f_.config().qag_community;
  std::string at = column;
  for (int n = 0; n < kWalkLimit; ++n) {
    std::string next, value;
    if (snmp_.request_next(kServerAgentPeer, community, at, next, value) != kSnmpOk) break;
    // The length test also turns away the bare column OID, which has no row number for the substr
    // below.
    if (!oid_within(next, column) || next.size() <= column.size()) {
      f_.tr("[trendcollect] Debug:New oid -> %s\n", next.c_str());
      break;
    }
    // A walk goes forward only: an answer that does not follow its request (a repeat, or an
    // agent walking backwards) would never end it.
    if (oid_compare(next, at) <= 0) {
      f_.tr("[trendcollect] Error:The answer did not follow the request. (%s -> %s)\n", at.c_str(),
            next.c_str());
      break;
    }
    // Skips the column and the dot after it: .1.2.1.5 under .1.2.1 leaves 5. The offset counts
    // characters, so table must begin with a dot as the answers do.
    const std::string rest = next.substr(column.size() + 1);
    auto number = sys::parse_leading_int(rest, INT_MIN, INT_MAX, "");
    if (number && number->value >= 0 && number->value <= 7)
      present[static_cast<size_t>(number->value)] = true;
    at = next;
  }
  for (int i = 0; i < 8; ++i) {
    const bool on = present[static_cast<size_t>(i)];
    if (std::string_view(label) == "SB")
      f_.tr(on ? "[trendcollect] Info:SB#%d -> Target!!!\n"
               : "[trendcollect] Info:SB#%d -> Not Target!!!\n",
            i);
    else
      f_.tr(on ? "[trendcollect] Info:IOU#%d -> Target!!!\n"
               : "[trendcollect] Info:IOU#%d -> Not Target!!!\n",
            i);
  }
  return present;
}

// Traces only kSnmpFailed. kSnmpNoSession is passed up without a trace and makes the calling group
// return false.
int TrendCollector::qag(const std::string& request_oid, const std::string& area, std::string& out) {
  const int r = snmp_.request(kServerAgentPeer, f_.config().qag_community, request_oid, area, out);
  if (r == kSnmpFailed) f_.tr("[trendcollect] Error:TmpSnmpRequestQag() was failure.\n");
  return r;
}

// Reads the name from column 3, the absence flag from column 6 and the counter from the given
// column. An absent part and an empty name or value both come back as kSnmpFailed, which the
// callers skip, while kSnmpNoSession stops them.
int TrendCollector::board_sample(const char* table, int board, int index, int column, bool dimm,
                                 std::string& name, std::string& value) {
  std::string absent;
  int r = qag(oid(table, 3, board, index), oid(table, 3, board), name);
  if (r != kSnmpOk) return r;
  r = qag(oid(table, 6, board, index), oid(table, 6, board), absent);
  if (r != kSnmpOk) return r;
  // Checked before the counter is requested. A flag text without a number reads as 0 and so counts
  // as present.
  if (decimal(absent) != 0) {
    f_.tr(dimm ? "[trendcollect] Warning:This DIMM was not present.\n"
               : "[trendcollect] Warning:This CPU was not present.\n");
    return kSnmpFailed;
  }
  r = qag(oid(table, column, board, index), oid(table, column, board), value);
  if (r != kSnmpOk) return r;
  return name.empty() || value.empty() ? kSnmpFailed : kSnmpOk;
}

bool TrendCollector::cpu_group() {
  std::string text;
  for (int b = 0; b < 8; ++b) {
    if (!sb_[static_cast<size_t>(b)]) continue;
    for (int c = 0; c <= 3; ++c) {
      std::string name, value;
      const int r = board_sample(kCpuTable, b, c, 10, false, name, value);
      if (r == kSnmpNoSession) return false;
      if (r != kSnmpOk) continue;
      text += cut(format("CPU;%s,", no_commas(name).c_str())) + format("%d\n", decimal(value));
    }
  }
  // The CPUs of all boards belong to the one device "CPU", so their lines are stored in a single
  // call.
  store(text);
  return true;
}

bool TrendCollector::dimm_group(int column, bool two_bit) {
  for (int b = 0; b < 8; ++b) {
    if (!sb_[static_cast<size_t>(b)]) continue;
    // Each board is a device of its own, such as DIMM_1BIT_SB0, and gets its own text and store
    // call.
    std::string text;
    for (int d = 0; d <= 31; ++d) {
      std::string name, value;
      const int r = board_sample(kDimmTable, b, d, column, true, name, value);
      if (r == kSnmpNoSession) return false;
      if (r != kSnmpOk) continue;
      const std::string n = no_commas(name);
      // two_bit changes only the device name; the counter that is read depends on column, so the
      // caller must pass a matching pair.
      text += cut(two_bit ? format("DIMM_2BIT_SB%d;%s,", b, n.c_str())
                          : format("DIMM_1BIT_SB%d;%s,", b, n.c_str())) +
              format("%d\n", decimal(value));
    }
    store(text);
  }
  return true;
}

bool TrendCollector::qrn_group() {
  for (int b = 0; b < 8; ++b) {
    if (!sb_[static_cast<size_t>(b)]) continue;
    std::string text;
    for (const Counter& c : kQrn) {
      std::string value;
      const int r = qag(oid(kSbTable, c.column, b), format("%s.%d", kSbTable, c.column), value);
      if (r == kSnmpNoSession) return false;
      // The first column that fails ends this board's list, but the lines read before it are still
      // stored.
      if (r != kSnmpOk) break;
      text += counter_line(c.line, {b, decimal(value)});
    }
    store(text);
  }
  return true;
}

bool TrendCollector::kwi_group() {
  // On T17 and T19 models only units 0 and 1 are asked, under the fixed names kwi_IOU and kwi_IOX.
  // Other models have up to eight units, with the number in the name.
  const bool fixed = eight_way(model_);
  const int units = fixed ? 2 : 8;
  for (int u = 0; u < units; ++u) {
    if (!iou_[static_cast<size_t>(u)]) continue;
    std::string text;
    for (size_t i = 0; i < std::size(kKwi); ++i) {
      const int column = kKwi[i].column;
      std::string value;
      const int r = qag(oid(kIouTable, column, u), format("%s.%d", kIouTable, column), value);
      if (r == kSnmpNoSession) return false;
      if (r != kSnmpOk) break;
      if (!fixed)
        text += counter_line(kKwi[i].line, {u, decimal(value)});
      else
        text += counter_line(u == 0 ? kKwiIou[i].line : kKwiIox[i].line, {decimal(value)});
    }
    store(text);
  }
  return true;
}

void TrendCollector::management_board() {
  // Without this, a session left open would go on serving its old peer whatever address the
  // requests name.
  snmp_.reset();
  std::string ip;
  if (f_.get_mmb_ip(ip) != 0) {
    f_.tr("[trendcollect] Error:TmpGetMMBIPAddress() was failed.\n");
    return;
  }
  if (ip.empty() || ip.find("UNKNOWN") != std::string::npos)
    f_.tr("[trendcollect] Error:MMB IPAddress was NULL.\n");
  mmb_peer_ = ip;
  auto units = [&](const char* key) {
    return static_cast<int>(GetPrivateProfileInt("COMMON_SET", key, 0, table_path_));
  };
  const TmpConfig& c = f_.config();
  // A group returns false only when there is no session, so the groups after it are skipped rather
  // than left to fail the same way.
  if (c.stat_fan == 1 && !sensor_group(false, kFanTable, 6, units("FAN_UNIT_MAX"))) return;
  if (c.stat_temp == 1 && !sensor_group(true, kTempTable, 6, units("TEMP_UNIT_MAX"))) return;
  if (c.stat_volt == 1) {
    const int volt_units = units("VOLT_UNIT_MAX");
    if (volt_units >= 1) volt_group(volt_units);
  }
}

void TrendCollector::server_agent() {
  snmp_.reset();
  f_.tr("[trendcollect] Info:QAG IP -> %s\n", kServerAgentPeer);
  // Both walks come before the groups, which pass over each board or I/O unit not marked here.
  sb_ = walk(kSbTable, "SB");
  iou_ = walk(kIouTable, "IOU");
  const TmpConfig& c = f_.config();
  if (c.stat_cpu == 1 && !cpu_group()) return;
  // Column 11 feeds the DIMM_1BIT devices and column 13 the DIMM_2BIT ones; the second pass runs
  // only if the first kept its session.
  if (c.stat_dimm == 1 && (!dimm_group(11, false) || !dimm_group(13, true))) return;
  if (c.stat_qrn == 1 && !qrn_group()) return;
  if (c.stat_kwi == 1) kwi_group();
}

int TrendCollector::run() {
  if (f_.get_model(model_) != 0) {
    f_.tr("[trendcollect] Info:getmodel was failed.\n");
    return 1;
  }
  auto cfg = sys::env("QLX_config");
  if (!cfg || cfg->empty()) {
    f_.tr("[trendcollect] Error:getenv(QLXCONFIG) was failure.\n");
    f_.internal("QLX_config");
    return 1;
  }
  table_path_ = *cfg + "/" + statistics_table_name(model_);
  if (table_path_.size() > 511) {
    f_.tr("[trendcollect] Error:statconf_file was too long.\n");
    f_.internal("QLX_config");
    return 1;
  }
  result_ = 0;
  // Neither half returns a status: one cut short for want of a session does not by itself change
  // the result, and the server agent is still asked after the management board fails.
  management_board();
  server_agent();
  f_.tr("[trendcollect] End:trendcollect (code:%d)\n\n", result_);
  f_.endtrace();
  return result_;
}

int trendcollect_main(ModuleFrame& f, SnmpAccess& snmp) {
  if (!f.start()) return 1;
  f.tr("[trendcollect] Start:trendcollect (args:%s)\n", f.command().c_str());
  TmpOptions o;
  if (f.get_command(o, 1) != 0) return 1;
  // Fixed once before the first request, so every store call of the run writes the same stamp.
  const time_t t = tmp_make_time(o.start);
  TrendCollector collector(f, snmp, static_cast<uint32_t>(t));
  return collector.run();
}

}  // namespace qlx::trend
