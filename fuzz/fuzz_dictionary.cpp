// The classification dictionary parser over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "analysis_file.h"

using namespace qlx::analysis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  auto d = Dictionary::parse(image);
  if (!d) return 0;
  if (d->count() < 0) std::abort();
  if (size < kDicHeaderSize || static_cast<size_t>(d->count()) > (size - kDicHeaderSize) / kDicRecordSize) std::abort();
  // Every record's id is found, and the entry found is the last record with that id.
  for (int32_t i = 0; i < d->count(); ++i) {
    const uint8_t* r = data + kDicHeaderSize + static_cast<size_t>(i) * kDicRecordSize;
    int32_t id;
    std::memcpy(&id, r + 8, 4);
    const DictionaryEntry* e = d->find(id);
    if (!e || e->event_id != id) std::abort();
  }
  if (d->count() > 0) {
    const uint8_t* last = data + kDicHeaderSize + static_cast<size_t>(d->count() - 1) * kDicRecordSize;
    int32_t id, type, msg;
    std::memcpy(&id, last + 8, 4);
    std::memcpy(&type, last + 16, 4);
    std::memcpy(&msg, last + 36, 4);
    const DictionaryEntry* e = d->find(id);
    if (!e || e->log_type != type || e->message != msg) std::abort();
  }
  return 0;
}
