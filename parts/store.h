#pragma once
// The listfile: parts error records one after another, oldest first. A Store that changes
// the file is used only under the parts lock, so no other run changes it meanwhile; a
// reader takes no lock and reads the one file it opened. Changes reach
// the file in ways a killed run cannot leave half done: one field patched with one write,
// one record appended with one write (a torn tail is cut at the next open), and every
// other rewrite through a new file that is synced and renamed over the old one.
//
// The records are read from the file when they are asked for, in large pieces through one
// buffer that is used again for every piece: a scan costs about what copying the store
// costs, whatever its size, and no more memory than the buffer. (Mapping the file costs
// more: every first touch of a mapped page faults, and on virtual machines those faults and
// the misses that follow them cost several times the copy.)
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/sys.h"
#include "parts/record.h"

namespace qlx::parts {

class Store {
 public:
  explicit Store(std::string listfile) : path_(std::move(listfile)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the listfile (created 0644 when missing) and cuts a torn tail to whole records
  // (trace, W1620). false when the store is unreadable (traced).
  bool open();
  // Opens the listfile for reading only, without the parts lock: the records are read from
  // the file opened (a missing file is an empty store), up to the size it had when it was
  // opened. A size that is not whole records may be an append in progress: then `take_lock`
  // is called, which waits for any change to end, and the store is opened as by open(),
  // which repairs a torn tail.
  bool open_for_reading(const std::function<void()>& take_lock);

  size_t size() const { return len_ / kRecordSize; }
  size_t size_bytes() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::string& path() const { return path_; }

  // Calls `visit` with the index and the bytes of each record, from the first, until it
  // returns true; the view is valid only during the call. Returns the index of the record
  // at which `visit` returned true, size() when it never did, or -1 when the store could
  // not be read (traced, errno set).
  long scan(const std::function<bool(size_t, const RecordView&)>& visit);
  // Index of the first record with exactly this eid in `index`, -1 when there is none.
  // false when the store could not be read (traced, errno set).
  bool find_eid(std::string_view eid, long& index);
  // The bytes of record i, or of all records. false when they could not be read (traced,
  // errno set).
  bool read_record(size_t i, std::string& out);
  bool read_all(std::string& out);

  // Writes `len` bytes at `offset` of record i with one write and syncs. false (errno set)
  // on failure.
  bool patch(size_t i, size_t offset, const void* bytes, size_t len);
  bool patch_i32(size_t i, size_t offset, int32_t v) { return patch(i, offset, &v, sizeof v); }

  // Appends one encoded record with one write and syncs; on failure the file is cut back to
  // its old length. false (errno set) on failure.
  bool append(const std::string& record);

  // Replaces the whole store with `records` (whole encoded records): written to
  // "<listfile>.new", synced, renamed over the listfile, directory synced. On failure the
  // old store stays as it was. false (errno set) on failure. Once the store is replaced the
  // new file is opened; when that fails (traced), this Store is closed: its later calls fail.
  bool replace(std::string_view records);

 private:
  // Reads `len` bytes at `at` of the records into `to`; false (traced, errno set) when the
  // file cannot be read or ends before them.
  bool read_at(size_t at, char* to, size_t len);

  std::string path_;
  sys::UniqueFd fd_;
  bool writable_ = false;  // opened by open(), under the parts lock
  // The records are the first len_ bytes of the file fd_ names.
  size_t len_ = 0;
  // The piece buffer of scan, made at the first scan.
  std::unique_ptr<char[]> piece_;
};

// sys::write_file_atomic with the file's exact mode, synced with its directory, in this
// library's convention: false (errno set) on failure; the old file is unchanged then.
bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode);

}  // namespace qlx::parts
