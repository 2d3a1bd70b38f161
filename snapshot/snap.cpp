// snap: the snapshot tree, the command lists and the derived requests.
#include "snapshot/snap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "common/hmi_client.h"
#include "common/hmi_tokens.h"
#include "common/subprocess.h"
#include "common/timestr.h"
#include "common/trace.h"
#include "snapshot/capturectl.h"

namespace qlx::snapshot {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRequestMax = 498;
constexpr size_t kAddressMax = 29;
constexpr size_t kHostMax = 99;
// Applies unless QLX_SNAP_TIMEOUT holds a number above 0. snap_main hands the result to SnapClient
// as its limit in seconds.
constexpr int kDefaultLimitSeconds = 60;
constexpr const char* kUsage =
    "Usage: snap.aout [-p port][-i address][-q] devconf|analysis|statistics|error\n";
constexpr size_t kListMax = size_t{64} << 20;  // a command list or reply read for derivation

std::string esc(std::string_view s) { return escape_controls(s); }

// These tests know ASCII only and ignore the locale, so a request gives the same reply file name
// under any locale settings. Callers pass unsigned char, which keeps bytes from 0x80 up positive.
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The views point into the given text, so the caller must keep that string alive and unchanged
// while using them. A last line without a newline still counts, and a final newline adds no empty
// line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// mkdir with mode 0755; an existing directory counts as made.
bool make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // Saved because the stat below may overwrite errno, which build_tree prints after a failure.
  // stat follows links, so a link to a directory also counts as made.
  const int e = errno;
  struct stat st {};
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = e;
  return false;
}

sys::Result<sys::UniqueFd> create_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, instead of
  // writing to its target. O_TRUNC matters for the tempfile, which is filled again and again with
  // lists of different length.
  return sys::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
}

// A request: the side prefix and the fields separated by tabs.
std::string fields(std::string_view prefix, std::initializer_list<std::string_view> words) {
  // The prefix is joined without a separator because it brings its own tab: "MB\t" with parts,
  // show and X1 gives "MB\tparts\tshow\tX1", and an empty prefix gives "parts\tshow\tX1".
  std::string out(prefix);
  bool first = true;
  for (std::string_view w : words) {
    if (!first) out += '\t';
    out += w;
    first = false;
  }
  return out;
}

// Creates (or truncates) the file and writes the text into it.
sys::Status write_new_file(const std::string& path, std::string_view text) {
  auto fd = create_file(path);
  if (!fd) return fd.error();
  if (auto st = sys::write_all(fd->get(), text); !st) return st;
  // The result of close is passed on because some file systems report a failed write only then.
  return fd->close();
}

// The root, the working directory and its ancestors are never removed.
bool must_keep(const std::string& dir) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return false;  // only the link goes
  const fs::path canon = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  // A path that cannot be resolved is treated as one to keep, so in doubt nothing is removed.
  if (ec || canon == canon.root_path()) return true;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return true;
  // Paths are compared component by component. If canon runs out first, it is the working
  // directory or one of its ancestors: with cwd /a/b/c, /a/b is kept and /a/d is not. The second
  // test below covers a trailing slash, which leaves one empty component in canon.
  auto [c, w] = std::mismatch(canon.begin(), canon.end(), cwd.begin(), cwd.end());
  return c == canon.end() || (std::next(c) == canon.end() && c->empty());
}

std::string host_name() {
  // Zero-filled and offered one byte short, so the text ends in a null even if gethostname cuts a
  // long name without terminating it. After a failure the empty result leaves the id as a bare
  // "NOID_".
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string h(buf);
  if (h.size() > kHostMax) h.resize(kHostMax);
  return h;
}

// The IPv4 addresses of the interfaces that are up, one per line.
std::string addresses() {
  std::string out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs can list an interface without an address, so the null test must come before
    // sa_family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    std::string s(text);
    // A dotted IPv4 address has at most 15 characters, so this cap of 29 does not shorten one.
    if (s.size() > kAddressMax) s.resize(kAddressMax);
    out += s + "\n";
  }
  ::freeifaddrs(list);
  return out;
}

