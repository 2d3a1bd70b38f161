/*
 * Turns a PartsRecord into its fixed-size byte image and back, and makes and checks eids. encode
 * starts from a zero-filled buffer and lets put_text and put_i32 overwrite parts of it, so padding
 * and closing NULs need no step of their own. decode copies each text out of the view, so its
 * result outlives the viewed bytes.
 */
#include "parts/record.h"

#include <ctime>

#include "common/qlx_format.h"

namespace qlx::parts {

namespace {

// Needs a zeroed buf: nothing is written after the text. Equal lengths are replaced, so buf keeps
// its size; a 16-byte field takes 15 characters at most.
void put_text(std::string& buf, field::Text f, std::string_view v) {
  size_t z = v.find('\0');
  if (z != std::string_view::npos) v = v.substr(0, z);
  if (v.size() > f.width - 1) v = v.substr(0, f.width - 1);
  buf.replace(f.offset, v.size(), v);
}

void put_i32(std::string& buf, size_t offset, int32_t v) {
  std::memcpy(buf.data() + offset, &v, sizeof v);
}

}  // namespace

std::string PartsRecord::encode() const {
  std::string buf(kRecordSize, '\0');
  put_text(buf, field::eid, eid);
  put_i32(buf, field::active, active);
  put_i32(buf, field::count, count);
  put_i32(buf, field::first_date, first_date);
  put_i32(buf, field::last_date, last_date);
  put_text(buf, field::fru, fru);
  put_text(buf, field::phypath, phypath);
  put_text(buf, field::flag, flag);
  put_text(buf, field::summary, summary);
  put_text(buf, field::level, level);
  put_text(buf, field::type, type);
  put_text(buf, field::reflog, reflog);
  put_text(buf, field::operation, operation);
  return buf;
}

PartsRecord RecordView::decode() const {
  PartsRecord r;
  r.eid = eid();
  r.active = active();
  r.count = count();
  r.first_date = first_date();
  r.last_date = last_date();
  r.fru = fru();
  r.phypath = phypath();
  r.flag = flag();
  r.summary = summary();
  r.level = level();
  r.type = type();
  r.reflog = reflog();
  r.operation = operation();
  return r;
}

std::string make_eid(time_t now, unsigned pid) {
  struct tm tm {};
  localtime_r(&now, &tm);
  // Five digits is a minimum: pid 42 ends the eid as 00042, a longer pid is not cut.
  return qlx::format("eid%04d%02d%02d%02d%02d%02d%05u", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid);
}

bool eid_is_plain(std::string_view eid) {
  // An empty eid would otherwise pass the loop unchecked.
  if (eid.empty()) return false;
  for (char c : eid) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace qlx::parts
