/*
 * Keeps the records in one file, each at its index times kRecordSize. open and open_for_reading
 * set up the state the other methods share: the descriptor, the length len_ and writable_. Reads
 * go through read_at, which is bounded by len_ and not by the file's present size; scan runs over
 * it piece by piece, and find_eid is a scan. patch, append and replace fail with EINVAL while
 * writable_ is false.
 */
#include "parts/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/event.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx::parts {

namespace {

// Records per piece of a scan: about 128 KiB, which stays in the caches between the copy
// into the buffer and the look at the records.
constexpr size_t kPieceRecords = 52;

}  // namespace

bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
  auto st = sys::write_file_atomic(path, content, {.mode = mode, .ignore_umask = true});
  // Carries the error over into errno, which callers of this bool form read after a failure.
  if (!st) errno = st.error().code;
  return st.ok();
}

Store::~Store() = default;

// Creates a missing store as an empty one. It may cut the file and removes the leftover ".new"
// file, which is why open_for_reading takes the lock before coming here.
bool Store::open() {
  fd_.reset();
  len_ = 0;
  writable_ = false;
  auto fd = sys::open_fd(path_, O_RDWR | O_CREAT, 0644);
  if (!fd) {
    trprintf("Error:maplist:open error:errno=%d\n", fd.error().code);
    return false;
  }
  fd_ = std::move(*fd);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    trprintf("Error:maplist:stat error:errno=%d\n", errno);
    return false;
  }
  off_t size = st.st_size;
  if (size % static_cast<off_t>(kRecordSize) != 0) {
    trprintf("Warning:listfile is inappropriate size.%d (%d)\n", static_cast<int>(size),
             static_cast<int>(kRecordSize));
    event("W1620:listfile in QLX_data is inappropriate size.\n");
    // Drops an incomplete last record: 5000 bytes become 4960, two records. If the cut fails, len_
    // still leaves the odd bytes out.
    size -= size % static_cast<off_t>(kRecordSize);
    if (::ftruncate(fd_.get(), size) != 0 || ::fsync(fd_.get()) != 0)
      trprintf("Error:maplist:truncate:errno=%d\n", errno);
  }
  // a new store that a killed run left unfinished is of no use to anyone
  ::unlink((path_ + ".new").c_str());
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  writable_ = true;
  len_ = static_cast<size_t>(size);
  trprintf("Info:reading listfile, %d byte (%d byte)\n", static_cast<int>(size),
           static_cast<int>(kRecordSize));
  return true;
}

// Works without the lock as long as the size is a whole number of records. A missing file is not
// created but counts as an empty store, with no descriptor and length 0.
bool Store::open_for_reading(const std::function<void()>& take_lock) {
  auto opened = sys::open_fd(path_, O_RDONLY);
  if (!opened && opened.error().code != ENOENT) {
    trprintf("Error:maplist:open error:errno=%d\n", opened.error().code);
    return false;
  }
  sys::UniqueFd fd = opened ? std::move(*opened) : sys::UniqueFd();
  size_t size = 0;
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      trprintf("Error:maplist:stat error:errno=%d\n", errno);
      return false;
    }
    // A directory can be opened read-only without an error, so the file type has to be checked
    // here.
    if (!S_ISREG(st.st_mode)) {
      trprintf("Error:maplist:read error:errno=%d\n", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return false;
    }
    size = static_cast<size_t>(st.st_size);
  }
  if (size % kRecordSize != 0) {
    // The size seen without the lock is not relied on: open measures it again under the lock, so
    // an append completed in the meantime is not cut off.
    fd.reset();
    take_lock();
    return open();
  }
  if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = std::move(fd);
  len_ = size;
  trprintf("Info:reading listfile, %d byte (%d byte)\n", static_cast<int>(len_),
           static_cast<int>(kRecordSize));
  return true;
}

bool Store::read_at(size_t at, char* to, size_t len) {
  // Stays EINVAL when there is no descriptor or the range goes past len_.
  int err = EINVAL;
  if (fd_ && at + len <= len_) {
    err = EIO;  // the file ends before the records it had when it was opened
    if (::lseek(fd_.get(), static_cast<off_t>(at), SEEK_SET) < 0) {
      err = errno;
    } else if (auto r = sys::read_full(fd_.get(), to, len); !r) {
      err = r.error().code;
    } else if (*r == len) {
      return true;
    }
  }
  trprintf("Error:maplist:read error:errno=%d\n", err);
  // Set after the trace call, which might itself change errno.
  errno = err;
  return false;
}