std::string product_name(const std::string& data) {
  auto text = sys::read_file(data + "/qlx_version", {.max_size = 1 << 20});
  if (!text || text->empty()) return "unknown";
  std::string& s = *text;
  // Only the first line is kept, so no newline gets into the product name of the index.
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return std::move(s);
}

}  // namespace

// "%" itself becomes "%25", so two different requests cannot share a name. "/" and "." are encoded
// as well, which keeps the result a single path component: "MB\tparts\tlist" becomes
// "MB%09parts%09list".
std::string reply_file_name(std::string_view request) {
  std::string out;
  // Room for the worst case, where every byte turns into three characters.
  out.reserve(request.size() * 3);
  for (unsigned char c : request) {
    if (is_letter(c) || is_digit(c) || c == '_')
      out += static_cast<char>(c);
    else
      out += format("%%%02x", static_cast<unsigned>(c));
  }
  return out;
}

std::vector<std::string> command_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    // Lines that start with a digit, a blank or a mark such as "#" are passed over. The empty test
    // has to come first because line[0] needs at least one character.
    if (line.empty() || !is_letter(static_cast<unsigned char>(line[0]))) continue;
    line = line.substr(0, kRequestMax);
    // A line end written as CR LF: the CR would end the request early at qlxd.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> parts_eids(std::string_view reply) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(reply)) {
    if (hmi::is_terminating(line)) continue;
    std::vector<std::string_view> words;
    size_t i = 0;
    // The scan stops at the third word, as the rest of the line is not needed. For "0 1 X7 ok" the
    // words are "0", "1" and "X7", and "X7" is returned.
    while (i < line.size() && words.size() < 3) {
      while (i < line.size() && is_blank(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !is_blank(static_cast<unsigned char>(line[i]))) ++i;
      // Trailing blanks end the scan with i equal to start. Without this test they would add an
      // empty word, and a line of two words could pass for three.
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() >= 3) out.emplace_back(words[2]);
  }
  return out;
}

std::vector<AnalysisEntry> analysis_entries(std::string_view reply) {
  std::vector<AnalysisEntry> out;
  for (std::string_view line : split_lines(reply)) {
    size_t first = line.find(';');
    if (first == std::string_view::npos) continue;
    // The flags run to the end of the line, further semicolons included: "a;x;head;y" gives the
    // name "a" and the flags "head;y".
    size_t second = line.find(';', first + 1);
    if (second == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, first)), std::string(line.substr(second + 1))});
  }
  return out;
}

std::vector<std::string> messages_logs() {
  return {"/var/log/messages.4", "/var/log/messages.3", "/var/log/messages.2",
          "/var/log/messages.1", "/var/log/messages.0", "/var/log/messages"};
}

Snapshot::Snapshot(sys::Dirs dirs, std::string dir, SnapClient& client)
    : dirs_(std::move(dirs)), dir_(std::move(dir)), client_(client) {
  // The id names both the file under customers and the directory under hosts. Only paths are set
  // here, for example /t/s/hosts/NOID_box/cmd, so build_tree has to run before a request can store
  // its reply.
  id_ = "NOID_" + host_name();
  cmd_dir_ = dir_ + "/hosts/" + id_ + "/cmd";
}

// One file serves all derived lists, each replacing the one before. That works because
// run_file_command reads a list completely into memory and finishes it before the next is written.
std::string Snapshot::tempfile() const { return dirs_.data + "/capturectl_tempfile.cmd"; }

