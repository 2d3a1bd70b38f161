// The classified analysis file's header and record codecs and the ring arithmetic over
// arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logscan/analysis_file.h"

using namespace qlx::analysis;

namespace {

// The first encode may still change what was decoded, so the input bytes themselves are not
// compared; from then on a decode and encode must give the same bytes. Both buffers start
// uninitialised, so the comparison also needs encode to write all kRecordSize bytes.
void check_record(const uint8_t* p) {
  ClassifiedRecord r = ClassifiedRecord::decode(p);
  if (r.unit.size() > 128 || r.message.size() > 12 || r.line.size() > 512) std::abort();
  uint8_t a[kRecordSize], b[kRecordSize];
  r.encode(a);
  ClassifiedRecord r2 = ClassifiedRecord::decode(a);
  if (r2.unit.size() > kUnitMax || r2.message.size() > kMessageMax || r2.line.size() > kLineMax)
    std::abort();
  r2.encode(b);
  if (std::memcmp(a, b, kRecordSize) != 0) std::abort();  // stable after one round
}

// Takes the header by value: append_slot and advance_analyzed move the positions of this copy
// only, and the caller can go on with its own.
void check_ring(ClassifiedHeader h) {
  if (!h.valid()) return;
  const int w = waiting_count(h);
  if (w < 0 || w >= kMaxRec) std::abort();
  auto list = waiting_records(h);
  if (static_cast<int>(list.size()) != w) std::abort();
  // Slots count from 1, so index 0 stays unused; the post-increment below catches a slot listed
  // twice.
  std::vector<char> seen(kMaxRec + 1, 0);
  for (int n : list) {
    if (n < 1 || n > kMaxRec || seen[static_cast<size_t>(n)]++) std::abort();
  }
  int skipped = 0;
  int slot = append_slot(h, skipped);
  if (slot < 1 || slot > kMaxRec || !h.valid()) std::abort();
  const int after = waiting_count(h);
  // At most kMaxRec - 1 records can wait. Appending to a ring that full leaves the count as it was
  // and reports one skipped record; otherwise the count grows by one and nothing is skipped.
  if (after != (w == kMaxRec - 1 ? w : w + 1) || skipped != (w == kMaxRec - 1 ? 1 : 0))
    std::abort();
  if (waiting_records(h).back() != slot) std::abort();  // the new one is the newest waiting
  if (after > 0) {
    advance_analyzed(h);
    if (!h.valid() || waiting_count(h) != after - 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input shorter than a header and a record is padded with zeros.
  std::vector<uint8_t> buf(kHeaderSize + kRecordSize, 0);
  std::memcpy(buf.data(), data, std::min(size, buf.size()));
  ClassifiedHeader h = ClassifiedHeader::decode(buf.data());
  if (h.first_line.size() > 256) std::abort();
  uint8_t enc[kHeaderSize];
  h.encode(enc);
  ClassifiedHeader h2 = ClassifiedHeader::decode(enc);
  if (h2.version != h.version || h2.analyzed_rec != h.analyzed_rec || h2.next_rec != h.next_rec ||
      h2.max_rec != h.max_rec || h2.analyzed_line != h.analyzed_line ||
      h2.first_line.size() > kFirstLineMax)
    std::abort();
  check_ring(h);
  // The same positions forced into range, so the ring checks see every state.
  h.version = kVersion;
  h.max_rec = kMaxRec;
  h.analyzed_line = 0;
  // The unsigned cast keeps the remainder from going negative: -1 counts as 65535. next_rec ends
  // in 1 to kMaxRec, while analyzed_rec may also be 0.
  h.next_rec = static_cast<int16_t>(1 + (static_cast<uint16_t>(h.next_rec) % kMaxRec));
  h.analyzed_rec = static_cast<int16_t>(static_cast<uint16_t>(h.analyzed_rec) % (kMaxRec + 1));
  check_ring(h);
  check_record(buf.data() + kHeaderSize);
  return 0;
}
