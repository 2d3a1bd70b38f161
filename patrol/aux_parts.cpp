// Parts requests from the classified message files (see aux_parts.h).
#include "patrol/aux_parts.h"

#include <cctype>

#include "common/qlx_format.h"
#include "common/sys.h"
#include "patrol/aux_basic.h"
#include "patrol/patrol.h"
#include "runner/runner.h"

namespace qlx::patrol {

namespace {

// Turns the records waiting in the two classified message files into parts requests and runs the
// parts command for each. parts_proc calls file_proc once per file; that walks the ring from the
// analyzed mark, joins a data record with the log records behind it, builds the request with
// set_parts_data and passes it to exec_parts_proc. A record is marked as handed on only after its
// command succeeded, so a failed one comes up again at the next run. init_parts_proc must be
// called first, as exec_parts_proc refuses to work without a request path.
constexpr size_t kSummaryMax = 255;

// "kelb" followed by digits, as a word of its own.
std::optional<std::string> kelb_instance(const std::string& text) {
  // Goes on to the next match when one is refused: "xkelb1 kelb23: error" gives "kelb23", because
  // the first match has a letter before it.
  for (size_t pos = text.find("kelb"); pos != std::string::npos; pos = text.find("kelb", pos + 1)) {
    if (pos > 0 && std::isalnum(static_cast<unsigned char>(text[pos - 1]))) continue;
    size_t end = pos + 4;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == pos + 4) continue;
    // A letter right after the digits, as in "kelb3a", means another word.
    if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) continue;
    return text.substr(pos, end - pos);
  }
  return std::nullopt;
}

// The request holds one field per line, so a line break inside a value would cut the field short.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

std::string set_summary(const std::string& text) {
  std::string message = text;
  // Keeps what follows the last ": ", so "kelb3: disk: timeout" leaves "timeout" and the summary
  // becomes "kelb3: timeout".
  if (auto colon = text.rfind(": "); colon != std::string::npos) message = text.substr(colon + 2);
  std::string summary = message;
  // Searches the full text, as the cut above may have dropped the instance.
  if (auto kelb = kelb_instance(text)) summary = *kelb + ": " + message;
  summary = one_line(summary);
  if (summary.size() > kSummaryMax) summary.resize(kSummaryMax);
  return summary;
}

PartsData set_parts_data(const MsgRecord& data, const std::vector<MsgRecord>& logs,
                         const MessageDic& dic, MsgFileKind kind) {
  PartsData d;
  d.time = conv_time_utcdate(data.time);
  d.level = data.level == 2 ? "2nd" : "1st";
  d.type = data.type == 'W' ? "WARNING" : "ERROR";
  // This only searches, so the dictionary must have been read before. A choice found there
  // replaces the level and type taken from the record.
  if (const DicEntry* e = dic.message_dic_find(data.address)) {
    if (auto c = MessageDic::message_dic_choice(*e)) {
      d.level = c->level;
      d.type = c->type;
      d.code = c->code;
    }
  }
  d.device = data.device;
  d.flag = kind == MsgFileKind::Analysis ? "analysis" : "prognosis";
  d.summary = set_summary(data.text);
  d.detail.push_back(one_line(data.text));
  for (const auto& l : logs) d.detail.push_back(one_line(l.text));
  return d;
}

std::string set_mem_partsdata(const PartsData& d) {
  std::string s;
  s += "TIME=" + d.time + "\n";
  s += "LEVEL=" + d.level + "\n";
  s += "TYPE=" + d.type + "\n";
  s += "MODE=NONE\n";
  s += "REFLOG=messages\n";
  s += "FRU_NUM=1\n";
  s += "FRU1=SCSI;" + one_line(d.device) + "\n";
  s += "FLAG=" + d.flag + "\n";
  s += "SUMMARY=" + d.summary + "\n";
  // A code of 0x1A is written as I001A.
  s += qlx::format("OPERATION=I%04X\n", d.code);
  // Only the first detail line carries the key; the log texts follow as bare lines.
  for (size_t i = 0; i < d.detail.size(); ++i) s += (i == 0 ? "DETAIL=" : "") + d.detail[i] + "\n";
  if (d.detail.empty()) s += "DETAIL=\n";
  return s;
}

int PartsProc::init_parts_proc(const std::string& temp_dir, const std::string& update_dir) {
  if (temp_dir.empty() || update_dir.empty()) return -1;
  request_path = temp_dir + "/parts_io";
  backup_path = temp_dir + "/parts_io.bak";
  dic_path = message_dic_path(update_dir);
  // Forgetting the old dictionary makes the next get_dic_data read the one in the new directory.
  dic_read_ = false;
  dic_.message_dic_close();
  return 0;
}

