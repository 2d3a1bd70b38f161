#include "common/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/sys.h"

namespace qlx {

namespace {

// Line lengths of the readers (a longer line is read in pieces).
constexpr size_t kStringLine = 2048;   // 2047 characters
constexpr size_t kIntLine = 512;       // 511 characters
constexpr size_t kSectionLine = 1024;  // 1023 characters
// Section and key names are used up to this many characters.
constexpr size_t kNameMax = 512;

constexpr int kOpenTries = 4;
constexpr int kReadTries = 4;

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string header_text(std::string_view section) {
  std::string h = "[";
  h.append(section.substr(0, kNameMax));
  h += ']';
  return h;
}

std::string key_prefix(std::string_view key) {
  std::string k(key.substr(0, kNameMax));
  k += '=';
  return k;
}

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

using FilePtr = qlx::sys::UniqueFile;

}  // namespace

std::FILE* rf_fileopen(const std::string& path, const char* mode) {
  for (int i = 0; i < kOpenTries; ++i) {
    if (std::FILE* fp = std::fopen(path.c_str(), mode)) return fp;
  }
  return nullptr;
}

bool rf_filegets(std::string& line, size_t size, std::FILE* fp) {
  line.clear();
  if (!fp || size < 2) return false;
  const size_t max = size - 1;
  bool got = false;
  for (int tries = 0; tries < kReadTries; ++tries) {
    std::clearerr(fp);
    int c = 0;
    while (line.size() < max && (c = std::getc(fp)) != EOF) {
      got = true;
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    if (got || std::feof(fp)) break;
  }
  if (!got) return false;

  // Remove every CR and LF, then the blanks at the end and at the start.
  std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
  size_t end = line.size();
  while (end > 0 && is_trim_space(line[end - 1])) --end;
  line.resize(end);
  size_t start = 0;
  while (start < line.size() && is_trim_space(line[start])) ++start;
  line.erase(0, start);
  return true;
}

int rf_fileclose(std::FILE* fp) {
  if (!fp) return 1;
  return std::fclose(fp) == 0 ? 0 : 1;
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::optional<std::string_view> def, const std::string& path,
                                    size_t size) {
  const size_t keep = size > 0 ? size - 1 : 0;
  std::string result;
  if (def) result.assign(def->substr(0, keep));

  const std::string header = header_text(section);
  const std::string prefix = key_prefix(key);

  FilePtr fp(rf_fileopen(path, "r"));
  if (!fp) return result;

  int state = 0;  // 0 before the section, 1 inside it, 2 after it
  std::string line;
  while (state != 2 && rf_filegets(line, kStringLine, fp.get())) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.find(']') == std::string::npos) continue;
      if (state == 1) {
        state = 2;
      } else if (line.find(header) != std::string::npos) {
        state = 1;
      }
      continue;
    }
    if (state == 1 && starts_with(line, prefix)) {
      result.assign(line, prefix.size(), std::string::npos);
      if (result.size() > keep) result.resize(keep);
    }
  }
  return result;
}

long GetPrivateProfileInt(std::string_view section, std::string_view key, long def,
                          const std::string& path) {
  long value = def;
  const std::string header = header_text(section);
  const std::string prefix = key_prefix(key);

  FilePtr fp(rf_fileopen(path, "r"));
  if (!fp) return value;

  int state = 0;
  std::string line;
  while (state != 2 && rf_filegets(line, kIntLine, fp.get())) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (state == 1) {
        state = 2;
      } else if (line.find(header) != std::string::npos) {
        state = 1;
      }
      continue;
    }
    if (state != 1 || !starts_with(line, prefix)) continue;
    // "key=<blanks><decimal>": blanks and a sign are allowed before the digits,
    // anything after them is ignored.
    if (auto v = sys::parse_leading_int(std::string_view(line).substr(prefix.size()), LONG_MIN,
                                        LONG_MAX))
      value = static_cast<long>(v->value);
  }
  return value;
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path, size_t size) {
  std::vector<std::string> names;
  FilePtr fp(rf_fileopen(path, "r"));
  if (!fp) return names;

  size_t used = 0;  // bytes of the NUL-separated list
  std::string line;
  while (rf_filegets(line, kSectionLine, fp.get())) {
    if (line.empty() || line[0] != '[') continue;
    const size_t close = line.find(']');
    if (close == std::string::npos) continue;
    std::string name = line.substr(1, close - 1);
    if (used + name.size() + 1 > size) break;
    used += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, const std::string& path) {
  if (section.empty() || key.empty() || value.empty()) return false;

  const std::string header = header_text(section);
  const std::string prefix = key_prefix(key);
  std::string key_line = prefix;
  key_line.append(value);
  key_line += '\n';
  const std::string old_path = path + ".old";

  FilePtr in(std::fopen(path.c_str(), "r"));
  if (!in) return false;
  struct stat st {};
  if (fstat(fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  // Build the new text in memory; the copy keeps every line whole.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + key_line.size() + header.size() + 2);
  int state = 0;
  bool written = false;
  bool last_has_lf = true;
  std::string line;
  for (;;) {
    line.clear();
    int c = 0;
    while ((c = std::getc(in.get())) != EOF) {
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    if (line.empty()) break;
    last_has_lf = line.back() == '\n';

    const char first = line[0];
    if (first == ';' || first == ' ' || first == '\t' || first == '\r' || first == '\n' ||
        first == '#') {
      out += line;
      continue;
    }
    if (first == '[') {
      if (line.find(']') != std::string::npos) {
        if (state == 1) {
          state = 2;
          if (!written) {
            out += key_line;
            written = true;
          }
        } else if (state == 0 && line.find(header) != std::string::npos) {
          state = 1;
        }
      }
      out += line;
      continue;
    }
    if (state == 1 && starts_with(line, prefix)) {
      out += key_line;
      written = true;
      continue;
    }
    out += line;
  }
  if (std::ferror(in.get())) return false;
  in.reset();

  if (!written) {
    if (!last_has_lf) out += '\n';
    // A section that is not in the file gets its header before the key.
    if (state == 0) {
      out += header;
      out += '\n';
    }
    out += key_line;
  }

  // The new text is written as a fresh file (a new inode) with the mode of the original, under
  // a temporary name of its own, so that two writers at once never take each other's file.
  // Once it is complete the previous text is kept as "<path>.old" without ever taking the
  // file from its path: a hard link first, then the new text is renamed over the path.
  qlx::sys::AtomicWrite how;
  how.mode = st.st_mode & 07777;
  how.ignore_umask = true;
  how.durability = qlx::sys::Durability::None;
  how.before_rename = [&] {
    unlink(old_path.c_str());
    if (link(path.c_str(), old_path.c_str()) != 0) {
      // No hard links on this file system: a copy instead.
      if (auto before = qlx::sys::read_file(path))
        (void)qlx::sys::write_file_atomic(
            old_path, *before,
            {.mode = how.mode, .durability = qlx::sys::Durability::None, .ignore_umask = true});
    }
  };
  return qlx::sys::write_file_atomic(path, out, how).ok();
}

void chomp(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
}

long long get_file_size(const std::string& path) {
  const auto id = qlx::sys::file_id(path);
  return id ? id->size : -1;
}

}  // namespace qlx