bool Snapshot::build_tree() {
  struct stat st {};
  // lstat looks at the link itself, so a link to nowhere is found and removed too. stat would miss
  // it, and the mkdir below would then fail.
  if (::lstat(dir_.c_str(), &st) == 0) {
    if (must_keep(dir_)) {
      trprintf("snap:Warning:%s is kept, only its snapshot tree is renewed\n", dir_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      // Not fatal, because make_dir accepts a directory that is still there. Old files may then
      // remain beside the new ones.
      if (ec) trprintf("snap:Warning:remove %s failed, errno=%d\n", dir_.c_str(), ec.value());
    }
  }
  if (!make_dir(dir_)) {
    trprintf("snap:Error:mkdir %s error. errno=%d\n", dir_.c_str(), errno);
    return false;
  }
  const std::string hosts = dir_ + "/hosts", host = hosts + "/" + id_;
  // mkdir makes one level at a time, so each parent has to stand before its child in this list.
  for (const std::string& d : {dir_ + "/customers", hosts, host}) {
    if (!make_dir(d)) {
      trprintf("snap:Error:mkdir %s failed, errno=%d\n", d.c_str(), errno);
      return false;
    }
  }
  const std::string address_file = dir_ + "/customers/" + id_;
  if (auto st = write_new_file(address_file, addresses()); !st) {
    trprintf("snap:Error:create %s, errno=%d\n", address_file.c_str(), st.error().code);
    return false;
  }
  const std::string index = host + "/index";
  {
    std::string text = "<?xml version=\"1.0\"?>\n";
    text += "<snap version=\"1.0\">\n";
    text += format("  <product name=\"%s\"/>\n", product_name(dirs_.data).c_str());
    text += format("  <creator name=\"capturectl %s\"/>\n", kVersion);
    text += format("  <generate date=\"%s\"/>\n", date2iso8601(std::time(nullptr)).c_str());
    text += format("  <option arg=\"%s\"/>\n", "snap");
    text += "</snap>\n";
    if (auto st = write_new_file(index, text); !st) {
      trprintf("snap:Error:fopen index file %s, errno=%d\n", index.c_str(), st.error().code);
      return false;
    }
  }
  make_dir(host + "/snap");  // failures here cost only the files that would go in
  make_dir(cmd_dir_);
  return true;
}

bool Snapshot::answer_messages(int out_fd) const {
  bool whole = true;
  for (const std::string& path : messages_logs()) {
    trprintf("gathering messages log %s ..\n", path.c_str());
    // O_NONBLOCK keeps the open from waiting should the path be a FIFO. A log that does not open
    // leaves whole untouched, so a host with fewer than six logs can still give a whole answer.
    auto fd = sys::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      trprintf("snap:Warning:messagelog %s can not open. errno=%d\n", path.c_str(),
               fd.error().code);
      continue;
    }
    trprintf("snap:msglog:reading %s...\n", path.c_str());
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = sys::read_some(fd->get(), buf.data(), buf.size());
      if (!n) {
        trprintf("snap:Warning:messagelog %s read error. errno=%d\n", path.c_str(), n.error().code);
        // What was read so far stays in the file and the next log is still tried, but the caller
        // will count a loss.
        whole = false;
        break;
      }
      if (*n == 0) break;
      if (auto st = sys::write_all(out_fd, std::string_view(buf.data(), *n)); !st) {
        trprintf("snap:write failed. errno=%d\n", st.error().code);
        return false;
      }
    }
  }
  // Ends the file with a terminating line as qlxd's replies have. It is written after a read error
  // too, so its presence alone does not prove that the logs are whole.
  if (auto st = sys::write_all(out_fd, "__over__ 0 0\n"); !st) {
    trprintf("snap:write failed. errno=%d\n", st.error().code);
    return false;
  }
  return whole;
}

// true means that snap can go on, not that every reply was stored; losses() tells the latter. A
// failed request costs one loss and the loop continues, and only a fatal outcome leaves the
// remaining requests unissued.
bool Snapshot::run_file_command(const std::string& list) {
  trprintf("snap: run \"%s\" into \"%s\"\n", list.c_str(), cmd_dir_.c_str());
  auto text = sys::read_file(list, {.max_size = kListMax});
  if (!text) {
    trprintf("snap:failed to open file=\"%s\" errno=%d\n", list.c_str(), text.error().code);
    // A list that is not there asks for nothing; one that cannot be read loses its requests.
    if (text.error().code != ENOENT) lost();
    return true;
  }
  for (const std::string& request : command_lines(*text)) {
    trprintf("snap:issue \"%s\"\n", esc(request).c_str());
    // The same request issued twice maps to the same file, so the later reply replaces the earlier
    // one.
    const std::string path = cmd_dir_ + "/" + reply_file_name(request);
    auto out = create_file(path);
    if (!out) {
      trprintf("snap:fopen(write) fail %s, errno=%d\n", path.c_str(), out.error().code);
      lost();
      continue;
    }
    bool whole = false;
    // Only the default side matches. The same request with the "MB\t" prefix starts differently
    // and goes to qlxd like the others.
    if (request.starts_with("analysis\tshow2\tmessages\t")) {
      whole = answer_messages(out->get());
    } else {
      const auto outcome = client_.send_command_and_write_file(request, out->get(), path);
      if (outcome == SnapClient::Outcome::fatal) {
        lost();
        return false;
      }
      whole = outcome == SnapClient::Outcome::done;
    }
    // A write error may surface only at close, so a reply counts as whole only after this
    // succeeds.
    if (auto st = out->close(); !st) {
      trprintf("snap:write %s failed, errno=%d\n", path.c_str(), st.error().code);
      whole = false;
    }
    if (!whole) lost();
  }
  return true;
}