const DicEntry* PartsProc::get_dic_data(uint32_t address) {
  if (!dic_read_) {
    // Set before the read, so a dictionary that cannot be read is tried and traced once and not
    // for each record.
    dic_read_ = true;
    if (dic_.message_dic_read(dic_path) != 0)
      p_.trace("[%s] dictionary %s: %s\n", "get_dic_data", dic_path.c_str(), dic_.error.c_str());
  }
  return dic_.message_dic_find(address);
}

int PartsProc::exec_parts_proc(const PartsData& d) {
  if (request_path.empty()) return -1;
  std::string text = set_mem_partsdata(d);
  sys::AtomicWrite how;
  how.mode = 0600;
  how.durability = sys::Durability::File;
  for (const std::string* path : {&request_path, &backup_path}) {
    if (auto st = sys::write_file_atomic(*path, text, how); !st) {
      p_.ptl_printf(kIsNumber | kRouteTrc, nullptr, "E3895", {"write", st.error().code});
      p_.ptl_printf(kIsNumber | kRouteTrc, nullptr, "L1951", {*path, " "});
      // The request file is removed even when it was the backup that failed, so no request stays
      // behind without its command having run.
      runner_.delfile(request_path);
      return -1;
    }
  }
  // The runner's policy decides how often parts is run again; a bound guards the loop.
  int runs_left = 0;
  int verdict = 1;
  for (int run = 0; run < 16; ++run) {
    int code = runner_.exec_parts_cmd(request_path);
    verdict = runner_.check_parts_cmd_value(code, runs_left);
    // Verdict 4 asks for another run; if the sixteenth still gives 4, the request counts as
    // failed.
    if (verdict != 4) break;
  }
  runner_.delfile(request_path);
  return verdict == 0 ? 0 : -1;
}

int PartsProc::file_proc(const std::string& data_dir, MsgFileKind kind) {
  // The destructor closes the file, so the early returns below release the lock as well.
  MsgFile file([this](const std::string& t) { p_.trace("%s", t.c_str()); });
  std::string path = msg_file_path(data_dir, kind);
  if (file.msg_file_open(path) != 0) return -1;
  int handed = 0;
  const uint32_t records = file.header.records;
  // Records waiting: from the one after the analyzed mark up to the one before next.
  uint32_t n = file.header.analyzed % records + 1;
  if (!file.header.wrapped && file.header.analyzed == 0) n = 1;
  while (n != file.header.next) {
    MsgRecord rec;
    if (file.msg_file_read_rec(n, rec) != 0) return -1;
    // n moves on past the log records, but the mark has to go on the data record.
    uint32_t data_no = n;
    n = n % records + 1;
    if (rec.kind != 'D' || (rec.flags & kMsgHanded)) continue;
    std::vector<MsgRecord> logs;
    // Stops at the first record that is not a log record and leaves n there for the outer loop:
    // with D L L D from record 1, the logs are 2 and 3 and n ends at 4.
    while (n != file.header.next) {
      MsgRecord l;
      if (file.msg_file_read_rec(n, l) != 0 || l.kind != 'L') break;
      logs.push_back(l);
      n = n % records + 1;
    }
    // The result is dropped; the call is there to load dic_, which set_parts_data then searches
    // itself.
    get_dic_data(rec.address);  // reads the dictionary once
    PartsData d = set_parts_data(rec, logs, dic_, kind);
    if (exec_parts_proc(d) != 0) break;  // the rest waits for the next run
    if (file.mark_analyzed(data_no) != 0) return -1;
    ++handed;
  }
  file.msg_file_close();
  return handed;
}

int PartsProc::errorio_parts_proc(const std::string& data_dir) {
  return file_proc(data_dir, MsgFileKind::Analysis);
}

int PartsProc::prognoio_parts_proc(const std::string& data_dir) {
  return file_proc(data_dir, MsgFileKind::Prognosis);
}

int PartsProc::parts_proc(const std::string& data_dir) {
  int a = errorio_parts_proc(data_dir);
  // The second file is worked through even when the first one failed; the failure shows only in
  // the result.
  int b = prognoio_parts_proc(data_dir);
  if (a < 0 || b < 0) return -1;
  return a + b;
}

}  // namespace qlx::patrol
