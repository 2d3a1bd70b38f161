// INI readers and the simple writer over a file made from the input.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/ini.h"

namespace {

// Makes one directory per process, on the first call, and reuses it for every input.
const std::string& work_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlx-fuzz-ini.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  static const bool cleanup = [] {
    // Registered after dir is constructed, so the handler runs before dir is destroyed and can
    // still read it. The files go first because rmdir removes only an empty directory.
    std::atexit([] {
      for (const char* suffix : {"/f.ini", "/f.ini.new", "/f.ini.old"}) {
        std::remove((dir + suffix).c_str());
      }
      rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

void put(const std::string& path, const std::string& content) {
  // Mode "w" truncates, so nothing from the previous input's file remains.
  std::FILE* fp = std::fopen(path.c_str(), "w");
  if (!fp) std::abort();
  std::fwrite(content.data(), 1, content.size(), fp);
  std::fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(64);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(600);
  // Zero is included on purpose: it must give an empty string, and the test for bufsize > 0 below
  // keeps bufsize - 1 from wrapping.
  const size_t bufsize = in.ConsumeIntegralInRange<size_t>(0, 4096);
  const std::string content = in.ConsumeRemainingBytesAsString();

  const std::string path = work_dir() + "/f.ini";
  put(path, content);

  const std::string s = qlx::GetPrivateProfileString(section, key, "default", path, bufsize);
  if (bufsize > 0 && s.size() > bufsize - 1) __builtin_trap();
  if (bufsize == 0 && !s.empty()) __builtin_trap();
  (void)qlx::GetPrivateProfileString(section, key, std::nullopt, path);
  (void)qlx::GetPrivateProfileInt(section, key, -1, path);
  // Each name counts with one terminator, so "ab" and "c" need 3 + 2 = 5 of the bufsize
  // characters.
  size_t total = 0;
  for (const auto& name : qlx::GetPrivateProfileSectionNames(path, bufsize)) {
    total += name.size() + 1;
  }
  if (total > bufsize) __builtin_trap();

  // A refused write is no error here, but even then the file must still exist afterwards.
  const bool wrote = qlx::WritePrivateProfileString(section, key, value, path);
  // The file is never lost, and the side file never stays behind after a success.
  if (access(path.c_str(), F_OK) != 0) __builtin_trap();
  if (wrote && access((path + ".new").c_str(), F_OK) == 0) __builtin_trap();
  if (wrote) (void)qlx::GetPrivateProfileString(section, key, std::nullopt, path);
  return 0;
}
