// The classified message files (see aux_msgfile.h).
#include "patrol/aux_msgfile.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/qlx_format.h"
#include "common/sys.h"

namespace qlx::patrol {

// Keeps a ring of fixed-size records in a locked file: it creates the file, appends records, reads
// them back and marks them as handed on. msg_file_open has to succeed first, as it takes the lock
// and loads the header that the other calls use for their range checks. The public header member
// is the working copy; msg_file_write and mark_analyzed change it and then store it with
// write_header. Numbers pass through put32 and get32 byte by byte, so the file does not depend on
// the host's byte order.
volatile std::sig_atomic_t g_parts_timeout = 0;

void parts_timeout_handler(int) {
  g_parts_timeout = 1;
  // With both the value and the interval at zero, setitimer disarms the timer, so it does not fire
  // again.
  struct itimerval off {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

std::string msg_file_path(const std::string& data_dir, MsgFileKind kind) {
  return data_dir + (kind == MsgFileKind::Analysis ? "/DISK_messages_classified_analysis"
                                                   : "/DISK_messages_classified_prognosis");
}

// Once the ring has been full, the slot that will be overwritten next holds the oldest data.
void set_oldrec(MsgHeader& h) { h.oldest = h.wrapped ? h.next : 1; }

namespace {

// The lowest byte goes first: 0x01000000 is stored as 00 00 00 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put_text(uint8_t* p, size_t field, const std::string& s) {
  std::memset(p, 0, field);
  // The field was zeroed above: the copy leaves its last byte as the terminator.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(p, s.data(), std::min(s.size(), field - 1));
}
// strnlen stops at the end of the field, so a field without a terminator is not read past.
std::string get_text(const uint8_t* p, size_t field) {
  const auto* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, field));
}

// Reads or writes all of a record's bytes at `off`; false with errno set (EIO for a file
// shorter than its layout).
bool pwrite_all(int fd, const uint8_t* data, size_t len, off_t off) {
  auto st = sys::pwrite_all(fd, std::string_view(reinterpret_cast<const char*>(data), len), off);
  // The callers report errno, so the code of the status is copied there.
  if (!st) errno = st.error().code;
  return st.ok();
}
bool pread_all(int fd, uint8_t* data, size_t len, off_t off) {
  auto n = sys::pread_full(fd, data, len, off);
  if (!n)
    errno = n.error().code;
  else if (*n != len)
    errno = EIO;
  return n && *n == len;
}

// Record 1 lies at 176 + 144 = 320 and record 3 at 608. n must be at least 1, since n - 1 is
// unsigned and wraps for 0.
off_t record_offset(uint32_t n) {
  return static_cast<off_t>(kMsgAreaSize + kMsgRecordSize) +
         static_cast<off_t>(n - 1) * static_cast<off_t>(kMsgRecordSize);
}

}  // namespace

MsgFile::MsgFile(std::function<void(const std::string&)> report) : report_(std::move(report)) {}

MsgFile::~MsgFile() {
  if (fd_) msg_file_close();
}

void MsgFile::report(const char* fmt, ...) {
  // Without a callback the text is not even formatted.
  if (!report_) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = qlx::vformat(fmt, ap);
  va_end(ap);
  report_(text);
}

int MsgFile::msg_file_create(const std::string& path, uint32_t records) {
  if (records == 0) return -1;
  // The extra record is the header record: 10 records need 176 + 11 * 144 = 1760 bytes.
  std::string data(kMsgAreaSize + kMsgRecordSize * (static_cast<size_t>(records) + 1), '\0');
  auto* b = reinterpret_cast<uint8_t*>(data.data());
  put32(b, kMsgVersion);
  put32(b + 4, kMsgRecordSize);
  put32(b + 8, records);
  uint8_t* h = b + kMsgAreaSize;
  // Next and oldest start at record 1; the analyzed mark and the wrapped flag stay zero from the
  // fill above.
  put32(h, 1);
  put32(h + 8, 1);
  put32(h + 16, static_cast<uint32_t>(::time(nullptr)));
  // An existing file keeps its records: only a new file is made.
  auto fd = sys::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) {
    report("Message File[create()]errno=%d\n", fd.error().code);
    return -1;
  }
  auto written = sys::write_all(fd->get(), data);
  bool ok = written && ::fsync(fd->get()) == 0;
  int err = written ? errno : written.error().code;
  if (!fd->close()) ok = false;
  // The unfinished file is removed, as O_EXCL would otherwise make the next attempt fail on it.
  if (!ok) {
    ::unlink(path.c_str());
    report("Message File[write()]errno=%d\n", err);
    return -1;
  }
  return 0;
}

int MsgFile::msg_file_open(const std::string& path, int lock_seconds) {
  // An object holds one file at a time; opening another first gives up the old lock.
  if (fd_) msg_file_close();
  auto fd = sys::open_fd(path, O_RDWR | O_NOFOLLOW);
  if (!fd) {
    report("Message File[open()]errno=%d\n", fd.error().code);
    return -1;
  }
  // The lock comes before the first read, so that the header is not read while another lock holder
  // is updating it.
  if (auto locked =
          sys::lockf_until(fd->get(), sys::Clock::now() + std::chrono::seconds(lock_seconds));
      !locked) {
    report("Message File[lockf()]errno=%d\n", locked.error().code);
    return -1;
  }
  // The descriptor becomes a member only once locked, so a failed wait leaves the object closed.
  fd_ = std::move(*fd);
  path_ = path;
  uint8_t area[kMsgAreaSize];
  if (!pread_all(fd_.get(), area, sizeof area, 0)) {
    report("Message Area[read()]errno=%d\n", errno);
    msg_file_close();
    return -1;
  }
  header.records = get32(area + 8);
  // A record count of zero is refused because msg_file_write takes a remainder by it.
  if (get32(area) != kMsgVersion || get32(area + 4) != kMsgRecordSize || header.records == 0) {
    report("Message Area[check]version=0x%08x\n", get32(area));
    msg_file_close();
    return -1;
  }
  if (msg_file_read() != 0) {
    msg_file_close();
    return -1;
  }
  return 0;
}

