// The message dictionary, the system settings of the analysis and rfopen (see aux_dic.h).
#include "patrol/aux_dic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>

#include <cerrno>
#include <string_view>

#include "patrol/aux_basic.h"
#include "runner/runner.h"

namespace qlx::patrol {

namespace {

constexpr size_t kDicHeader = 64;
constexpr size_t kDicRecord = 64;
constexpr size_t kDicMax = 64u << 20;

// The caller must make sure that four bytes exist at `off`. The bytes 2c 01 00 00 give 300. Going
// through unsigned char prevents sign extension, which would let a byte such as 0xff fill the
// higher bits too.
uint32_t get32(const std::string& b, size_t off) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

}  // namespace

std::string message_dic_path(const std::string& update_dir) {
  return update_dir + "/message_classify_dic_io";
}

int MessageDic::message_dic_read(const std::string& path) {
  // The old entries go first and new ones are added only after every check has passed, so a failed
  // read leaves the dictionary empty.
  entries_.clear();
  error.clear();
  auto fd = sys::open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    error = fd.error().message();
    return -1;
  }
  // The lock is advisory: it waits only for a holder of an exclusive flock, and shares the file
  // with other readers. It lasts until `fd` is closed on return.
  if (sys::retry_eintr([&] { return ::flock(fd->get(), LOCK_SH); }) != 0) {
    error = sys::errno_error("flock " + path).message();
    return -1;
  }
  auto data = sys::read_fd(fd->get(), kDicMax);
  if (!data) {
    error = data.error().message();
    return -1;
  }
  const std::string& b = *data;
  if (b.size() < kDicHeader) {
    error = "dictionary header is short";
    return -1;
  }
  auto count = static_cast<int32_t>(get32(b, 44));
  // The sign is tested before the conversion to size_t, where a negative count would become huge.
  // A count of 3 needs 64 + 3 * 64 = 256 bytes; more are allowed.
  if (count < 0 || b.size() < kDicHeader + static_cast<size_t>(count) * kDicRecord) {
    error = "dictionary record count does not fit the file";
    return -1;
  }
  entries_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    size_t off = kDicHeader + static_cast<size_t>(i) * kDicRecord;
    entries_.push_back(DicEntry{get32(b, off + 8), static_cast<int32_t>(get32(b, off + 16)),
                                static_cast<int32_t>(get32(b, off + 20)), get32(b, off + 36)});
  }
  return 0;
}

// Searches in file order, so the first of several equal addresses wins. The pointer is good only
// until the next message_dic_read or message_dic_close.
const DicEntry* MessageDic::message_dic_find(uint32_t address) const {
  for (const auto& e : entries_)
    if (e.address == address) return &e;
  return nullptr;
}

std::optional<DicChoice> MessageDic::message_dic_choice(const DicEntry& e) {
  if ((e.type != 0 && e.type != 1) || (e.level != 1 && e.level != 2)) return std::nullopt;
  return DicChoice{e.level == 1 ? "1st" : "2nd", e.type == 0 ? "ERROR" : "WARNING", e.code};
}

OsInfo os_version_info(AnaTrace* trace, const OsSources& src) {
  OsInfo info;
  struct utsname u {};
  if (::uname(&u) == 0) info.release = u.release;
  if (trace && trace->trace().initialised())
    trace->trace().printf("OS Version = %s\n", info.release.c_str());
  sys::ReadOptions ro;
  ro.max_size = 1 << 20;
  // When the file cannot be read, `msgid_off` stays false.
  if (auto text = sys::read_file(src.log_conf, ro)) {
    std::string_view t = *text;
    size_t pos = 0;
    while (pos < t.size()) {
      auto nl = t.find('\n', pos);
      std::string_view line = t.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      pos = nl == std::string_view::npos ? t.size() : nl + 1;
      auto hash = line.find('#');
      // Without a "#" the whole line is searched. "msgid=0; # off" counts, "# msgid=0;" does not.
      if (line.substr(0, hash).find("msgid=0;") != std::string_view::npos) info.msgid_off = true;
    }
  }
  return info;
}

sys::UniqueFile rfopen(const std::string& path, const char* mode, int tries) {
  std::string m = std::string(mode) + "e";
  for (int i = 0; i < tries; ++i) {
    if (std::FILE* f = std::fopen(path.c_str(), m.c_str())) return sys::UniqueFile(f);
    // Any other error, such as a missing file, ends the attempts at once.
    if (errno != EINTR && errno != EAGAIN && errno != EMFILE && errno != ENFILE) break;
    // No pause follows the last attempt, as nothing would be tried after it.
    if (i + 1 < tries) qlx::random_pause();
  }
  return nullptr;
}

}  // namespace qlx::patrol
