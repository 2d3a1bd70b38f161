#pragma once
// snap: fills a snapshot tree for remote maintenance from qlxd's answers to the snapshot
// command lists, like an operator on the local host.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys.h"
#include "snapshot/snap_client.h"

namespace qlx::snapshot {

// The reply file name of a request: letters, digits and "_" kept, every other byte written
// as "%" and two lower-case hex digits (a tab becomes "%09").
std::string reply_file_name(std::string_view request);

// The requests of a command list's text: lines whose first character is a letter, each cut
// to 498 characters, without its line end.
std::vector<std::string> command_lines(std::string_view text);

// The third word of every line of a parts list reply with at least three words separated by
// white space (the terminating line left out).
std::vector<std::string> parts_eids(std::string_view reply);

// One entry of an analysis list reply: a line with at least two ";", the name before the
// first and the flags after the second.
struct AnalysisEntry {
  std::string name, flags;
};
std::vector<AnalysisEntry> analysis_entries(std::string_view reply);

// The times an analysis request covers: everything.
inline constexpr const char* kAnalysisFrom = "1970-01-01T00:00:00+00:00";
inline constexpr const char* kAnalysisTo = "2037-12-31T23:59:59+00:00";

// The system log files snap copies itself for "analysis\tshow2\tmessages\t", oldest first.
std::vector<std::string> messages_logs();

class Snapshot {
 public:
  Snapshot(sys::Dirs dirs, std::string dir, SnapClient& client);

  // The tree: dir removed and created afresh with customers/<id>, hosts/<id>/index, snap and
  // cmd. false after a failure (traced).
  bool build_tree();
  // Runs a command list into the cmd directory. false: a fatal failure (snap ends).
  bool run_file_command(const std::string& list);
  // The derived requests of one side (mb: the management-board side).
  bool run_statlist(bool mb);
  bool run_partslist(bool mb);
  bool run_analysislist(bool mb);
  // Everything after the tree: the lists and derived requests of the default side, then of
  // the MB side on a blade system. false: a fatal failure.
  bool run_all(bool blade);

  const std::string& cmd_dir() const { return cmd_dir_; }
  const std::string& host_id() const { return id_; }
  // Replies not stored whole (cut, lost with the connection, not written), requests that
  // could not be derived or issued, and failed runs of extract_statlist, so far.
  int losses() const { return losses_; }

 private:
  // Writes the requests into capturectl_tempfile.cmd; false when it cannot be created
  // (errno set).
  bool write_tempfile(const std::string& text) const;
  std::string tempfile() const;
  // The analysis requests of one list entry; false: a fatal failure.
  bool run_analysis_head(const std::string& prefix, const std::string& name);
  bool run_analysis_logsnap(const std::string& prefix, const std::string& name);
  // snap's own answer to the messages request: the system log files and the success ending;
  // false when it could not be written whole.
  bool answer_messages(int out_fd) const;
  // Counts a loss (the snapshot is incomplete).
  void lost() { ++losses_; }

  sys::Dirs dirs_;
  std::string dir_, id_, cmd_dir_;
  SnapClient& client_;
  int losses_ = 0;
};

// Exit codes of snap: complete; a fatal error (nothing or little stored); incomplete (some
// replies or requests were lost, see Snapshot::losses).
inline constexpr int kSnapComplete = 0;
inline constexpr int kSnapFailed = 1;
inline constexpr int kSnapIncomplete = 2;

// The tree directory given with -d as a path strictly below the snapshot area (QLX_temp),
// symbolic links resolved; nullopt (traced) for any other directory.
std::optional<std::string> tree_below_area(const std::string& dir, const std::string& area);

// The program. The exit code.
int snap_main(int argc, char** argv);

}  // namespace qlx::snapshot
