// The classification dictionary and the classified analysis file.
#include "logscan/analysis_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/sys.h"

namespace qlx::analysis {

namespace {

// Assembles the value byte by byte, lowest first, so the file reads the same on every host and p
// needs no alignment. Bytes 01 02 00 00 give 513. Widening to unsigned before the shift keeps the
// top byte out of the sign bit of an int.
int32_t get_i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}
int16_t get_i16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}
void put_i32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
void put_i16(uint8_t* p, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}
// A text field: up to its first NUL, never past the field.
std::string get_text(const uint8_t* p, size_t field) {
  const void* nul = std::memchr(p, 0, field);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : field;
  return std::string(reinterpret_cast<const char*>(p), n);
}
// Writes at most field-1 characters and a NUL; the rest of the field is zero.
void put_text(uint8_t* p, size_t field, std::string_view s) {
  std::memset(p, 0, field);
  // A 12-byte field keeps at most 11 characters; the cleared field already supplies the closing
  // NUL.
  size_t n = std::min(s.size(), field - 1);
  std::memcpy(p, s.data(), n);
}

// All of len bytes at off (a file that ends before them fails).
bool full_pread(int fd, uint8_t* buf, size_t len, off_t off) {
  auto n = sys::pread_full(fd, buf, len, off);
  return n && *n == len;
}

bool full_pwrite(int fd, const uint8_t* buf, size_t len, off_t off) {
  return sys::pwrite_all(fd, std::string_view(reinterpret_cast<const char*>(buf), len), off).ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<Dictionary> Dictionary::parse(std::string_view image) {
  // Without a full header there is no record count to read, so this is the one case that gives no
  // dictionary.
  if (image.size() < kDicHeaderSize) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(image.data());
  const int32_t announced = get_i32(p + 44);
  // Counts whole records only; a partial one at the end is left out.
  const size_t available = (image.size() - kDicHeaderSize) / kDicRecordSize;
  int32_t count = announced < 0 ? 0 : announced;
  Dictionary d;
  // A truncated file is still used: with 10 records announced and room for 7, the first 7 are
  // loaded and complete_ becomes false.
  if (available < static_cast<size_t>(count)) {
    count = static_cast<int32_t>(available);
    d.complete_ = false;
  }
  d.count_ = count;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* r = p + kDicHeaderSize + static_cast<size_t>(i) * kDicRecordSize;
    DictionaryEntry e;
    e.event_id = get_i32(r + 8);
    e.log_type = get_i32(r + 16);
    e.message = get_i32(r + 36);
    d.by_id_[e.event_id] = e;  // the last equal record wins
  }
  return d;
}

// The current dictionary is replaced only after a successful parse, so on any error it stays as it
// was. An image too short for its header is reported as a read error.
Dictionary::Error Dictionary::load(const std::string& path) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return Error::Open;
  auto read = sys::read_fd(fd->get());
  if (!read) return Error::Read;
  const std::string& image = *read;
  auto d = parse(image);
  if (!d) return Error::Read;
  *this = std::move(*d);
  return Error::None;
}

// The pointer leads into the map and does not outlast a later load.
const DictionaryEntry* Dictionary::find(int32_t event_id) const {
  auto it = by_id_.find(event_id);
  return it == by_id_.end() ? nullptr : &it->second;
}