// Returns the index at which visit returned true, size() if it never did, or -1 on a failed read.
// 100 records are read as 52 and then 48. The view points into piece_, which the next read
// overwrites, so visit must copy what it wants to keep and must not start another scan.
long Store::scan(const std::function<bool(size_t, const RecordView&)>& visit) {
  // Allocated on the first scan and kept for later ones. It can stay uninitialised because read_at
  // fills the part that is used before any record is looked at.
  if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kPieceRecords * kRecordSize);
  const size_t n = size();
  for (size_t first = 0; first < n; first += kPieceRecords) {
    const size_t count = std::min(kPieceRecords, n - first);
    if (!read_at(first * kRecordSize, piece_.get(), count * kRecordSize)) return -1;
    for (size_t k = 0; k < count; ++k)
      if (visit(first + k, RecordView(piece_.get() + k * kRecordSize)))
        return static_cast<long>(first + k);
  }
  return static_cast<long>(n);
}

// Returns true even when no record matches, with index -1; false means the read failed and leaves
// index untouched.
bool Store::find_eid(std::string_view eid, long& index) {
  long at = scan([eid](size_t, const RecordView& v) { return v.eid() == eid; });
  if (at < 0) return false;
  index = static_cast<size_t>(at) < size() ? at : -1;
  return true;
}

bool Store::read_record(size_t i, std::string& out) {
  out.resize(kRecordSize);
  return read_at(i * kRecordSize, out.data(), kRecordSize);
}

bool Store::read_all(std::string& out) {
  out.resize(len_);
  // An empty store may have no descriptor, and read_at would report that as an error.
  return len_ == 0 || read_at(0, out.data(), len_);
}

// Overwrites bytes in place: four bytes at field::count of record 2 go to 2 * 2480 + 36 = 4996.
// Only the end of the store is checked, so the caller must keep offset plus len within the record.
bool Store::patch(size_t i, size_t offset, const void* bytes, size_t len) {
  size_t at_byte = i * kRecordSize + offset;
  if (!writable_ || at_byte + len > len_) {
    errno = EINVAL;
    return false;
  }
  return sys::pwrite_all(fd_.get(), std::string_view(static_cast<const char*>(bytes), len),
                         static_cast<off_t>(at_byte))
             .ok() &&
         ::fdatasync(fd_.get()) == 0;
}

bool Store::append(const std::string& record) {
  if (!writable_ || record.size() != kRecordSize) {
    errno = EINVAL;
    return false;
  }
  off_t end = static_cast<off_t>(len_);
  if (!sys::pwrite_all(fd_.get(), record, end).ok() || ::fdatasync(fd_.get()) != 0) {
    // Saved because cutting the file back can change errno. The cut removes a partly written
    // record, so the size stays a multiple of kRecordSize.
    int e = errno;
    if (::ftruncate(fd_.get(), end) == 0) ::fdatasync(fd_.get());
    errno = e;
    return false;
  }
  // Grows only after the sync succeeded, so a failed append leaves the record count as it was.
  len_ += kRecordSize;
  return true;
}

// Takes the complete new contents as whole records; an empty text passes the check and empties the
// store.
bool Store::replace(std::string_view records) {
  if (!writable_ || records.size() % kRecordSize != 0) {
    errno = EINVAL;
    return false;
  }
  if (!write_file_atomic(path_, records, 0644)) return false;
  // The descriptor still names the old file: the new one is opened in its place. The
  // replacement is done whatever happens here; a new file that cannot be opened leaves this
  // Store closed, so that its later calls fail (traced) instead of finding no records.
  fd_.reset();
  writable_ = false;
  // Set before the open so that, if it fails, a scan of a non-empty store still tries to read and
  // gets an error.
  len_ = records.size();
  auto fd = sys::open_fd(path_, O_RDWR);
  if (!fd) {
    trprintf("Error:maplist:open error:errno=%d\n", fd.error().code);
    return true;
  }
  fd_ = std::move(*fd);
  writable_ = true;
  return true;
}

}  // namespace qlx::parts
