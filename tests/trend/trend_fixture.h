/*
 * Gives each test a fresh directory tree and a started module frame, lets it write statistics
 * text, and parses the resulting head and data files back into images. SetUp exports the tree's
 * variables before it builds the frame, since code in this process finds its directories through
 * them. Writing and checking meet in the tree's data directory, so a test names just the device.
 * Events and the trace file are the other two outputs a test can check.
 */
#pragma once
// A QLX tree whose variables are set in this process (the statistics writer and reader read
// them), an event collector on its FIFO and a trend-family module frame.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/frame.h"
#include "tests/kit/kit.h"
#include "trend/statistics.h"

namespace trendtest {

using namespace std::chrono_literals;

// device_file of the tests.
inline const char* kDeviceFile = R"([FAN]
CATEGORY=NONE
ERROR_TYPE=0x1F
ABBREVIATION=FAN
STATDATAHEAD=HEAD %s from %s to %s
[TEMP]
CATEGORY=Temperature
ERROR_TYPE=NONE
ABBREVIATION=TEMP
STATDATAHEAD=%s;%s
[ERR]
ERROR_TYPE=NONE
ABBREVIATION=ERR
[DEC]
CATEGORY=NONE
ERROR_TYPE=31
ABBREVIATION=DEC
[NOABB]
CATEGORY=NONE
ERROR_TYPE=NONE
[ACC]
CATEGORY=Counter
ACCUMULATION=ON
ERROR_TYPE=NONE
ABBREVIATION=ACC
[ACC2]
CATEGORY=Counter
ERROR_TYPE=NONE
ABBREVIATION=ACC2
[ACCALL]
CATEGORY=NONE
ACCUMULATION=ON
ERROR_TYPE=NONE
ABBREVIATION=ACCALL
[DIMM]
CATEGORY=NONE
[DIMM_1BIT_SB0]
CATEGORY=NONE
ERROR_TYPE=0x2
ABBREVIATION=DIMM
STATDATAHEAD=DIMM head
[MANY]
CATEGORY=NONE
ERROR_TYPE=NONE
ABBREVIATION=MANY
[OTHER]
CATEGORY=NONE
ERROR_TYPE=NONE
ABBREVIATION=OTHER
)";

class TrendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [k, v] : tree.env()) ::setenv(k.c_str(), v.c_str(), 1);
    tree.put(tree.config, "device_file", kDeviceFile);
    // The collector exists before the frame, so events sent during start() already have a reader.
    events = std::make_unique<kit::EventCollector>(tree.pipe);
    frame = std::make_unique<qlx::ModuleFrame>(
        std::vector<std::string>{"/x/trendcollect", "-olaunch", "-S2026-01-01T00:00:00+09:00"});
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs and
    // removes the variables.
    ASSERT_TRUE(frame->start());
  }
  void TearDown() override {
    // The frame goes first, so its destructor still runs with the variables set and the collector
    // and tree alive.
    frame.reset();
    for (const char* k :
         {"QLX_bin", "QLX_config", "QLX_data", "QLX_log", "QLX_temp", "QLX_update", "QLX_PIPE"})
      ::unsetenv(k);
  }
  int write(const std::string& text, uint32_t stamp, bool category_off = false) {
    return qlx::stats::write_statistics_file(*frame, text, category_off, stamp, false);
  }
  std::string head_path(const std::string& dev) const {
    return tree.data + "/" + qlx::stats::head_name(dev, false);
  }
  std::string data_path(const std::string& dev) const {
    return tree.data + "/" + qlx::stats::data_name(dev, false);
  }
  qlx::stats::HeadImage head(const std::string& dev) const {
    return qlx::stats::HeadImage::from_bytes(kit::read_file(head_path(dev)));
  }
  qlx::stats::DataImage data(const std::string& dev) const {
    return qlx::stats::DataImage::from_bytes(kit::read_file(data_path(dev)));
  }
  // The whole line must match, not a part of it. An event that does not come costs the full five
  // seconds.
  bool event_seen(const std::string& line) {
    return events->wait_for_line([&](const std::string& l) { return l == line; }, 5s).has_value();
  }
  std::string trace() const { return kit::read_file(tree.log + "/prog_mb.trc"); }

  kit::QlxTree tree;
  std::unique_ptr<kit::EventCollector> events;
  std::unique_ptr<qlx::ModuleFrame> frame;
};

}  // namespace trendtest