bool Snapshot::write_tempfile(const std::string& text) const {
  if (auto st = write_new_file(tempfile(), text); !st) {
    // Callers print errno after a false return, so the code is carried over from the status.
    errno = st.error().code;
    return false;
  }
  return true;
}

// Needs the stored reply to the side's "prognosis\tstatlist" request, so the command list has to
// run first. extract_statlist gets that file's path, and its standard output becomes the next
// command list. Failures before that list is run cost a loss but return true, so the other
// derivations still follow.
bool Snapshot::run_statlist(bool mb) {
  trprintf("snap:extract statlist\n");
  const std::string prefix = mb ? "MB\t" : "";
  const std::string program = dirs_.bin + "/extract_statlist";
  proc::Spec spec;
  spec.path = program;
  spec.argv = {program, cmd_dir_ + "/" + reply_file_name(prefix + "prognosis\tstatlist")};
  if (mb) spec.argv.push_back("MB");
  auto out = create_file(tempfile());
  if (!out) {
    trprintf("snap:fopen(write) fail %s, errno=%d\n", tempfile().c_str(), out.error().code);
    lost();
    return true;
  }
  spec.out = proc::Stdio::from(out->get());
  auto child = proc::spawn(spec);
  // The child has its own copy of the descriptor, so this process can drop its copy at once,
  // whether or not the spawn worked.
  out->reset();
  if (!child) {
    trprintf("snap:Error:%s failed, errno=%d\n", program.c_str(), child.error().code);
    lost();
    return true;
  }
  // A list cut short by a failing extract_statlist is still run; the loss is counted.
  const int status = child->wait();
  if (!sys::exited_with(status, 0)) {
    trprintf("snap:Error:%s ended with status 0x%x\n", program.c_str(),
             static_cast<unsigned>(status));
    lost();
  }
  return run_file_command(tempfile());
}

bool Snapshot::run_partslist(bool mb) {
  const std::string prefix = mb ? "MB\t" : "";
  const std::string list = cmd_dir_ + "/" + reply_file_name(prefix + "parts\tlist");
  auto reply = sys::read_file(list, {.max_size = kListMax});
  if (!reply) {
    trprintf("run_partslist: %s open error, errno=%d\n", list.c_str(), reply.error().code);
    // No reply file means that the command list did not ask for the parts list, so nothing is
    // lost. Any other error hides requests that should have been derived.
    if (reply.error().code != ENOENT) lost();
    return true;
  }
  std::string requests;
  // An EID X1 adds the line "parts\tshow\tX1", with "MB\t" in front on the management-board side.
  // Without EIDs the tempfile becomes empty and run_file_command issues nothing.
  for (const std::string& eid : parts_eids(*reply)) {
    requests += fields(prefix, {"parts", "show", eid});
    requests += '\n';
  }
  if (!write_tempfile(requests)) {
    trprintf("snap:fopen(write) fail %s, errno=%d\n", tempfile().c_str(), errno);
    lost();
    return true;
  }
  return run_file_command(tempfile());
}

