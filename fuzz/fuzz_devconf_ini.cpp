// Fuzzes the devconf.ini reader and the logical-file settings built on it: any file content
// gives a value that fits its buffer, or a failure, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devconf/devconf_utl.h"

using namespace qlx::devconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_devconf_ini.XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    ::setenv("QLX_config", d.c_str(), 1);
    ::setenv("QLX_data", d.c_str(), 1);
    ::setenv("QLX_PIPE", (d + "/nopipe").c_str(), 1);
    return d;
  }();
  {
    std::ofstream out(dir + "/devconf.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Utl utl;
  for (const char* sect : {"a", "devconf_process", "devconf_trace"}) {
    auto v = utl.get_sysfile_info(sect, "path", "d", 12);
    if (v && v->size() > 11) std::abort();
    auto s = utl.get_file_setting(sect);
    if (s && (s->path.empty() || s->size < 0)) std::abort();
  }
  return 0;
}
