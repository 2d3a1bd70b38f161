// Test-program input: the record stream a starter reads, and the env, message and sense
// files a test program reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testprog/record.h"
#include "testprog/runtime.h"
#include "testprog/scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qlx::testprog::ReadStatus rest;
  for (const auto& r : qlx::testprog::split_records(in, &rest)) {
    (void)qlx::testprog::parse_payload(r.body);
  }
  (void)qlx::testprog::parse_payload(in);
  (void)qlx::testprog::parse_env_text(in);
  qlx::testprog::MessageTable t;
  if (t.parse(in)) (void)t.find("Ixx90");
  (void)qlx::testprog::parse_sense_table(in, 3, 0x11, 0, 0);
  return 0;
}
