// trendshow: statistics as CSV.
#include "trend/trendshow.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "common/ini.h"
#include "common/qlx_format.h"
#include "common/sys.h"
#include "trend/statistics.h"

namespace qlx::trend {

using stats::kSlots;

namespace {

// Local time as local_stamp gives it, with the time zone as it was last read.
std::string stamp_text(time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const long offset = -timezone;  // seconds east of UTC, standard time
  const long a = offset < 0 ? -offset : offset;
  return format("%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
}

}  // namespace

std::string local_stamp(time_t t) {
  ::tzset();
  return stamp_text(t);
}

namespace {

int check_arguments(ModuleFrame& f, const char* head_path, const char* data_path,
                    const char* location, const std::string* out, const CsvState* state) {
  // The first missing argument is reported with its own name and code.
  const struct {
    bool missing;
    const char* what;
    int code;
  } checks[] = {
      {!head_path, "Statistics head", kCsvNullPath},  {!data_path, "Statistics data", kCsvNullPath},
      {!location, "Location name", kCsvNullLocation}, {!out, "Buffer address", kCsvNullBuffer},
      {!state, "Structure address", kCsvNullBuffer},
  };
  for (const auto& c : checks) {
    if (c.missing) {
      f.internal(c.what);
      return c.code;
    }
  }
  return kCsvDone;
}

// CATEGORY and ACCUMULATION of device_file's section named by the head file's name up to
// its first "_".
struct ShowSettings {
  std::string category;
  bool accumulate = false;
  bool single = false;  // one position (any category but ERROR and NONE)
};

int show_settings(ModuleFrame& f, std::string_view head, bool mb, ShowSettings& out) {
  auto cfg = sys::env("QLX_config");
  if (!cfg || cfg->empty()) {
    f.internal("QLX_config");
    return kCsvFailure;
  }
  const size_t slash = head.rfind('/');
  std::string_view name = slash == std::string_view::npos ? "" : head.substr(slash + 1);
  if (mb && name.substr(0, 3) == stats::kMbPrefix) name.remove_prefix(3);
  const size_t us = name.find('_');
  if (slash == std::string_view::npos || us == std::string_view::npos) {
    f.internal("File name");
    return kCsvFailure;
  }
  const std::string section(name.substr(0, us));
  const std::string ini = *cfg + "/" + stats::device_file_name(mb);
  out.category = GetPrivateProfileString(section, "CATEGORY", "ERROR", ini);
  out.accumulate = GetPrivateProfileString(section, "ACCUMULATION", "OFF", ini) == "ON";
  out.single = !(out.category == "ERROR" || out.category == "NONE");
  return kCsvDone;
}

// Reads a whole statistics file (the head or the data file): kCsvDone, kCsvMissing (with a
// warning when there is no such file) or kCsvFailure. A special file is refused without
// waiting, as a file that cannot be opened.
int read_file_image(ModuleFrame& f, const char* path, bool head, std::string& out,
                    sys::FileId* id) {
  const size_t size = head ? stats::kHeadSize : stats::kDataSize;
  size_t got = 0;
  switch (stats::read_image(path, size, out, got, id)) {
    case stats::ReadImage::Missing:
      if (head)
        f.tr("[trendshow] Warning:Header file name was invalid. (file name:%s)\n", path);
      else
        f.tr("[trendshow] Warning:Data file name was invalid. (file name:%s)\n", path);
      return kCsvMissing;
    case stats::ReadImage::OpenError:
    case stats::ReadImage::NotRegular:
      f.tr("[comlib] Error:fopen() was failure.\n");
      f.message(ModuleFrame::Msg::Open, path);
      return kCsvMissing;
    case stats::ReadImage::ReadError:
      break;
    case stats::ReadImage::Ok:
      if (got == size) return kCsvDone;
      break;
  }
  f.tr("[comlib] Error:fread() was failure.\n");
  f.message(ModuleFrame::Msg::Read, "Unknown");
  return kCsvFailure;
}

}  // namespace

struct CsvImages {
  std::string head_path, data_path, location;
  bool mb = false;
  ShowSettings settings;
  stats::HeadImage head;
  std::vector<stats::Entry> columns;
  std::optional<stats::DataImage> data;  // read after the header row
};

namespace {

// The head and the columns to show: every entry in use, or the first at `location`.
int load_columns(ModuleFrame& f, CsvImages& im, sys::FileId& id) {
  std::string bytes;
  if (int r = read_file_image(f, im.head_path.c_str(), true, bytes, &id); r != kCsvDone) return r;
  im.head = stats::HeadImage::adopt(std::move(bytes));
  if (!im.head.layout_ok()) {
    f.tr("[trendshow] Error:The statistics head was broken. (file name:%s)\n",
         im.head_path.c_str());
    f.internal("Statistics head");
    return kCsvFailure;
  }
  im.columns.clear();
  bool any = false;
  for (uint32_t i = 0; i < im.head.entries_in_use(); ++i) {
    stats::Entry e = im.head.entry(i);
    if (e.position.empty()) break;
    any = true;
    if (!im.settings.single) {
      im.columns.push_back(std::move(e));
    } else if (e.position == im.location) {
      im.columns.push_back(std::move(e));
      break;
    }
  }
  return any && !im.columns.empty() ? kCsvDone : kCsvNoEntry;
}

// The data file, read after the head; a head replaced meanwhile by a writer (which replaces
// the data file first) is read again, so that head and data belong together.
int load_data(ModuleFrame& f, CsvImages& im, sys::FileId& id) {
  for (int attempt = 0;; ++attempt) {
    std::string bytes;
    if (int r = read_file_image(f, im.data_path.c_str(), false, bytes, nullptr); r != kCsvDone)
      return r;
    im.data = stats::DataImage::adopt(std::move(bytes));
    auto now = sys::file_id(im.head_path);
    if (attempt >= 3 || !now || now->same_file(id)) return kCsvDone;
    if (int r = load_columns(f, im, id); r != kCsvDone) return r;
  }
}

std::string header_row(const ShowSettings& s, const std::vector<stats::Entry>& columns) {
  std::string header = "item,";
  if (s.single) {
    header += s.category;
  } else {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) header += ",";
      header += "Ixxxx:" + columns[i].position;
    }
  }
  return header + "\n";
}

// One cell; false when the row is left out. `sample` is set when the cell holds a sample.
// `sum` is the running sum of this column.
bool add_cell(const stats::Sample& s, bool one, bool accumulate, long long& sum, std::string& row,
              bool& sample) {
  switch (s.kind) {
    case stats::kKindValue:
      if (accumulate) sum += s.value;
      row += std::to_string(accumulate ? sum : s.value);
      sample = true;
      return true;
    case stats::kKindError:
      row += "E";
      sample = true;
      return true;
    case stats::kKindClear:
      row += "C";
      if (accumulate) sum = 0;
      sample = true;
      return true;
    case 0:
    case stats::kKindOther:
      // No sample: a single column leaves the row out.
      if (one) return false;
      row += accumulate ? std::to_string(sum) : "X";
      return true;
    default:
      return false;
  }
}

// The row of one slot; false when it is left out. Each column adds to its own running sum.
bool build_row(const stats::DataImage& data, const std::vector<stats::Entry>& columns,
               uint32_t slot, uint32_t stamp, bool accumulate, std::vector<long long>& sums,
               std::string& row, bool& sample) {
  row = stamp_text(static_cast<time_t>(stamp));
  row += ',';
  const bool one = columns.size() == 1;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) row += ',';
    if (!add_cell(data.sample(columns[i].index, slot), one, accumulate, sums[i], row, sample))
      return false;
  }
  row += '\n';
  return true;
}

