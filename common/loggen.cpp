// Generations of a rotated log file.
#include "common/loggen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/sys.h"

namespace qlx::loggen {

std::vector<File> generations(const std::string& live) {
  namespace fs = std::filesystem;
  // Stays empty when the directory cannot be opened: an error in `ec` ends the loop instead of
  // throwing.
  std::vector<File> out;
  const fs::path p(live);
  const std::string prefix = p.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // For live file "messages", "messages.12" leaves "12" and is kept, while "messages.1.gz"
    // leaves "1.gz" and is dropped by the digit test.
    const std::string digits = name.substr(prefix.size());
    // At most nine digits, so the value is at most 999999999 and std::stol below cannot throw for
    // range, even with a 32-bit long.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    const std::string path = (p.parent_path() / name).string();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(File{path, std::stol(digits), st.st_dev, st.st_ino, st.st_size});
  }
  // Directory order is arbitrary, and the numeric comparison puts 2 before 10, which sorting by
  // name would not.
  std::sort(out.begin(), out.end(),
            [](const File& a, const File& b) { return a.number < b.number; });
  return out;
}

std::optional<size_t> find_previous(const std::vector<File>& gens, dev_t dev, ino_t ino,
                                    const std::function<bool(const File&)>& continues) {
  // An inode number can be reused for a new file, so a match counts only when `continues` agrees;
  // otherwise the search by content below still runs.
  if (ino != 0)
    for (size_t i = 0; i < gens.size(); ++i)
      if (gens[i].ino == ino && gens[i].dev == dev && continues(gens[i])) return i;
  for (size_t i = 0; i < gens.size(); ++i)
    if (continues(gens[i])) return i;
  return std::nullopt;
}

std::string read_at(const std::string& path, off_t offset, size_t n) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return {};
  std::string buf(n, '\0');
  auto got = sys::pread_full(fd->get(), buf.data(), n, offset);
  if (!got) return {};
  // Drops the zero bytes left over when the file ended before `n` bytes were read.
  buf.resize(*got);
  return buf;
}

}  // namespace qlx::loggen
