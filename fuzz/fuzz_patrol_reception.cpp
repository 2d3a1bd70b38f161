// Patrol's reception of test-program records: any record body through the header, log,
// status, progress, process and disk-information checks, and any report through the search
// for the failed part, the detail and the error text.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "patrol/partsreport.h"
#include "patrol/patrol.h"
#include "patrol/reception.h"
#include "patrol/testproc.h"
#include "testprog/record.h"

namespace {

// Built once, on the first call, and kept until the process ends, so state that one input leaves
// behind is seen by the next. The senders are callbacks that deliver nothing; those with a result
// report 0.
qlx::patrol::Patrol& patrol() {
  static qlx::patrol::Patrol* p = [] {
    auto* q = new qlx::patrol::Patrol();
    char dir[] = "/tmp/fuzz_patrol_rx.XXXXXX";
    const char* d = ::mkdtemp(dir);
    q->log_dir = d ? d : "/tmp";
    q->data_dir = q->log_dir;
    q->paths.build(q->log_dir);
    q->send_event = [](const std::string&) { return 0; };
    q->send_syslog = [](const std::string&) {};
    q->send_mrx = [](std::string_view, std::string_view) { return 0; };
    q->run.alloc_disks(1);
    q->run.hdd_exec_tbl.emplace_back();
    return q;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qlx::patrol;
  // A control byte and at least one body byte are needed; the test also keeps size - 1 from
  // wrapping at 0.
  if (size < 2) return 0;
  Patrol& p = patrol();
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  qlx::testprog::Record rec;
  // The low three bits give the type and the upper five the line count: 0x2B gives type 3 and 5
  // lines. Bits 0 and 1 also choose the kind and mode passed to the status check.
  rec.type = data[0] & 7;
  rec.lines = data[0] >> 3;
  rec.program = "diskprobe       ";
  rec.body = std::string(body);
  RecordInfo info;
  if (check_testdata_head(p, rec, "/dev/sda", info) == 0) {
    long long cap = 0;
    (void)check_testdata_log(p, body, info);
    (void)check_testdata_status(p, body, info, 0, data[0] & 1 ? kKindHdd : kKindCpu, "/dev/sda", 0,
                                data[0] & 2 ? kModePadiagRx : kModePatrolRx);
    CheckTestdataProgress(p, body, info, kKindHdd, 0);
    (void)check_testdata_proc(p, body);
    (void)check_testdata_hddinfo(p, body, info, cap);
  }
  PartsErrInfo err;
  set_parts_errinf(p, err, body);
  // Replaces any detail set_parts_errinf left, so the kDetailMax check below measures
  // detail_from's result.
  err.detail = detail_from(body);
  if (err.detail.size() > kDetailMax || err.summary.size() > 8191 || err.location.size() > 39)
    __builtin_trap();
  (void)parts_request_text(err, kPartsPatrol, 0);
  (void)get_error_msg(body);
  return 0;
}