// Works in two rounds through the tempfile: the head request is run, its stored reply is read back
// from the cmd directory, and each line with a comma there yields one show request.
bool Snapshot::run_analysis_head(const std::string& prefix, const std::string& name) {
  const std::string head = fields(prefix, {"analysis", "head", name, kAnalysisFrom, kAnalysisTo});
  if (!write_tempfile(head + "\n")) {
    trprintf("run_analysislist:head:%s crate error, errno=%d\n", tempfile().c_str(), errno);
    lost();
    return true;
  }
  if (!run_file_command(tempfile())) return false;
  // The name must come from the same request text that run_file_command issued, or the reply just
  // stored would not be found.
  const std::string head_reply = cmd_dir_ + "/" + reply_file_name(head);
  auto heads = sys::read_file(head_reply, {.max_size = kListMax});
  if (!heads) {
    trprintf("run_analysislist:head:%s open error\n", head_reply.c_str());
    // Counted even when the file is absent, unlike a missing list reply, because this request was
    // issued just above.
    lost();
    return true;
  }
  std::string shows;
  for (std::string_view line : split_lines(*heads)) {
    // The text before the first comma picks the record: "17,disk" gives a show request ending in
    // "17". Lines without a comma, such as "__over__ 0 0", are skipped.
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    shows += fields(prefix, {"analysis", "show", name, kAnalysisFrom, kAnalysisTo,
                             std::string(line.substr(0, comma))});
    shows += '\n';
  }
  if (!write_tempfile(shows)) {
    trprintf("run_analysislist:head:%s create error, errno=%d\n", tempfile().c_str(), errno);
    lost();
    return true;
  }
  return run_file_command(tempfile());
}

// For an entry named "messages" on the default side this builds the very request that
// run_file_command answers from the local log files.
bool Snapshot::run_analysis_logsnap(const std::string& prefix, const std::string& name) {
  if (!write_tempfile(fields(prefix, {"analysis", "show2", name, kAnalysisFrom, kAnalysisTo}) +
                      "\n")) {
    trprintf("run_analysislist:logsnap:%s create error, errno=%d\n", tempfile().c_str(), errno);
    lost();
    return true;
  }
  return run_file_command(tempfile());
}

bool Snapshot::run_analysislist(bool mb) {
  const std::string prefix = mb ? "MB\t" : "";
  const std::string list = cmd_dir_ + "/" + reply_file_name(prefix + "analysis\tlist");
  auto reply = sys::read_file(list, {.max_size = kListMax});
  if (!reply) {
    trprintf("run_analysislist: %s open error, errno=%d\n", list.c_str(), reply.error().code);
    if (reply.error().code != ENOENT) lost();
    return true;
  }
  for (const AnalysisEntry& entry : analysis_entries(*reply)) {
    // The flags are searched as text, so one entry can ask for both kinds, and head is then run
    // before logsnap. The list was parsed before the loop, so rewriting the tempfile inside it
    // does no harm.
    if (entry.flags.find("head") != std::string::npos && !run_analysis_head(prefix, entry.name))
      return false;
    if (entry.flags.find("logsnap") != std::string::npos &&
        !run_analysis_logsnap(prefix, entry.name))
      return false;
  }
  return true;
}

// The order matters on each side: the command list stores the statlist, parts and analysis replies
// from which the three derived steps build their requests. Run earlier, they would find no reply
// files.
bool Snapshot::run_all(bool blade) {
  if (!run_file_command(dirs_.data + "/capturectl_snap.cmd")) return false;
  if (!run_statlist(false) || !run_partslist(false) || !run_analysislist(false)) return false;
  if (blade) {
    trprintf("snap:system is Blade\n");
    if (!run_file_command(dirs_.data + "/capturectl_snap_mb.cmd")) return false;
    if (!run_statlist(true) || !run_partslist(true) || !run_analysislist(true)) return false;
  }
  return true;
}