// Builds an image that parse reads back, with the same offsets; bytes that belong to no field stay
// zero. Entries with equal ids are all written, and parse then keeps the last.
std::string make_dictionary(const std::vector<DictionaryEntry>& entries) {
  std::string img(kDicHeaderSize + entries.size() * kDicRecordSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(img.data());
  put_i32(p + 44, static_cast<int32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* r = p + kDicHeaderSize + i * kDicRecordSize;
    put_i32(r + 8, entries[i].event_id);
    put_i32(r + 16, entries[i].log_type);
    put_i32(r + 36, entries[i].message);
  }
  return img;
}

// ---------------------------------------------------------------------------------------

namespace {

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Takes the bytes as they are, without checking ranges; call valid before using the record
// numbers. The offsets must match those in encode.
ClassifiedHeader ClassifiedHeader::decode(const uint8_t* p) {
  ClassifiedHeader h;
  h.version = static_cast<uint32_t>(get_i32(p));
  h.analyzed_rec = get_i16(p + 4);
  h.next_rec = get_i16(p + 8);
  h.max_rec = get_i16(p + 12);
  h.update_time = get_i32(p + 16);
  h.log_dev = get_u64(p + 20);
  h.log_inode = get_u64(p + 28);
  h.handover_tries = get_i16(p + 36);
  h.analyzed_line = static_cast<uint32_t>(get_i32(p + 72));
  h.first_line = get_text(p + 77, 256);
  return h;
}

void ClassifiedHeader::encode(uint8_t* p) const {
  // The callers' buffers may be uninitialised, so the gaps between the fields are cleared here as
  // well.
  std::memset(p, 0, kHeaderSize);
  put_i32(p, static_cast<int32_t>(version));
  put_i16(p + 4, analyzed_rec);
  put_i16(p + 8, next_rec);
  put_i16(p + 12, max_rec);
  put_i32(p + 16, update_time);
  put_u64(p + 20, log_dev);
  put_u64(p + 28, log_inode);
  put_i16(p + 36, handover_tries);
  put_i32(p + 72, static_cast<int32_t>(analyzed_line));
  put_text(p + 77, 256, first_line);
}

// next_rec names a slot to write and starts at 1, while analyzed_rec may be 0, when no record has
// been handed over yet. The ring arithmetic below relies on these ranges.
bool ClassifiedHeader::valid() const {
  return version == kVersion && max_rec == kMaxRec && next_rec >= 1 && next_rec <= kMaxRec &&
         analyzed_rec >= 0 && analyzed_rec <= kMaxRec;
}

ClassifiedRecord ClassifiedRecord::decode(const uint8_t* p) {
  ClassifiedRecord r;
  r.group_count = get_i16(p);
  r.kind = static_cast<char>(p[2]);
  r.flags = p[3];
  r.time = get_i32(p + 4);
  r.unit = get_text(p + 8, 128);
  r.message = get_text(p + 136, 12);
  r.event_id = get_i32(p + 148);
  r.line = get_text(p + 152, 512);
  return r;
}

// Text that does not fit is cut: unit at 127 characters, message at 11 and line at 511. A record
// read back can therefore differ from the one written.
void ClassifiedRecord::encode(uint8_t* p) const {
  std::memset(p, 0, kRecordSize);
  put_i16(p, group_count);
  p[2] = static_cast<uint8_t>(kind);
  p[3] = flags;
  put_i32(p + 4, time);
  put_text(p + 8, 128, unit);
  put_text(p + 136, 12, message);
  put_i32(p + 148, event_id);
  put_text(p + 152, 512, line);
}

// ---------------------------------------------------------------------------------------

int waiting_count(const ClassifiedHeader& h) {
  int a = h.analyzed_rec % kMaxRec;  // 0 and MaxRec both stand before record 1
  // Were kMaxRec 10, next_rec 3 and analyzed_rec 8 would give -6, corrected to 4: records 9, 10, 1
  // and 2 wait.
  int w = (h.next_rec - 1 - a) % kMaxRec;
  if (w < 0) w += kMaxRec;
  return w;
}

std::vector<int> waiting_records(const ClassifiedHeader& h) {
  std::vector<int> out;
  int w = waiting_count(h);
  out.reserve(static_cast<size_t>(w));
  int n = h.analyzed_rec % kMaxRec;
  for (int i = 0; i < w; ++i) {
    // Steps through 1 to kMaxRec without ever giving 0; from the last record the remainder is 0
    // and the next number is 1.
    n = n % kMaxRec + 1;
    out.push_back(n);
  }
  return out;
}

void advance_analyzed(ClassifiedHeader& h) {
  h.analyzed_rec = static_cast<int16_t>(h.analyzed_rec >= kMaxRec ? 1 : h.analyzed_rec + 1);
  // The tries counted so far belong to the record just passed, so the next one starts from zero.
  h.handover_tries = 0;
}

// Changes only the header in memory; the caller still has to store the record in the returned slot
// and write the header.
int append_slot(ClassifiedHeader& h, int& skipped) {
  // The ring holds at most kMaxRec - 1 waiting records, since a full turn would bring the count
  // back to 0. Were kMaxRec 10, next_rec 9 and analyzed_rec 9 mean nine waiting: record 10 is
  // given up, slot 9 is returned, and 1 to 9 now wait.
  if (waiting_count(h) == kMaxRec - 1) {
    // Writing now would make every waiting record look handed over: give up the oldest.
    advance_analyzed(h);
    ++skipped;
  }
  int n = h.next_rec;
  h.next_rec = static_cast<int16_t>(n >= kMaxRec ? 1 : n + 1);
  return n;
}

// ---------------------------------------------------------------------------------------

std::string ClassifiedFile::fresh_image() {
  std::string img(kFileSize, '\0');
  ClassifiedHeader h;
  h.encode(reinterpret_cast<uint8_t*>(img.data()));
  return img;
}

// Builds the file under a temporary name and gives it its real name only when complete, so no
// other process finds a half-written file at path.
ClassifiedFile::Created ClassifiedFile::create_if_missing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Created::Existed;
  // Only a missing file is a reason to create one; another stat error, such as a denied directory,
  // is a failure.
  if (errno != ENOENT) return Created::Failed;
  // The temporary file lies in the same directory because a hard link cannot cross file systems.
  std::string tmpl = path + ".XXXXXX";
  sys::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return Created::Failed;
  // The header, then the zero records from one small zero block (the same bytes as
  // fresh_image(), without making 2.6 MB of fresh memory for them).
  static constexpr uint8_t kZeros[65536] = {};
  uint8_t head[kHeaderSize] = {};
  ClassifiedHeader().encode(head);
  bool ok = full_pwrite(fd.get(), head, kHeaderSize, 0);
  for (size_t at = kHeaderSize; ok && at < kFileSize; at += sizeof kZeros)
    ok = full_pwrite(fd.get(), kZeros, std::min(sizeof kZeros, kFileSize - at),
                     static_cast<off_t>(at));
  // mkostemp creates the file for its owner only, so the mode is widened here. The sync comes
  // before the link, so the name does not appear ahead of the contents.
  ok = ok && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  // Closing can still report a write error, so its result counts too.
  if (!fd.close()) ok = false;
  Created result = Created::Failed;
  if (ok) {
    // link refuses an existing name, where rename would replace a file that another run may
    // already be using.
    if (::link(tmpl.c_str(), path.c_str()) == 0)
      result = Created::Created;
    else if (errno == EEXIST)
      result = Created::Existed;  // another run made it meanwhile
  }
  ::unlink(tmpl.c_str());
  return result;
}

// The previous file is closed first, so after a failed open nothing is open. The result is the
// error code of the failed open, or 0.
int ClassifiedFile::open(const std::string& path, bool write) {
  close();
  auto fd = sys::open_fd(path, write ? O_RDWR : O_RDONLY);
  if (!fd) return fd.error().code;
  fd_ = std::move(*fd);
  path_ = path;
  return 0;
}

void ClassifiedFile::close() { fd_.reset(); }

long long ClassifiedFile::size() const {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return -1;
  return st.st_size;
}

// On failure h keeps its old contents.
bool ClassifiedFile::read_header(ClassifiedHeader& h) {
  uint8_t buf[kHeaderSize];
  if (!read_at(0, buf, sizeof buf)) return false;
  h = ClassifiedHeader::decode(buf);
  return true;
}

bool ClassifiedFile::write_header(const ClassifiedHeader& h) {
  uint8_t buf[kHeaderSize];
  h.encode(buf);
  return write_at(0, buf, sizeof buf);
}

bool ClassifiedFile::read_record(int n, ClassifiedRecord& r) {
  // Records are numbered from 1, so 0, which analyzed_rec may hold, is no record and is refused.
  if (n < 1 || n > kMaxRec) return false;
  uint8_t buf[kRecordSize];
  if (!read_at(record_offset(n), buf, sizeof buf)) return false;
  r = ClassifiedRecord::decode(buf);
  return true;
}

bool ClassifiedFile::write_record(int n, const ClassifiedRecord& r) {
  if (n < 1 || n > kMaxRec) return false;
  uint8_t buf[kRecordSize];
  r.encode(buf);
  return write_at(record_offset(n), buf, sizeof buf);
}

bool ClassifiedFile::read_at(size_t offset, uint8_t* buf, size_t len) {
  return fd_ && full_pread(fd_.get(), buf, len, static_cast<off_t>(offset));
}

bool ClassifiedFile::write_at(size_t offset, const uint8_t* buf, size_t len) {
  return fd_ && full_pwrite(fd_.get(), buf, len, static_cast<off_t>(offset));
}

// Waits until the lock is granted. The lock belongs to the open file description and not to the
// process, so two separate opens within one process also exclude each other.
bool ClassifiedFile::lock() {
  if (!fd_) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 reaches to the end of the file, however far it grows.
  fl.l_len = 0;
  int r = sys::retry_eintr([&] { return ::fcntl(fd_.get(), F_OFD_SETLKW, &fl); });
  if (r != 0) {
    // A descriptor opened read-only cannot take a write lock: a read lock keeps writers out.
    fl.l_type = F_RDLCK;
    r = sys::retry_eintr([&] { return ::fcntl(fd_.get(), F_OFD_SETLKW, &fl); });
  }
  return r == 0;
}

void ClassifiedFile::unlock() {
  if (!fd_) return;
  // The zeroed start and length cover the same whole-file range that lock took.
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd_.get(), F_OFD_SETLK, &fl);
}

}  // namespace qlx::analysis
