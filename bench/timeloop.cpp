// Runs a command COUNT times, one after the other, and prints the nanoseconds from the first
// start to the end of the last run: the clock is read twice, no process is started for it.
//   timeloop COUNT COMMAND [ARGUMENT...]
// "@N@" in an argument becomes the number of the run (0, 1, ...), so that each run can take
// its own input. Standard output of the command goes to /dev/null unless TIMELOOP_OUT names
// a file (appended to). Exits 1 (and says which run) when a run does not end with the exit
// code TIMELOOP_EXIT (default 0).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string with_number(std::string arg, long n) {
  const std::string mark = "@N@";
  for (size_t p = arg.find(mark); p != std::string::npos; p = arg.find(mark, p))
    arg.replace(p, mark.size(), std::to_string(n));
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timeloop COUNT COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  if (count <= 0) {
    std::fprintf(stderr, "timeloop: COUNT must be positive\n");
    return 2;
  }
  // Every run's argument vector is made before the clock starts.
  std::vector<std::vector<std::string>> args(static_cast<size_t>(count));
  std::vector<std::vector<char*>> argvs(static_cast<size_t>(count));
  for (long n = 0; n < count; ++n) {
    auto& a = args[static_cast<size_t>(n)];
    for (int i = 2; i < argc; ++i) a.push_back(with_number(argv[i], n));
    auto& v = argvs[static_cast<size_t>(n)];
    for (auto& s : a) v.push_back(s.data());
    v.push_back(nullptr);
  }
  const char* out = std::getenv("TIMELOOP_OUT");
  const char* want_text = std::getenv("TIMELOOP_EXIT");
  const int want = want_text ? std::atoi(want_text) : 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out ? out : "/dev/null",
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);

  const auto t0 = std::chrono::steady_clock::now();
  for (long n = 0; n < count; ++n) {
    pid_t pid;
    auto& v = argvs[static_cast<size_t>(n)];
    if (int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ); rc != 0) {
      std::fprintf(stderr, "timeloop: %s cannot be started: %s\n", v[0], std::strerror(rc));
      return 1;
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != want) {
      std::fprintf(stderr, "timeloop: run %ld of %s ended with status 0x%x\n", n + 1, v[0], status);
      return 1;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  return 0;
}
