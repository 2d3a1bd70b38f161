#pragma once
// trendcollect: one statistics sample per run. Fan, temperature and voltage sensors of the
// management board's SNMP agent (laid out by a statistics table chosen by model), CPU and
// DIMM error counters and chip counters of the server agent on 127.0.0.1, each group, unit
// or board stored by one call of write_statistics_file.
#include <array>
#include <string>

#include "modules/frame.h"
#include "trend/trend_snmp.h"

namespace qlx::trend {

inline constexpr const char* kFanTable = ".1.3.6.1.4.1.99999.1.31.1.1.1.5.2.1";
inline constexpr const char* kTempTable = ".1.3.6.1.4.1.99999.1.31.1.1.1.5.1.1";
inline constexpr const char* kVoltTable = ".1.3.6.1.4.1.99999.1.31.1.1.1.6.3.1";
inline constexpr const char* kCpuTable = ".1.3.6.1.4.1.99999.1.31.1.2.100.1.1.1.1";
inline constexpr const char* kDimmTable = ".1.3.6.1.4.1.99999.1.31.1.2.100.1.2.1.1";
inline constexpr const char* kSbTable = ".1.3.6.1.4.1.99999.1.31.1.2.100.1.6.1.1";
inline constexpr const char* kIouTable = ".1.3.6.1.4.1.99999.1.31.1.2.100.1.7.1.1";
inline constexpr const char* kServerAgentPeer = "127.0.0.1";

// The statistics table for a model name: statistics_table_8way (T17, T19),
// statistics_table_4way (W3X) or statistics_table.
const char* statistics_table_name(const std::string& model);

using Presence = std::array<bool, 8>;

// The collection after the frame has started: steps from the model name to the end line.
// The frame has read its configuration and options; `stamp` is the sample time. Returns the
// exit code.
class TrendCollector {
 public:
  TrendCollector(ModuleFrame& f, SnmpAccess& snmp, uint32_t stamp)
      : f_(f), snmp_(snmp), stamp_(stamp) {}
  int run();

 private:
  // One group step's text handed to the writer: R as the steps say.
  void store(const std::string& text);
  // Management-board part (FAN, or TEMP when `temp`); false when no session could be opened.
  bool sensor_group(bool temp, const char* table, int value_column, int units);
  bool volt_group(int units);
  // A sensor of a unit: its name and value appended to text; the request result of the
  // first failure (kSnmpOk when both answered).
  int sensor(const char* table, int unit, int k, int value_column, const std::string& fmt,
             std::string& text);
  Presence walk(const char* table, const char* label);
  // The steps of the management board's agent and of the server agent.
  void management_board();
  void server_agent();
  // Name, presence and count of one CPU or DIMM: kSnmpOk with a usable name and value,
  // kSnmpFailed to skip it, kSnmpNoSession.
  int board_sample(const char* table, int board, int index, int column, bool dimm,
                   std::string& name, std::string& value);
  // Server-agent requests; kSnmpNoSession ends the run.
  int qag(const std::string& oid, const std::string& area, std::string& out);
  bool cpu_group();
  bool dimm_group(int column, bool two_bit);
  bool qrn_group();
  bool kwi_group();

  ModuleFrame& f_;
  SnmpAccess& snmp_;
  uint32_t stamp_;
  int result_ = 0;
  std::string model_;
  std::string table_path_;
  std::string mmb_peer_;
  Presence sb_{};
  Presence iou_{};
};

// The whole program after the module command string: exit code.
int trendcollect_main(ModuleFrame& f, SnmpAccess& snmp);

}  // namespace qlx::trend
