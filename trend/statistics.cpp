// Statistics files and their writer.
#include "trend/statistics.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <new>

#include "common/ini.h"
#include "common/lock.h"
#include "common/sys.h"

namespace qlx::stats {

uint32_t get_u32(const std::string& image, size_t at) {
  if (at + 4 > image.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(image.data() + at);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::string& image, size_t at, uint32_t v) {
  if (at + 4 > image.size()) return;
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

namespace {

// The text of a fixed field up to its first NUL (or the whole field).
std::string field_text(const std::string& image, size_t at, size_t size) {
  std::string_view f(image.data() + at, size);
  return std::string(f.substr(0, f.find('\0')));
}

void put_field(std::string& image, size_t at, size_t size, std::string_view text) {
  std::fill_n(image.begin() + static_cast<long>(at), size, '\0');
  std::copy_n(text.begin(), std::min(size, text.size()), image.begin() + static_cast<long>(at));
}

size_t entry_at(uint32_t i) { return kTableOffset + static_cast<size_t>(i) * kEntrySize; }

size_t sample_at(uint32_t row, uint32_t slot) {
  return static_cast<size_t>(row) * kRowSize + static_cast<size_t>(slot - 1) * 8;
}

}  // namespace

HeadImage HeadImage::fresh(std::string_view abbreviation) {
  HeadImage h;
  put_field(h.bytes_, 0, kNameField - 1, std::string(abbreviation) + kHeadSuffix);
  put_u32(h.bytes_, 32, kVersion);
  put_u32(h.bytes_, 36, kTableOffset);
  put_u32(h.bytes_, 40, kEntrySize);
  put_u32(h.bytes_, 44, 0);
  put_u32(h.bytes_, 48, kMaxEntries);
  put_u32(h.bytes_, 52, 1);
  put_u32(h.bytes_, 56, 1);
  return h;
}

HeadImage HeadImage::from_bytes(std::string_view bytes) {
  HeadImage h;
  std::copy_n(bytes.begin(), std::min(bytes.size(), kHeadSize), h.bytes_.begin());
  return h;
}

std::string HeadImage::name() const { return field_text(bytes_, 0, kNameField); }

uint32_t HeadImage::stamp(uint32_t slot) const {
  if (slot < 1 || slot > kSlots) return 0;
  return get_u32(bytes_, 64 + static_cast<size_t>(slot - 1) * 4);
}

void HeadImage::set_stamp(uint32_t slot, uint32_t t) {
  if (slot < 1 || slot > kSlots) return;
  put_u32(bytes_, 64 + static_cast<size_t>(slot - 1) * 4, t);
}

Entry HeadImage::entry(uint32_t i) const {
  Entry e;
  if (i >= kMaxEntries) return e;
  const size_t at = entry_at(i);
  e.marker = get_u32(bytes_, at);
  e.abbreviation = field_text(bytes_, at + 4, kAbbreviationField);
  e.position = field_text(bytes_, at + 12, kPositionField);
  e.error_type = get_u32(bytes_, at + 56);
  e.index = get_u32(bytes_, at + 60);
  return e;
}

void HeadImage::set_entry(uint32_t i, const Entry& e) {
  if (i >= kMaxEntries) return;
  const size_t at = entry_at(i);
  put_u32(bytes_, at, e.marker);
  put_field(bytes_, at + 4, kAbbreviationField, e.abbreviation);
  put_field(bytes_, at + 12, kPositionField - 1, e.position);
  bytes_[at + 12 + kPositionField - 1] = '\0';
  put_u32(bytes_, at + 56, e.error_type);
  put_u32(bytes_, at + 60, e.index);
}

bool HeadImage::layout_ok() const {
  if (version() != kVersion || table_offset() != kTableOffset || entry_size() != kEntrySize ||
      max_entries() != kMaxEntries || entries_in_use() > kMaxEntries)
    return false;
  if (current_slot() < 1 || current_slot() > kSlots) return false;
  for (uint32_t i = 0; i < entries_in_use(); ++i) {
    Entry e = entry(i);
    if (e.position.empty()) break;
    if (e.index >= kMaxEntries) return false;
  }
  return true;
}

HeadImage HeadImage::adopt(std::string bytes) {
  bytes.resize(kHeadSize);
  return HeadImage(std::move(bytes));
}

DataImage DataImage::adopt(std::string bytes) {
  bytes.resize(kDataSize);
  return DataImage(std::move(bytes));
}

DataImage DataImage::from_bytes(std::string_view bytes) {
  DataImage d;
  std::copy_n(bytes.begin(), std::min(bytes.size(), kDataSize), d.bytes_.begin());
  return d;
}

Sample DataImage::sample(uint32_t row, uint32_t slot) const {
  if (row >= kMaxEntries || slot < 1 || slot > kSlots) return {};
  const size_t at = sample_at(row, slot);
  return {get_u32(bytes_, at), static_cast<int32_t>(get_u32(bytes_, at + 4))};
}

void DataImage::set_sample(uint32_t row, uint32_t slot, const Sample& s) {
  if (row >= kMaxEntries || slot < 1 || slot > kSlots) return;
  const size_t at = sample_at(row, slot);
  put_u32(bytes_, at, s.kind);
  put_u32(bytes_, at + 4, static_cast<uint32_t>(s.value));
}

StatisticsLine parse_statistics_line(std::string_view line) {
  StatisticsLine l;
  size_t semi = line.find(';');
  if (semi == 0 || line.empty()) return l;
  l.dev = std::string(line.substr(0, semi));
  l.fields = 1;
  if (semi == std::string_view::npos) return l;
  std::string_view rest = line.substr(semi + 1);
  size_t comma = rest.find(',');
  if (comma == 0 || rest.empty()) return l;
  l.position = std::string(rest.substr(0, comma));
  l.fields = 2;
  if (comma == std::string_view::npos) return l;
  std::string_view v = rest.substr(comma + 1);
  size_t b = v.find_first_not_of(sys::kCBlanks);
  if (b == std::string_view::npos) return l;
  v = v.substr(b);
  l.value = std::string(v.substr(0, v.find_first_of(sys::kCBlanks)));
  l.fields = 3;
  return l;
}

Sample sample_of(std::string_view value) {
  if (!value.empty()) {
    switch (value[0]) {
      case 'E':
        return {kKindError, 0};
      case 'C':
        return {kKindClear, 0};
      case 'O':
        return {kKindOther, 0};
      default:
        break;
    }
  }
  auto n = sys::parse_leading_int(value, INT32_MIN, INT32_MAX);
  return {kKindValue, n ? static_cast<int32_t>(n->value) : 0};
}

DeviceEntry read_device_entry(const std::string& device_file, const std::string& dev) {
  DeviceEntry d;
  d.category = GetPrivateProfileString(dev, "CATEGORY", "ERROR", device_file);
  d.abbreviation =
      GetPrivateProfileString(dev, "ABBREVIATION", "NO DATA", device_file, kAbbreviationField + 1);
  std::string type = GetPrivateProfileString(dev, "ERROR_TYPE", "NO DATA", device_file);
  if (type == "NONE") {
    d.error_type = 0;
  } else if (type.size() > 2 && type.compare(0, 2, "0x") == 0) {
    if (auto v = sys::parse_uint(type.substr(2), UINT32_MAX, 16)) d.error_type = *v;
  }
  return d;
}

std::string head_name(std::string_view dev, bool mb) {
  return (mb ? std::string(kMbPrefix) : std::string()) + std::string(dev) + kHeadSuffix;
}

std::string data_name(std::string_view dev, bool mb) {
  return (mb ? std::string(kMbPrefix) : std::string()) + std::string(dev) + kDataSuffix;
}

const char* device_file_name(bool mb) { return mb ? "device_file_mb" : "device_file"; }

std::string lock_name(std::string_view dev, bool mb) {
  return (mb ? std::string(kMbPrefix) : std::string()) + std::string(dev) + "_statistics_lock";
}

ReadImage read_image(const std::string& path, size_t size, std::string& out, size_t& got,
                     sys::FileId* id) {
  got = 0;
  out.clear();
  // Not blocking: a FIFO at the name must not hold the reader.
  auto fd = sys::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return errno == ENOENT ? ReadImage::Missing : ReadImage::OpenError;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return ReadImage::ReadError;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return ReadImage::NotRegular;
  }
  if (id != nullptr) *id = {st.st_dev, st.st_ino, static_cast<long long>(st.st_size)};
  out.resize(size);  // the one fill of the image: what the file does not hold stays zero
  auto n = sys::read_full(fd->get(), out.data(), size);
  if (!n) {
    errno = n.error().code;
    return ReadImage::ReadError;
  }
  got = *n;
  return ReadImage::Ok;
}

namespace {

// A device named by one call of the writer.
struct Touched {
  std::string dev;
  std::string head_path, data_path, lock_path;
  DeviceEntry entry;
  LockFile lock;
  LockStatus locked = LockStatus::Error;
  // Its images, once loaded (then it is written at the end of the call).
  std::optional<HeadImage> head;
  std::optional<DataImage> data;
  bool loaded() const { return head.has_value(); }
};

// How long a writer waits for another writer of the same device (one call's load, change
// and replacement of two files).
constexpr int kLockWaitSeconds = 60;

// A device name that can stand in a file name of QLX_data.
bool dev_name_ok(const std::string& dev) {
  return !dev.empty() && dev.size() <= kDevMax && dev.find('/') == std::string::npos &&
         dev != "." && dev != "..";
}

// Reads one file of a device into `out` (a missing file reads as empty, `got` 0); false
// after the trace and the event of a failure.
bool load_image(ModuleFrame& f, const std::string& path, size_t size, const char* word,
                std::string& out, size_t& got) {
  switch (read_image(path, size, out, got)) {
    case ReadImage::Ok:
      return true;
    case ReadImage::Missing:
      out.clear();
      return true;
    case ReadImage::OpenError:
      f.tr("[comlib] Error:open() was failure.\n");
      f.message(ModuleFrame::Msg::Open, path);
      return false;
    case ReadImage::NotRegular:  // a directory or a FIFO cannot be read as a statistics file
    case ReadImage::ReadError:
      break;
  }
  f.tr("[comlib] Error:fread() was failure.\n");
  f.message(ModuleFrame::Msg::Read, word);
  return false;
}

// The images of a device: its files, or fresh ones for a new device or a head this writer
// did not make. false after a failure.
bool load_device(ModuleFrame& f, Touched& t) {
  std::string head_bytes, data_bytes;
  size_t head_got = 0, data_got = 0;
  if (!load_image(f, t.head_path, kHeadSize, "*_statistics_head", head_bytes, head_got))
    return false;
  if (head_got == 0) {
    t.head = HeadImage::fresh(t.entry.abbreviation);
    t.data.emplace();
    return true;
  }
  if (!load_image(f, t.data_path, kDataSize, "*_statistics_data", data_bytes, data_got))
    return false;
  HeadImage head = HeadImage::adopt(std::move(head_bytes));
  if (!head.layout_ok()) {
    // Cut short or damaged: its table cannot be trusted to index the data file, so the
    // device starts afresh.
    f.tr("[comlib] Warning:Statistics head was broken. (file name:%s)\n", t.head_path.c_str());
    t.head = HeadImage::fresh(t.entry.abbreviation);
    t.data.emplace();
    return true;
  }
  t.head = std::move(head);
  if (data_bytes.empty())
    t.data.emplace();
  else
    t.data = DataImage::adopt(std::move(data_bytes));
  return true;
}

// Stores one sample in the device's images; false when the entry table is full.
bool store_sample(ModuleFrame& f, Touched& t, const std::string& position, const Sample& sample) {
  HeadImage& head = *t.head;
  DataImage& data = *t.data;
  const uint32_t slot = head.current_slot();
  uint32_t used = head.entries_in_use();
  for (uint32_t i = 0; i < used; ++i) {
    const Entry e = head.entry(i);
    if (e.position.empty()) {
      used = i;
      break;
    }
    if (e.position == position) {
      data.set_sample(e.index, slot, sample);
      return true;
    }
  }
  if (used >= kMaxEntries) {
    f.tr("[comlib] Warning:The statistics table of %s is full. (position:%s)\n", t.dev.c_str(),
         position.c_str());
    return false;
  }
  Entry e;
  e.marker = kEntryInUse;
  e.abbreviation = t.entry.abbreviation;
  e.position = position;
  e.error_type = t.entry.error_type.value_or(0);
  e.index = used;
  head.set_entry(used, e);
  data.set_sample(used, slot, sample);
  head.set_entries_in_use(used + 1);
  head.set_next_entry(head.next_entry() + 1);
  return true;
}

// The fixed work file beside a statistics file: only the holder of the device's lock writes
// it, and a stale one (of a killed writer) is replaced.
std::string work_path(const std::string& data_dir, const std::string& path) {
  return data_dir + "/." + path.substr(path.rfind('/') + 1) + ".new";
}

// Stamps and advances every device loaded by this call and replaces its files, data file
// first and head file last, in the order the devices were touched; then one directory sync.
int write_devices(ModuleFrame& f, std::vector<Touched>& devices, uint32_t stamp,
                  const std::string& data_dir) {
  bool renamed = false;
  auto replace = [&](const std::string& path, const std::string& bytes, const char* word) {
    sys::AtomicWrite aw;
    aw.mode = 0644;
    aw.durability = sys::Durability::File;
    aw.temp_path = work_path(data_dir, path);
    if (auto s = sys::write_file_atomic(path, bytes, aw); !s) {
      f.tr("[comlib] Error:write() was failure. (%s)\n", s.error().message().c_str());
      f.message(ModuleFrame::Msg::Write, word);
      return false;
    }
    renamed = true;
    return true;
  };
  int result = 0;
  for (Touched& t : devices) {
    if (!t.loaded()) continue;
    const uint32_t slot = t.head->current_slot();
    t.head->set_stamp(slot, stamp);
    t.head->set_current_slot(slot >= kSlots ? 1 : slot + 1);
    if (!replace(t.data_path, t.data->bytes(), "*_statistics_data") ||
        !replace(t.head_path, t.head->bytes(), "*_statistics_head")) {
      result = -2;
      break;
    }
  }
  // The renames reach the disk together; a directory that cannot be synced does not undo
  // them (the files are in place).
  if (renamed) {
    if (auto s = sys::sync_parent_dir(data_dir + "/."); !s)
      f.tr("[comlib] Warning:fsync() was failure. (%s)\n", s.error().message().c_str());
  }
  return result;
}

// The next line of the text up to its line feed; false when no complete line is left.
bool next_line(std::string_view text, size_t& pos, std::string_view& line) {
  const size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return false;  // the rest after the last line feed
  line = text.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

// The line's parts when it can be stored: two fields at least, each within its buffer, a
// device word that names a file of QLX_data. The position is cut to its field.
std::optional<StatisticsLine> usable_line(ModuleFrame& f, std::string_view line) {
  StatisticsLine l = parse_statistics_line(line);
  if (l.fields < 2) return std::nullopt;
  if (!dev_name_ok(l.dev) || l.position.size() > kPositionLineMax || l.value.size() > kValueMax) {
    f.tr("[comlib] Warning:The statistics line was refused. (line:%.*s)\n",
         static_cast<int>(std::min<size_t>(line.size(), 512)), line.data());
    return std::nullopt;
  }
  if (l.position.size() > kPositionMax) l.position.resize(kPositionMax);
  return l;
}

bool device_wanted(const DeviceEntry& de, bool category_off) {
  if (!category_off && (de.category.empty() || de.category == "ERROR")) return false;
  return de.error_type && !de.abbreviation.empty() && de.abbreviation != "NO DATA";
}

// One line to store: its device (an index into the call's devices), position and sample.
struct Pending {
  size_t device;
  std::string position;
  Sample sample;
};

// The lines to store and their devices, in the order they come; -1 (after the event) when
// QLX_config is missing, else 0.
int collect_lines(ModuleFrame& f, std::string_view text, bool category_off, bool mb,
                  const std::string& data_dir, std::vector<Touched>& devices,
                  std::vector<Pending>& pending) {
  std::map<std::string, std::optional<DeviceEntry>> entries;  // device_file, once per device
  size_t pos = 0;
  std::string_view line;
  while (next_line(text, pos, line)) {
    const auto l = usable_line(f, line);
    if (!l) continue;
    auto cfg = sys::env("QLX_config");
    if (!cfg || cfg->empty()) {
      f.tr("[comlib] Error:getenv(QLXCONFIG) was failure.\n");
      f.internal("QLX_config");
      return -1;
    }
    auto [known, added] = entries.try_emplace(l->dev);
    if (added) {
      DeviceEntry de = read_device_entry(*cfg + "/" + device_file_name(mb), l->dev);
      if (device_wanted(de, category_off)) known->second = std::move(de);
    }
    if (!known->second) continue;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const Touched& t) { return t.dev == l->dev; });
    if (it == devices.end()) {
      Touched& t = devices.emplace_back();
      t.dev = l->dev;
      t.entry = *known->second;
      t.head_path = data_dir + "/" + head_name(l->dev, mb);
      t.data_path = data_dir + "/" + data_name(l->dev, mb);
      t.lock_path = data_dir + "/" + lock_name(l->dev, mb);
      it = devices.end() - 1;
    }
    pending.push_back(
        {static_cast<size_t>(it - devices.begin()), l->position, sample_of(l->value)});
  }
  return 0;
}

// Every device's lock, taken in the order of the names, so that two calls never wait for each
// other in a circle.
void lock_in_name_order(std::vector<Touched>& devices) {
  std::vector<Touched*> by_name;
  by_name.reserve(devices.size());
  for (Touched& t : devices) by_name.push_back(&t);
  std::sort(by_name.begin(), by_name.end(),
            [](const Touched* a, const Touched* b) { return a->dev < b->dev; });
  for (Touched* t : by_name) t->locked = t->lock.lock(t->lock_path, kLockWaitSeconds);
}

int write_statistics(ModuleFrame& f, std::string_view text, bool category_off, uint32_t stamp,
                     bool mb, const std::string& data_dir) {
  std::vector<Touched> devices;
  std::vector<Pending> pending;
  if (collect_lines(f, text, category_off, mb, data_dir, devices, pending) != 0) return -1;
  // The locks before any file of a device is read: the whole load, change and replacement
  // is one writer's.
  lock_in_name_order(devices);
  for (const Pending& p : pending) {
    Touched& t = devices[p.device];
    if (!t.loaded()) {
      if (t.locked != LockStatus::Locked) {
        f.tr("[comlib] Error:lock() was failure. (%s)\n", t.lock_path.c_str());
        f.message(ModuleFrame::Msg::Open, t.lock_path);
        return -2;
      }
      if (!load_device(f, t)) return -2;
    }
    if (!store_sample(f, t, p.position, p.sample)) break;
  }
  return write_devices(f, devices, stamp, data_dir);
}

}  // namespace

int write_statistics_file(ModuleFrame& f, std::optional<std::string_view> text, bool category_off,
                          uint32_t stamp, bool mb) {
  f.tr("[comlib] Start:WriteStatisticsFile()\n");
  int result = -1;
  if (!text) {
    f.tr("[comlib] Warning:Statistics data was not found.\n");
  } else if (auto data = sys::env("QLX_data"); !data || data->empty()) {
    f.tr("[comlib] Error:getenv(QLXDATA) was failure.\n");
    f.internal("QLX_data");
  } else {
    try {
      result = write_statistics(f, *text, category_off, stamp, mb, *data);
    } catch (const std::bad_alloc&) {
      f.tr("[comlib] Error:malloc() was failure.\n");
      f.message(ModuleFrame::Msg::Memory, "");
      result = -3;
    }
  }
  f.tr("[comlib] End:WriteStatisticsFile() [code:%d]\n", result);
  return result;
}

std::optional<std::string> fill_template(std::string_view tmpl,
                                         const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') {
      out += tmpl[i];
      continue;
    }
    if (i + 1 >= tmpl.size()) return std::nullopt;
    const char c = tmpl[++i];
    if (c == '%') {
      out += '%';
    } else if (c == 's' && next < args.size()) {
      out += args[next++];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace qlx::stats
