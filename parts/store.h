#pragma once
// The listfile: parts error records one after another, oldest first. A Store is used only
// under the parts lock, so no other run changes the file while it is open. Changes reach
// the file in ways a killed run cannot leave half done: one field patched with one write,
// one record appended with one write (a torn tail is cut at the next open), and every
// other rewrite through a new file that is synced and renamed over the old one.
#include <string>
#include <string_view>
#include <vector>

#include "parts/record.h"

namespace qlx::parts {

class Store {
 public:
  explicit Store(std::string listfile) : path_(std::move(listfile)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the listfile (created 0644 when missing), cuts a torn tail to whole records
  // (trace, W1620) and reads all records. false when the store is unreadable (traced).
  bool open();

  size_t size() const { return len_ / kRecordSize; }
  bool empty() const { return len_ == 0; }
  RecordView at(size_t i) const { return RecordView(base_ + i * kRecordSize); }
  std::string_view bytes() const { return {base_, len_}; }
  const std::string& path() const { return path_; }

  // Index of the first record with exactly this eid, or -1.
  long find_eid(std::string_view eid) const;

  // Writes `len` bytes at `offset` of record i with one write and syncs. false (errno set)
  // on failure; the copy in memory follows the file.
  bool patch(size_t i, size_t offset, const void* bytes, size_t len);
  bool patch_i32(size_t i, size_t offset, int32_t v) { return patch(i, offset, &v, sizeof v); }

  // Appends one encoded record with one write and syncs; on failure the file is cut back to
  // its old length. false (errno set) on failure.
  bool append(const std::string& record);

  // Replaces the whole store with `records` (whole encoded records): written to
  // "<listfile>.new", synced, renamed over the listfile, directory synced. On failure the
  // old store stays as it was. false (errno set) on failure.
  bool replace(std::string records);

 private:
  void unmap();

  std::string path_;
  int fd_ = -1;
  // The records: a read-only shared mapping of the listfile (writes go through the
  // descriptor and show in it), or `owned_` after the store was replaced. The file is never
  // shrunk under the mapping: every run that changes it holds the parts lock.
  void* map_ = nullptr;
  size_t map_len_ = 0;
  std::string owned_;
  const char* base_ = "";
  size_t len_ = 0;
};

// sys::write_file_atomic with the file's exact mode, synced with its directory, in this
// library's convention: false (errno set) on failure; the old file is unchanged then.
bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode);

}  // namespace qlx::parts