// The rows from `start` (the oldest slot on the first call) up to `end` or a slot never
// filled, as far as they fit `size`.
int emit_rows(const CsvImages& im, bool first, uint32_t start, uint32_t end, std::string* out,
              size_t size, CsvState* state) {
  const stats::HeadImage& h = im.head;
  uint32_t slot = start;
  if (first) {
    end = h.current_slot();
    slot = h.stamp(end) == 0 ? 1 : end;
    state->end = end;
  }
  if (slot < 1 || slot > kSlots || end < 1 || end > kSlots) return kCsvNoSlot;
  if (state->sums.size() != im.columns.size()) state->sums.assign(im.columns.size(), 0);
  int visited = 0;
  bool any_sample = false;
  std::string row;
  std::vector<long long> sums_before;
  do {
    const uint32_t t = h.stamp(slot);
    if (t == 0) break;
    ++visited;
    sums_before = state->sums;
    if (build_row(*im.data, im.columns, slot, t, im.settings.accumulate, state->sums, row,
                  any_sample)) {
      if (row.size() >= kCsvRowMax || state->bytes + row.size() >= size) {
        state->sums = sums_before;                  // the row is built again by the next call
        if (state->bytes == 0) return kCsvFailure;  // a row that fits no buffer
        state->resume = slot;
        return kCsvFull;
      }
      *out += row;
      state->bytes += row.size();
      ++state->rows;
    }
    slot = slot >= kSlots ? 1 : slot + 1;
  } while (slot != end && visited < static_cast<int>(kSlots));

  if (visited == 0) return kCsvNoSlot;
  if (im.columns.size() == 1 && first && !any_sample) return kCsvNoSample;
  return kCsvDone;
}

}  // namespace

