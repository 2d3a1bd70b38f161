/*
 * Copies the device-configuration XML line by line and puts error elements after the dev lines
 * whose phypath is named by an active store record. A table from path to record numbers is built
 * once up front; dev lines are then looked up in it, and a flag per path remembers what has been
 * printed. The dev of type unknown collects the paths still unprinted when it is reached. The
 * command reads all its input first, so that it can pass the XML on unchanged when memory runs
 * out.
 */
#include "parts/config_filter.h"

#include <cerrno>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/timestr.h"
#include "common/trace.h"
#include "devconf/xml_lines.h"
#include "parts/line_reader.h"
#include "parts/record.h"
#include "parts/request.h"
#include "parts/store.h"

namespace qlx::parts {

namespace {

// One phypath named by active records, with the records in store order.
struct PhyEntry {
  std::string phypath;
  // Set once the errors have gone out under some dev, so that the unknown device does not repeat
  // them.
  bool printed = false;
  std::vector<size_t> records;
};

class PhyTable {
 public:
  // The division ignores a trailing piece shorter than a record. A record that names two paths is
  // entered under both.
  void build(std::string_view records) {
    size_t n = records.size() / kRecordSize;
    for (size_t i = 0; i < n; ++i) {
      RecordView v(records.data() + i * kRecordSize);
      if (v.active() == 0 || v.phypath().empty()) continue;
      for (std::string_view phy : list_split(v.phypath())) {
        auto it = index_.find(std::string(phy));
        if (it != index_.end()) {
          entries_[it->second].records.push_back(i);
          continue;
        }
        // The limit stops new paths only: the rest of this record's list is dropped, but later
        // records can still join paths already in the table.
        if (entries_.size() >= kPhypathTableMax) {
          trprintf("Error:tble_count(=%d) over %d.\n", static_cast<int>(entries_.size()),
                   static_cast<int>(kPhypathTableMax));
          break;
        }
        index_.emplace(std::string(phy), entries_.size());
        entries_.push_back({std::string(phy), false, {i}});
      }
    }
    trprintf("Info:tble_count=%d\n", static_cast<int>(entries_.size()));
  }
  PhyEntry* find(std::string_view phy) {
    auto it = index_.find(std::string(phy));
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  std::vector<PhyEntry>& entries() { return entries_; }

 private:
  std::vector<PhyEntry> entries_;
  // Holds positions in entries_ rather than pointers, which the growing vector would invalidate.
  std::unordered_map<std::string, size_t> index_;
};

// The numbers in `e` are positions in `records`, so this must be the same text the table was built
// from.
void print_errors(std::string& out, std::string_view records, const PhyEntry& e, bool with_path) {
  for (size_t i : e.records) {
    RecordView v(records.data() + i * kRecordSize);
    devconf::ErrorElement el;
    el.type = v.flag();
    el.detail = v.type();
    el.eid = std::string(v.eid());
    el.date = date2iso8601(v.first_date());
    el.level = v.level();
    el.text = v.summary();
    if (with_path) el.text += " (path=" + e.phypath + ")";
    out += devconf::error_line(el, "\t", devconf::Escape::Three);
    out += '\n';
  }
}

// The values of the word phypath in a dev line: "phypath" followed by `="`, or by one
// other character and `="`; the value runs to the next double quote.
void mark_by_phypath(std::string& out, std::string_view line, std::string_view records,
                     PhyTable& table) {
  constexpr std::string_view word = "phypath";
  for (size_t p = line.find(word); p != std::string_view::npos; p = line.find(word, p + 1)) {
    size_t q = p + word.size();
    size_t start;
    // For phypath="A" the value starts 7 + 2 = 9 characters after p, for phypath2="A" 7 + 3 = 10.
    if (line.substr(q, 2) == "=\"") {
      start = q + 2;
    } else if (q < line.size() && line.substr(q + 1, 2) == "=\"") {
      start = q + 3;
    } else {
      continue;
    }
    size_t end = line.find('"', start);
    if (end == std::string_view::npos || end - start >= 1024) {
      std::string v = one_line(c_text(line.substr(start, 1023)));
      trprintf("Error:trailing quote not found:p=\"%s\"\n", v.c_str());
      continue;
    }
    // A path named by several dev lines gets its errors under each of them; the flag matters only
    // to the unknown device.
    if (PhyEntry* e = table.find(line.substr(start, end - start))) {
      e->printed = true;
      print_errors(out, records, *e, false);
    }
  }
}

}  // namespace

std::string filter_config(std::string_view xml, std::string_view records,
                          const ServerStatus& status) {
  PhyTable table;
  table.build(records);
  std::string out;
  out.reserve(xml.size() + 4096);
  bool status_printed = false, version_printed = false;
  TextLines lines(xml, kConfigLineMax);
  std::string_view line;
  while (lines.next(line)) {
    // Tested before the line is copied, so the status device lands in front of the hostname
    // device, while the other additions follow their line.
    if (status.error && !status_printed && devconf::contains(line, devconf::kHostnameDev)) {
      out +=
          "        <dev type=\"mgstatus\" label=\"I0660:Overall status of the system is error.\" path=\"/SYSTEM/mgstatus\">\n";
      devconf::ErrorElement el{"analysis",  "error", std::nullopt,
                               status.date, "1st",   "marlowgate status error"};
      out += devconf::error_line(el, "            ");
      out += "\n        </dev>\n";
      status_printed = true;
    }
    out += line;
    if (!version_printed && devconf::contains(line, "<root ")) {
      out += devconf::version_line("parts", kVersion);
      out += '\n';
      version_printed = true;
    }
    if (!devconf::contains(line, "<dev ")) continue;
    mark_by_phypath(out, line, records, table);
    if (devconf::contains(line, "type=\"unknown\"")) {
      for (PhyEntry& e : table.entries()) {
        if (e.printed) continue;
        e.printed = true;
        print_errors(out, records, e, true);
      }
    }
  }
  return out;
}

int cmd_config(Context& c, std::FILE* in, std::FILE* out) {
  const std::string xml = read_stream(in);
  std::string result;
  try {
    Store store(c.listfile);
    std::string records;
    // Without a readable store the filter still runs, on no records, so the version line and the
    // status device are added all the same.
    if (!store.open_for_reading([&c] { c.take_lock(); }) || !store.read_all(records))
      records.clear();
    result = filter_config(xml, records, read_server_status(c.server_status));
  } catch (const std::bad_alloc&) {
    trprintf("Error:config:failed to alloc phy_list(errno=%d)\n", ENOMEM);
    result = xml;  // the XML passes unchanged
  }
  std::fwrite(result.data(), 1, result.size(), out);
  std::fflush(out);
  trprintf("parts end\n");
  return 0;
}

}  // namespace qlx::parts
