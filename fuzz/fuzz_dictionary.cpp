// The classification dictionary parser over arbitrary bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logscan/analysis_file.h"

using namespace qlx::analysis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  auto d = Dictionary::parse(image);
  if (size < kDicHeaderSize) {
    if (d) std::abort();  // no header: no dictionary
    return 0;
  }
  if (!d) std::abort();
  if (d->count() < 0) std::abort();
  // The records held: those announced, as far as the image reaches; complete() tells
  // whether all of them were there.
  int32_t announced;
  std::memcpy(&announced, data + 44, 4);
  const size_t available = (size - kDicHeaderSize) / kDicRecordSize;
  const size_t want = announced < 0 ? 0 : static_cast<size_t>(announced);
  if (static_cast<size_t>(d->count()) != std::min(want, available)) std::abort();
  if (d->complete() != (want <= available)) std::abort();
  // Every record's id is found, and the entry found is the last record with that id.
  for (int32_t i = 0; i < d->count(); ++i) {
    const uint8_t* r = data + kDicHeaderSize + static_cast<size_t>(i) * kDicRecordSize;
    int32_t id;
    std::memcpy(&id, r + 8, 4);
    const DictionaryEntry* e = d->find(id);
    if (!e || e->event_id != id) std::abort();
  }
  if (d->count() > 0) {
    const uint8_t* last =
        data + kDicHeaderSize + static_cast<size_t>(d->count() - 1) * kDicRecordSize;
    int32_t id, type, msg;
    std::memcpy(&id, last + 8, 4);
    std::memcpy(&type, last + 16, 4);
    std::memcpy(&msg, last + 36, 4);
    const DictionaryEntry* e = d->find(id);
    if (!e || e->log_type != type || e->message != msg) std::abort();
  }
  return 0;
}