int MsgFile::msg_file_read() {
  uint8_t h[kMsgRecordSize];
  if (!fd_ || !pread_all(fd_.get(), h, sizeof h, kMsgAreaSize)) {
    report("Header Record[read()]errno=%d\n", !fd_ ? EBADF : errno);
    return -1;
  }
  header.next = get32(h);
  header.analyzed = get32(h + 4);
  header.oldest = get32(h + 8);
  header.wrapped = get32(h + 12);
  header.updated = get32(h + 16);
  // These ranges keep record_offset inside the ring; analyzed may be 0, meaning none, but next may
  // not.
  if (header.next < 1 || header.next > header.records || header.analyzed > header.records) {
    report("Header Record[check]next=%u analyzed=%u\n", header.next, header.analyzed);
    return -1;
  }
  return 0;
}

int MsgFile::write_header() {
  uint8_t h[kMsgRecordSize] = {};
  put32(h, header.next);
  put32(h + 4, header.analyzed);
  put32(h + 8, header.oldest);
  put32(h + 12, header.wrapped);
  put32(h + 16, header.updated);
  if (!pwrite_all(fd_.get(), h, sizeof h, kMsgAreaSize)) {
    report("Header Record[write()]errno=%d\n", errno);
    return -1;
  }
  return 0;
}

int MsgFile::msg_file_read_rec(uint32_t n, MsgRecord& rec) {
  uint8_t r[kMsgRecordSize];
  if (!fd_ || n < 1 || n > header.records) {
    report("Data Record[read()]record=%u\n", n);
    return -1;
  }
  if (!pread_all(fd_.get(), r, sizeof r, record_offset(n))) {
    report("Data Record[read()]errno=%d\n", errno);
    return -1;
  }
  rec.kind = static_cast<char>(r[0]);
  rec.level = r[1];
  rec.type = static_cast<char>(r[2]);
  rec.flags = r[3];
  rec.time = static_cast<int32_t>(get32(r + 4));
  rec.address = get32(r + 8);
  rec.device = get_text(r + 12, 32);
  rec.text = get_text(r + 44, 100);
  return 0;
}

// The data record is written before the header record. If the second write fails, the file's
// header still names the same slot as next.
int MsgFile::msg_file_write(const MsgRecord& rec) {
  if (!fd_) return -1;
  uint8_t r[kMsgRecordSize] = {};
  r[0] = static_cast<uint8_t>(rec.kind);
  r[1] = static_cast<uint8_t>(rec.level);
  r[2] = static_cast<uint8_t>(rec.type);
  r[3] = rec.flags;
  put32(r + 4, static_cast<uint32_t>(rec.time));
  put32(r + 8, rec.address);
  put_text(r + 12, 32, rec.device);
  put_text(r + 44, 100, rec.text);
  uint32_t n = header.next;
  // The record about to be replaced still waits for parts when the ring has come round to it.
  bool pending = header.wrapped && [&] {
    // The old record has to be read before the write below destroys its flags. Log records do not
    // count as waiting.
    MsgRecord old;
    return msg_file_read_rec(n, old) == 0 && old.kind == 'D' && (old.flags & kMsgHanded) == 0;
  }();
  if (!pwrite_all(fd_.get(), r, sizeof r, record_offset(n))) {
    report("Data Record[write()]errno=%d\n", errno);
    return -1;
  }
  if (pending) {
    report("Data was written in over the analyzed record.\n");
    // With the mark on the slot just overwritten, a walk that starts after the mark begins at the
    // oldest record left.
    header.analyzed = n;
  }
  // In a ring of 5, record 4 is followed by 5 and record 5 by 1.
  header.next = n % header.records + 1;
  // Next comes back to 1 only when the last slot has just been filled; from then on every slot
  // holds a record.
  if (header.next == 1) header.wrapped = 1;
  set_oldrec(header);
  header.updated = static_cast<uint32_t>(::time(nullptr));
  return write_header();
}

// The read checks the range of n and fetches the flags. Only the flag byte, at offset 3 of the
// record, is rewritten, so the rest of the record stays as it is.
int MsgFile::mark_analyzed(uint32_t n) {
  MsgRecord rec;
  if (msg_file_read_rec(n, rec) != 0) return -1;
  uint8_t flags = rec.flags | kMsgHanded;
  if (!pwrite_all(fd_.get(), &flags, 1, record_offset(n) + 3)) {
    report("Data Record[write()]errno=%d\n", errno);
    return -1;
  }
  header.analyzed = n;
  return write_header();
}

int MsgFile::msg_file_close() {
  // Closing twice does no harm: without an open file this returns 0.
  if (!fd_) return 0;
  ::lockf(fd_.get(), F_ULOCK, 0);
  if (auto closed = fd_.close(); !closed) {
    report("Message File[close()]errno=%d\n", closed.error().code);
    return -1;
  }
  return 0;
}

}  // namespace qlx::patrol
