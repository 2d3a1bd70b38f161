#pragma once
// The parts error record: 2480 bytes, integers in host byte order, texts NUL-terminated
// and zero-filled to their width.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qlx::parts {

inline constexpr size_t kRecordSize = 2480;

namespace field {
struct Text {
  size_t offset, width;
};
inline constexpr Text eid{0, 32};
inline constexpr size_t active = 32;
inline constexpr size_t count = 36;
inline constexpr size_t first_date = 40;
inline constexpr size_t last_date = 44;
inline constexpr Text fru{48, 1024};
inline constexpr Text phypath{1072, 1024};
inline constexpr Text flag{2096, 16};
inline constexpr Text summary{2112, 256};
inline constexpr Text level{2368, 16};
inline constexpr Text type{2384, 16};
inline constexpr Text reflog{2400, 64};
inline constexpr Text operation{2464, 16};
}  // namespace field

// One record as values.
struct PartsRecord {
  std::string eid;
  int32_t active = 1;
  int32_t count = 1;
  int32_t first_date = 0;
  int32_t last_date = 0;
  std::string fru, phypath, flag, summary, level, type, reflog, operation;

  // The record's 2480 bytes (texts cut to their width less one).
  std::string encode() const;
};

// A view of one stored record's bytes.
class RecordView {
 public:
  explicit RecordView(const char* bytes) : p_(bytes) {}
  std::string_view text(field::Text f) const {
    const void* z = std::memchr(p_ + f.offset, '\0', f.width);
    size_t n = z ? static_cast<size_t>(static_cast<const char*>(z) - (p_ + f.offset)) : f.width;
    return {p_ + f.offset, n};
  }
  int32_t i32(size_t offset) const {
    int32_t v;
    std::memcpy(&v, p_ + offset, sizeof v);
    return v;
  }
  std::string_view eid() const { return text(field::eid); }
  int32_t active() const { return i32(field::active); }
  int32_t count() const { return i32(field::count); }
  int32_t first_date() const { return i32(field::first_date); }
  int32_t last_date() const { return i32(field::last_date); }
  std::string_view fru() const { return text(field::fru); }
  std::string_view phypath() const { return text(field::phypath); }
  std::string_view flag() const { return text(field::flag); }
  std::string_view summary() const { return text(field::summary); }
  std::string_view level() const { return text(field::level); }
  std::string_view type() const { return text(field::type); }
  std::string_view reflog() const { return text(field::reflog); }
  std::string_view operation() const { return text(field::operation); }
  const char* bytes() const { return p_; }
  PartsRecord decode() const;

 private:
  const char* p_;
};

// "eid" and the local time as YYYYMMDDhhmmss and the process id as five digits.
std::string make_eid(time_t now, unsigned pid);

// An eid as parts makes them: only letters and digits (safe as a file name).
bool eid_is_plain(std::string_view eid);

}  // namespace qlx::parts