std::optional<std::string> tree_below_area(const std::string& dir, const std::string& area) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(area, ec), ec);
  // An area that resolves to the root would let nearly any path count as below it, so it is
  // refused.
  if (ec || area.empty() || base == base.root_path()) {
    trprintf("snap:Error:the snapshot area %s is not usable\n", area.c_str());
    return std::nullopt;
  }
  // The tree's own name may be a link (only the link is replaced); what it lies in is
  // resolved.
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  // A trailing slash leaves an empty file name: "/t/s/" is taken as "/t/s", so that name below
  // holds the tree's own directory.
  if (!ec && target.filename().empty()) target = target.parent_path();
  fs::path parent = ec ? fs::path() : fs::weakly_canonical(target.parent_path(), ec);
  const fs::path name = target.filename();
  bool below = !ec && !name.empty() && name != "." && name != "..";
  if (below) {
    const fs::path full = parent / name;
    // Whole components are compared, so for the area /t/q the path /t/qq/x is not below. The area
    // itself fails as well, since full must have at least one component left.
    auto [a, p] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    below = a == base.end() && p != full.end();
    if (below) return full.string();
  }
  trprintf("snap:Error:%s is not below the snapshot area %s\n", esc(dir).c_str(), base.c_str());
  return std::nullopt;
}

namespace {

int usage() {
  std::fputs(kUsage, stderr);
  trprintf("snap:invalid paramter. usage output\n");
  return 1;
}

}  // namespace

int snap_main(int argc, char** argv) {
  const sys::Dirs dirs = sys::Dirs::from_env_or_defaults();
  open_trace(dirs);

  std::string host = "localhost", dir = ".";
  int port = hmi::service_port();
  int c;
  // Both -f and -d take an argument. -h has no case of its own and ends in usage() with exit code
  // 1, like an unknown option.
  while ((c = ::getopt(argc, argv, "p:i:f:d:qh")) != -1) {
    switch (c) {
      case 'p': {
        auto v = sys::parse_int(optarg, 1, 65535);
        if (!v) return usage();
        port = static_cast<int>(*v);
        break;
      }
      case 'i':
        host = optarg;
        break;
      case 'd':
        dir = optarg;
        break;
      case 'f':
      case 'q':
        break;  // accepted, no effect
      default:
        return usage();
    }
  }
  if (argc - optind != 1) return usage();
  const std::string word = argv[optind];
  if (word != "snap") {
    trprintf("snap: unknown option was specified. \"%s\"\n", esc(word).c_str());
    return 1;
  }
  // The tree is removed and made afresh: only a directory of the snapshot area is taken.
  const auto tree = tree_below_area(dir, dirs.temp);
  // Checked before connecting, so a wrong directory ends snap without a request sent or a file
  // touched.
  if (!tree) return kSnapFailed;

  int limit = kDefaultLimitSeconds;
  if (auto v = sys::env("QLX_SNAP_TIMEOUT")) {
    // Zero, a negative number or text that does not parse leaves the default of 60 seconds in
    // place.
    auto n = sys::parse_leading_int(*v, INT_MIN, INT_MAX);
    if (n && n->value > 0) limit = static_cast<int>(n->value);
  }
  trprintf("snap:timeout %d secs\n", limit);

  trprintf("[snap] host=\"%s\" port=%d\n", esc(host).c_str(), port);
  // Connecting comes before build_tree, so when qlxd cannot be reached an earlier tree is left as
  // it was.
  auto fd = hmi::connect_tcp(host, port);
  if (!fd) {
    const sys::Error& e = fd.error();
    if (e.step == hmi::kStepResolve)
      trprintf("snap:Error:hostname %s is not found\n", esc(host).c_str());
    else if (e.step == hmi::kStepSocket)
      trprintf("snap:socket error. errno=%d\n", e.code);
    else
      trprintf("snap:connect error. errno=%d\n", e.code);
    return 1;
  }
  SnapClient client(std::move(*fd), std::chrono::seconds(limit));
  Snapshot snapshot(dirs, dir, client);
  if (!snapshot.build_tree()) return kSnapFailed;
  // Only the exact value "IAbl" adds the management-board side; an unset variable means the
  // default side alone.
  const auto type = sys::env("QLX_type");
  if (!snapshot.run_all(type && *type == "IAbl")) return kSnapFailed;
  if (snapshot.losses() > 0) {
    // The caller shows the snapshot as incomplete.
    trprintf("snap:incomplete. %d replies or requests were lost.\n", snapshot.losses());
    return kSnapIncomplete;
  }
  trprintf("snap:complete.\n");
  return kSnapComplete;
}

}  // namespace qlx::snapshot
