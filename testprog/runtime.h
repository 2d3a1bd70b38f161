#pragma once
// The test-program runtime: the frame every test program is built on. It reads the env file,
// the common options and the message file, routes every message to the test-program records
// and to the rotating test trace and debug files, keeps the tracked allocations, watches the
// clock, turns SIGINT into an orderly cancel, builds the result reports, paces the test and
// sends progress, and ends the program with its status record and exit status.
//
// SIGINT only raises a flag; the cancel itself (messages, status record, LBA file, exit) runs
// in the main flow at the next point that looks at the flag (every unit of work, every
// phase wait, an interrupted device command).
#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qlx_format.h"
#include "testprog/record.h"

namespace qlx::testprog {

// printfx flags
inline constexpr unsigned kLog1 = 0x1;
inline constexpr unsigned kLog2 = 0x2;
inline constexpr unsigned kTrace = 0x4;
inline constexpr unsigned kDebug = 0x8;
inline constexpr unsigned kFreeText = 0x1000;
inline constexpr unsigned kTableMsg = 0x2000;

inline constexpr uint32_t kSingleLoop = 0x70000000;  // default run time: one loop
// The highest block address the records and the LBA files carry: a disk of more blocks is
// tested up to here (its maximum LBA is held to this value).
inline constexpr uint64_t kMaxLba = 0xFFFFFFFF;
inline constexpr unsigned kNoPhase = 0x9999;
inline constexpr int kExitSetup = 255;
inline constexpr int kExitClockBack = 254;

// The SIGINT flag (set by the handler, looked at by the main flow).
extern volatile std::sig_atomic_t g_cancel_requested;
// Installs the flag-only SIGINT handler (no SA_RESTART, so a wait it interrupts ends).
void install_cancel_handler();

// Reopens /dev/null onto descriptors 0, 1 and 2 that are closed, so that nothing the
// program opens later lands on them. Call first in main.
void ensure_std_descriptors();

// ---------------------------------------------------------------------------------------

struct EnvFile {
  std::string title;
  std::string log_base;
  std::array<long long, 4> progress_interval{};  // seconds, per level
  long long phase_count = 0;
  std::array<std::string, 16> phase_names;
  std::array<std::array<long long, 4>, 16> waits{};  // milliseconds, per phase and level
  long long ready_loop_count = 0;
  long long ready_wait = 0;
};
// Parses the env file's text (lines of at most 126 characters, at most 10000 lines).
EnvFile parse_env_text(std::string_view text);

class MessageTable {
 public:
  // Reads the message file; false when it cannot be read, holds no message line, or 10000
  // lines were read.
  bool load(const std::string& path);
  // Parses the text of a message file (the same rules).
  bool parse(std::string_view text);
  // First row whose first, fourth and fifth characters match (case-insensitive).
  const std::string* find(std::string_view msgno) const;
  // Row whose five characters all match (case-insensitive).
  const std::string* find_exact(std::string_view msgno) const;
  size_t size() const { return rows_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

// The tracked allocation table: every block of the runtime can be freed with one call.
class AreaTable {
 public:
  ~AreaTable() { free_all(); }
  bool create(size_t slots);  // false when it exists
  bool exists() const { return created_; }
  void* alloc(size_t size);  // nullptr: no table, no free slot, no memory
  bool free(void* p);        // false: not recorded
  void free_all();           // frees every block and the table
  struct Slot {
    void* p = nullptr;
    size_t size = 0;
  };
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  bool created_ = false;
  std::vector<Slot> slots_;
};

// The error set that becomes the result report.
struct ErrorSet {
  unsigned flags = 0;
  std::string test_name, test_text;                   // 0x1
  std::string date;                                   // 0x2
  std::string title;                                  // 0x4
  std::array<std::vector<std::string>, 2> free_msgs;  // 2 blocks of 256 lines
  std::string syscall_func;                           // 0x10
  int syscall_errno = 0;
  uint64_t expect_value = 0, found_value = 0;  // 0x20
  int value_width = 0;
  std::vector<uint8_t> expect_block, found_block;  // 0x40
  long dump_size = 0, compare_size = 0, error_offset = 0;
  std::vector<uint8_t> dump;                                   // 0x80
  std::string dump_title;                                      // 0x200
  std::array<std::pair<std::string, std::string>, 5> actions;  // 0x400
  // 0x800: clock set back

  ErrorSet() { clear(); }
  void clear();
};

inline constexpr unsigned kEsetTestInfo = 0x1, kEsetDate = 0x2, kEsetTitle = 0x4,
                          kEsetSyscall = 0x10, kEsetValue = 0x20, kEsetBlock = 0x40,
                          kEsetDump = 0x80, kEsetDumpTitle = 0x200, kEsetAction = 0x400,
                          kEsetClockBack = 0x800;

// Thrown by the injected exit of tests; the real runtime exits the process.
struct ExitRequest {
  int status;
};

struct RuntimeHooks {
  std::function<int64_t()> now_us;        // wall clock in microseconds
  std::function<void(int64_t)> sleep_us;  // phase waits (interruptible)
  std::function<void(int)> exit;          // ends the process
  std::function<void()> close_device;     // the program's device, at every end
  std::function<void()> write_lba_file;   // the program's LBA file
  std::function<void()> cancel;           // replaces the default cancel end when set
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeHooks hooks);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHooks& hooks() { return hooks_; }
  RecordWriter& writer() { return writer_; }

  // ---- start and end
  // Starts the program; on any failure it sends the setup error report and ends the
  // process with 255 (or 0 for -vl).
  int tp_init(const std::vector<std::string>& args, const std::string& env_name,
              const std::string& online_msgs, const std::string& patrol_msgs);
  int tp_term(int end_code);
  // The cancel end when SIGINT was seen and no status record is being written.
  void poll_cancel();
  [[noreturn]] void sigint_terminate();
  [[noreturn]] void finish(int status);

  // ---- messages
  int printfx(unsigned flags, const char* fmt, ...) QLX_PRINTF(3, 4);
  int printfx_text(unsigned flags, std::string_view text);
  int printfx_msg(unsigned flags, std::string_view msgno, const std::vector<std::string>& args);
  bool wants(unsigned flags) const;  // would printfx write anything for these flags
  int get_msgtbl(const std::string& file);
  const std::string* cv_msgno2fmt(std::string_view msgno) const { return msgs_.find(msgno); }
  const std::string* cv_msgno2fmt_p(std::string_view msgno) const {
    return msgs_.find_exact(msgno);
  }
  int output_logfile(const std::string& base, std::string_view stamp, std::string_view msgno,
                     std::string_view text);
  std::string create_date_times() const;
  void memdumpXX(unsigned flags, const uint8_t* data, size_t len);

  // ---- records
  int transmit_log(int kind, std::string_view msgno, std::string_view stamp, std::string_view text);
  int transmit_progress(uint32_t elapsed, uint32_t remaining, unsigned percent, unsigned state,
                        std::string_view text);
  int transmit_status(int end_code, unsigned flags, uint64_t next_lba,
                      std::optional<std::string_view> report);
  int transmit_process(uint32_t value);
  int tranmsit_operator(bool await_answer, const std::vector<std::string>& texts,
                        const std::vector<std::string>& choices);
  void transmit_module_vl(const std::vector<std::string>& args);

  // ---- allocations, clock
  int64_t tp_area_ctl(int op, uint64_t size_or_address);
  int64_t get_start_timer() const { return hooks_.now_us(); }
  int check_timer(int64_t reference_us, int64_t seconds);
  long tp_pass_cnt() { return ++pass_count; }

  // ---- error set and reports
  void eset_init() { eset.clear(); }
  void eset_test_infomation(std::string_view name, std::string_view text);
  void eset_date();
  void eset_etitle(std::string_view text);
  void eset_freemsg(int line, std::string_view text) { set_free(0, line, text); }
  void eset_freemsg_p(int line, std::string_view text) { set_free(1, line, text); }
  int eset_freemsg_printfx(int block, int line, unsigned flags, const char* fmt, ...)
      QLX_PRINTF(5, 6);
  int eset_freemsg_msg(int block, int line, std::string_view msgno,
                       const std::vector<std::string>& args);
  void eset_system_call(std::string_view func, int err);
  void eset_data_cmp(uint32_t exp_lo, uint32_t exp_hi, uint32_t res_lo, uint32_t res_hi, int width);
  void eset_data_mem(const uint8_t* expect, const uint8_t* found, long dump_size, long compare_size,
                     long error_offset);
  void eset_dump_title(std::string_view text);
  void eset_data_dump(const uint8_t* data, size_t count);
  std::optional<std::string> eset_action(int row, std::string_view msgno,
                                         const std::vector<std::string>& args);
  void eset_malloc_error(uint64_t size, int err, std::optional<std::string_view> note);
  void output_sts_msg(int page, int line, std::string_view text);
  void output_sts_msg_msg(int page, int line, std::string_view msgno,
                          const std::vector<std::string>& args);

  void put_error_list(int flags);
  std::string build_error_report(int flags);
  std::string create_msg_header(int kind, int end_code) const;
  std::string build_summary(int end_code);
  std::string create_common_setup_error(const std::vector<std::string>& args);
  // Sends the setup error report and ends with 255.
  [[noreturn]] void setup_failure(const std::vector<std::string>& args);

  // ---- progress
  void progress_init();
  void set_progress_base_time();
  void progress_phase(unsigned index) { phase = index; }
  void progress_total_cnt(uint64_t units) { total_units = units; }
  void progress_complete_cnt(uint64_t units);
  std::string create_progress_msg() const;

  // ---- operator query
  int set_operator_msg(int kind, int row, std::string_view msgno,
                       const std::vector<std::string>& args);
  void create_operator_msg(const std::array<std::string, 4>& texts,
                           const std::array<std::string, 4>& choices,
                           std::vector<std::string>& out_texts,
                           std::vector<std::string>& out_choices) const;
  int get_operator_action();
  int receive_operator();

  // ---- state (TEST_INF)
  std::string dev_name;
  uint64_t dev_number = 0;
  int mode = 0;  // 0 unknown, 1 online, 2 patrol
  int level = 0;
  std::string path_dir, trace_dir;
  long long log_limit = 65536;
  int generations = 4;
  bool debug = false, debug2 = false, cui = false;
  uint32_t run_time = kSingleLoop;
  std::string info;
  std::string trace_file, debug_file;  // bases (without the generation suffix)
  std::string module_name;
  ErrorSet eset;
  volatile std::sig_atomic_t status_writing = 0;
  long pass_count = 0;
  EnvFile env;
  std::array<int64_t, 16> phase_wait_us{};
  // progress
  int64_t start_time = 0, base_time = 0;  // seconds
  int64_t elapsed = 0, remaining = 0, percent = 0;
  uint64_t total_units = 0, completed_units = 0;
  int64_t previous_estimate = 0;
  int64_t clock_a = 0, clock_b = 0;  // microseconds
  unsigned phase = 0;
  uint32_t last_elapsed = 0, last_remaining = 0, last_percent = 0;
  // operator query
  std::array<std::string, 4> q_texts, q_choices, n_texts, n_choices;
  bool query_armed = false;
  int device_fd = 0;
  std::array<std::array<std::string, 64>, 4> status_pages;
  unsigned status_flags = 0;
  // The status record carries the low 32 bits of the next LBA; the LBA file all of it.
  uint64_t next_lba = 0;
  uint64_t max_lba = 0;

  bool patrol() const { return mode == 2; }

 private:
  void set_free(int block, int line, std::string_view text);
  int read_env_file(const std::vector<std::string>& args, const std::string& name);
  int read_common_options(const std::vector<std::string>& args);
  int emit(unsigned flags, std::string_view msgno, std::string_view text);

  struct LogFile;
  LogFile& log_for(const std::string& base);

  RuntimeHooks hooks_;
  RecordWriter writer_;
  MessageTable msgs_;
  AreaTable areas_;
  std::vector<std::unique_ptr<LogFile>> logs_;
};

}  // namespace qlx::testprog