int get_statistics_csv_data(ModuleFrame& f, const char* head_path, const char* data_path,
                            uint32_t start, uint32_t end, const char* location, std::string* out,
                            size_t size, CsvState* state, bool mb) {
  if (int r = check_arguments(f, head_path, data_path, location, out, state); r != kCsvDone)
    return r;
  state->columns = 0;
  state->rows = 0;
  state->bytes = 0;
  try {
    ::tzset();
    const bool first = start == 0 && end == 0;
    std::shared_ptr<const CsvImages> kept = state->images;
    if (first || !kept || kept->head_path != head_path || kept->data_path != data_path ||
        kept->location != location || kept->mb != mb) {
      // The first call of a run: device_file and the head (the header row needs no more),
      // then the data file.
      state->images.reset();
      state->sums.clear();
      auto im = std::make_shared<CsvImages>();
      im->head_path = head_path;
      im->data_path = data_path;
      im->location = location;
      im->mb = mb;
      if (int r = show_settings(f, head_path, mb, im->settings); r != kCsvDone) return r;
      sys::FileId id;
      if (int r = load_columns(f, *im, id); r != kCsvDone) return r;
      state->columns = static_cast<int>(im->columns.size());
      if (first) {
        const std::string header = header_row(im->settings, im->columns);
        *out += header;
        state->bytes += header.size();
      }
      if (int r = load_data(f, *im, id); r != kCsvDone) return r;
      kept = im;
      state->images = std::move(im);
    }
    state->columns = static_cast<int>(kept->columns.size());
    return emit_rows(*kept, first, start, end, out, size, state);
  } catch (const std::bad_alloc&) {
    f.tr("[trendshow] Error:malloc() was failure.\n");
    f.message(ModuleFrame::Msg::Memory, "");
    return kCsvFailure;
  }
}

namespace {

void put(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

// The head line before the first chunk; false (after the event) when it cannot be made.
bool head_line(ModuleFrame& f, std::FILE* out, const std::string& device) {
  auto cfg = sys::env("QLX_config");
  const std::string ini = (cfg ? *cfg : std::string()) + "/device_file";
  if (ini.size() > 511) {
    f.tr("[trendshow] Error:ini_file was too long.\n");
    f.internal("QLX_config");
    return false;
  }
  const std::string tmpl = GetPrivateProfileString(device, "STATDATAHEAD", "unknown", ini);
  const std::string now = local_stamp(std::time(nullptr));
  std::optional<std::string> line;
  if (tmpl.find("unknown") == std::string::npos)
    line = stats::fill_template(tmpl, {device, now, now});
  if (!line) {
    f.tr("[trendshow] Error:STATDATAHEAD was was invalid.\n");
    f.internal("STATDATAHEAD");
    return false;
  }
  put(out, *line + "\n");
  return true;
}

int show(ModuleFrame& f, std::FILE* out) {
  TmpOptions o;
  if (f.get_command(o, 0) != 0) {
    put(out, kNoStatistics);
    return 1;
  }
  // The device word names files in QLX_data: a word that reaches elsewhere names no device.
  if (o.device.empty() || o.device.find('/') != std::string::npos) {
    put(out, kNoStatistics);
    f.tr("[trendshow] Error:The mistake is found in the argument.\n");
    f.tr("[trendshow] Error:Device name was invalid.\n");
    f.internal("Device name");
    return 1;
  }
  if (o.location.empty()) {
    put(out, kNoStatistics);
    f.tr("[trendshow] Error:The mistake is found in the argument.\n");
    f.tr("[trendshow] Error:Location name was invalid.\n");
    f.internal("Location name");
    return 1;
  }
  auto data = sys::env("QLX_data");
  if (!data || data->empty()) {
    put(out, kNoStatistics);
    f.internal("QLX_data");
    return 1;
  }
  const std::string head_path = *data + "/" + stats::head_name(o.device, false);
  const std::string data_path = *data + "/" + stats::data_name(o.device, false);
  std::string chunk;
  CsvState st;
  bool headed = false;
  for (;;) {
    chunk.clear();
    const int r = get_statistics_csv_data(f, head_path.c_str(), data_path.c_str(), st.resume,
                                          st.end, o.location.c_str(), &chunk, kCsvChunk, &st);
    if ((r == kCsvDone || r == kCsvFull) && !headed) {
      if (!head_line(f, out, o.device)) {
        put(out, kNoStatistics);
        return 1;
      }
      headed = true;
    }
    switch (r) {
      case kCsvDone:
        put(out, chunk);
        return 0;
      case kCsvFull:
        put(out, chunk);
        continue;
      case kCsvMissing:
      case kCsvNoSlot:
      case kCsvNoEntry:
      case kCsvNoSample:
        put(out, kNoStatistics);
        return 0;
      default:
        f.tr("[trendshow] Warning:get_statistics_csv_data (code:%d)\n", r);
        return 1;
    }
  }
}

}  // namespace

int trendshow_main(ModuleFrame& f, std::FILE* out) {
  if (!f.start()) {
    put(out, kNoStatistics);
    return 1;
  }
  f.tr("[trendshow] Start:trendshow (args:%s)\n", f.command().c_str());
  int code = 1;
  try {
    code = show(f, out);
  } catch (const std::bad_alloc&) {
    put(out, kNoStatistics);
    f.tr("[trendshow] Error:malloc() was failure.\n");
    f.message(ModuleFrame::Msg::Memory, "");
  }
  f.tr("[trendshow] End:trendshow (code:%d)\n\n", code);
  f.endtrace();
  std::fflush(out);
  return code;
}

}  // namespace qlx::trend
