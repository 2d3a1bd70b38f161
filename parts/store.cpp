#include "parts/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/event.h"
#include "common/sys.h"
#include "common/trace.h"

namespace qlx::parts {

bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
  auto st = sys::write_file_atomic(path, content, {.mode = mode, .ignore_umask = true});
  if (!st) errno = st.error().code;
  return st.ok();
}

Store::~Store() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
}

void Store::unmap() {
  if (map_ != nullptr && ::munmap(map_, map_len_) != 0)
    trprintf("Error:munmap address=%08lx errno=%d\n", reinterpret_cast<unsigned long>(map_), errno);
  map_ = nullptr;
  map_len_ = 0;
}

bool Store::open() {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    trprintf("Error:maplist:open error:errno=%d\n", errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    trprintf("Error:maplist:stat error:errno=%d\n", errno);
    return false;
  }
  off_t size = st.st_size;
  if (size % static_cast<off_t>(kRecordSize) != 0) {
    trprintf("Warning:listfile is inappropriate size.%d (%d)\n", static_cast<int>(size),
             static_cast<int>(kRecordSize));
    event("W1620:listfile in QLX_data is inappropriate size.\n");
    size -= size % static_cast<off_t>(kRecordSize);
    if (::ftruncate(fd_, size) != 0) {
      trprintf("Error:maplist:truncate:errno=%d\n", errno);
    } else {
      ::fsync(fd_);
    }
  }
  // a new store that a killed run left unfinished is of no use to anyone
  ::unlink((path_ + ".new").c_str());
  if (size > 0) {
    // The scans read a few fields of each record: the mapping is filled in by the faults
    // of the first touches (the kernel maps a run of cached pages around each), which costs
    // less than filling it all up front (MAP_POPULATE) or copying the store into memory.
    void* m = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
      trprintf("Error:maplist:mmap error:errno=%d\n", errno);
      return false;
    }
    map_ = m;
    map_len_ = static_cast<size_t>(size);
    base_ = static_cast<const char*>(m);
  }
  len_ = static_cast<size_t>(size);
  trprintf("Info:reading listfile, %d byte (%d byte)\n", static_cast<int>(size),
           static_cast<int>(kRecordSize));
  return true;
}

bool Store::open_for_reading(const std::function<void()>& take_lock) {
  sys::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  std::string records;
  if (!fd) {
    if (errno != ENOENT) {
      trprintf("Error:maplist:open error:errno=%d\n", errno);
      return false;
    }
  } else {
    auto r = sys::read_fd(fd.get());
    if (!r) {
      trprintf("Error:maplist:read error:errno=%d\n", r.error().code);
      return false;
    }
    records = std::move(*r);
  }
  if (records.size() % kRecordSize != 0) {
    take_lock();
    return open();
  }
  owned_ = std::move(records);
  base_ = owned_.data();
  len_ = owned_.size();
  trprintf("Info:reading listfile, %d byte (%d byte)\n", static_cast<int>(len_),
           static_cast<int>(kRecordSize));
  return true;
}

long Store::find_eid(std::string_view eid) const {
  for (size_t i = 0; i < size(); ++i)
    if (at(i).eid() == eid) return static_cast<long>(i);
  return -1;
}

bool Store::patch(size_t i, size_t offset, const void* bytes, size_t len) {
  size_t at_byte = i * kRecordSize + offset;
  if (fd_ < 0 || at_byte + len > len_) {
    errno = EINVAL;
    return false;
  }
  if (!sys::pwrite_all(fd_, std::string_view(static_cast<const char*>(bytes), len),
                       static_cast<off_t>(at_byte))
           .ok() ||
      ::fdatasync(fd_) != 0)
    return false;
  // a shared mapping shows the write; a replaced store keeps its own copy
  if (map_ == nullptr) std::memcpy(owned_.data() + at_byte, bytes, len);
  return true;
}

bool Store::append(const std::string& record) {
  if (fd_ < 0 || record.size() != kRecordSize) {
    errno = EINVAL;
    return false;
  }
  off_t end = static_cast<off_t>(len_);
  if (!sys::pwrite_all(fd_, record, end).ok() || ::fdatasync(fd_) != 0) {
    int e = errno;
    if (::ftruncate(fd_, end) == 0) ::fdatasync(fd_);
    errno = e;
    return false;
  }
  // map the grown file (or, when that fails, keep a copy)
  size_t grown = len_ + kRecordSize;
  void* m = ::mmap(nullptr, grown, PROT_READ, MAP_SHARED, fd_, 0);
  if (m != MAP_FAILED) {
    unmap();
    map_ = m;
    map_len_ = grown;
    base_ = static_cast<const char*>(m);
  } else {
    std::string copy(base_, len_);
    copy += record;
    unmap();
    owned_ = std::move(copy);
    base_ = owned_.data();
  }
  len_ = grown;
  return true;
}

bool Store::replace(std::string records) {
  if (records.size() % kRecordSize != 0) {
    errno = EINVAL;
    return false;
  }
  if (!write_file_atomic(path_, records, 0644)) return false;
  // the descriptor still names the old file: open the new one
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ::close(fd_);
  fd_ = fd;
  unmap();
  owned_ = std::move(records);
  base_ = owned_.data();
  len_ = owned_.size();
  return true;
}

}  // namespace qlx::parts
