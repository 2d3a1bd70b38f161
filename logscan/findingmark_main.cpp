// findingmark -olaunch -d<device> -l<location>: marks the findings of one unit in the
// classified analysis file as removed (flag 0x80).
#include <optional>
#include <string>

#include "common/sys.h"
#include "logscan/analysis_file.h"
#include "modules/frame.h"

namespace {

using namespace qlx;
using namespace qlx::analysis;

// Marks every record whose unit field is "<device>;<location>"; 0 done, 1 failure.
int remove_analysis(ModuleFrame& f, const std::string& device, const std::string& location,
                    const std::string& data_dir) {
  f.tr("[findingmark] Start:remove_analysis(%s, %s, %s, %s)\n", device.c_str(), location.c_str(),
       kClassifiedName, data_dir.c_str());
  const std::string path = data_dir + "/" + kClassifiedName;
  ClassifiedFile file;
  int err = file.open(path, true);
  if (err == ENOENT || (err == 0 && file.size() == 0)) {
    f.tr("[findingmark] analysis file open error.\n");
    return 0;
  }
  if (err != 0) {
    f.message(ModuleFrame::Msg::Open, path);
    return 1;
  }
  // The whole key: a cut key would name another unit whose field begins the same way. A
  // key longer than a unit field (127 characters) matches no record.
  const std::string key = device + ";" + location;

  // logscan writes records under the same lock: a record is never read here while it is
  // half written, and only the flag byte of a matching record is written back.
  ClassifiedFile::Guard guard(file);
  if (!guard.ok()) {
    f.tr("[findingmark] Error:the analysis file cannot be locked.\n");
    f.internal("Lock error");
    return 1;
  }
  ClassifiedHeader h;
  if (!file.read_header(h)) {
    f.message(ModuleFrame::Msg::Read, path);
    return 1;
  }
  if (!h.valid()) {
    // Not a file of this layout: nothing in it is written.
    f.tr("[findingmark] Error:classified file is broken.\n");
    f.internal("classified file is broken");
    return 1;
  }
  const long long size = file.size();
  int skip = 0;
  int marked = 0;
  for (int i = 0; i < h.max_rec; ++i) {
    const size_t off = kHeaderSize + static_cast<size_t>(i) * kRecordSize;
    if (size >= 0 && static_cast<long long>(off) >= size) break;  // the file has ended
    uint8_t buf[kRecordSize];
    if (!file.read_at(off, buf, sizeof buf)) {
      f.message(ModuleFrame::Msg::Read, path);
      return 1;
    }
    ClassifiedRecord r = ClassifiedRecord::decode(buf);
    if (skip == 0) {
      skip = r.group_count;
      if (r.unit == key) {
        const uint8_t flag = kRemoved;
        if (!file.write_at(off + 3, &flag, 1)) {
          f.message(ModuleFrame::Msg::Write, path);
          return 1;
        }
        ++marked;
      }
    }
    if (skip > 0) --skip;
  }
  f.tr("[findingmark] Info:%d record(s) marked.\n", marked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ModuleFrame f(argc, argv);
  if (!f.start()) return 1;
  f.tr("[findingmark] Start:findingmark (args:%s)\n", f.command().c_str());
  const std::optional<std::string> data = sys::env("QLX_data");
  if (!data) {
    f.internal("QLX_data");
    return 1;
  }
  TmpOptions o;
  if (f.get_command(o, 0) != 0) return 1;
  int code = 1;
  if (o.device.empty()) {
    f.tr("[findingmark] Error:Device name was invalid.\n");
    f.internal("Device parameter");
  } else if (o.location.empty()) {
    f.tr("[findingmark] Error:Location name was invalid.\n");
    f.internal("Location parameter");
  } else {
    code = remove_analysis(f, o.device, o.location, *data);
    f.tr("[findingmark] End:remove_analysis (code:%d)\n", code);
    if (code != 0) f.tr("[findingmark]:analysis entry remove error.\n");
  }
  f.tr("[findingmark] End:findingmark (code:%d)\n\n", code);
  return code;
}
