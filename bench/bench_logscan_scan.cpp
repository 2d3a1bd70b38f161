// The system-log watcher's scan of a whole file for the hard-error keywords.
//   BENCH_LOG    the log file to scan (bench_events.sh makes one of 200 MB without keywords)
//   BENCH_WORDS  the keyword file (harderr_words)
// Each iteration makes the watcher see the file as new, so that it scans it from the start.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scheduler/keywords.h"
#include "scheduler/logwatch.h"

namespace {

void BM_LogWatcherScan(benchmark::State& state) {
  const char* file = std::getenv("BENCH_LOG");
  const char* words_file = std::getenv("BENCH_WORDS");
  if (!file || !words_file) {
    state.SkipWithError("BENCH_LOG and BENCH_WORDS must name the log and the keyword file");
    return;
  }
  std::ifstream in(words_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> words = qlxd::parse_keywords(ss.str());
  struct stat st;
  if (::stat(file, &st) != 0) {
    state.SkipWithError("BENCH_LOG cannot be read");
    return;
  }
  char dir[] = "/tmp/bench_logscan.XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string link = std::string(dir) + "/messages";
  bool found = false;
  for (auto _ : state) {
    ::unlink(link.c_str());
    qlxd::LogWatcher w(link, link + ".0", &words);
    if (const char* c = std::getenv("BENCH_CHUNK")) w.chunk = std::strtoul(c, nullptr, 10);
    w.start();
    if (::symlink(file, link.c_str()) != 0) {
      state.SkipWithError("symlink failed");
      break;
    }
    found = w.poll();
    benchmark::DoNotOptimize(found);
  }
  ::unlink(link.c_str());
  ::rmdir(dir);
  state.counters["found"] = found ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
}

BENCHMARK(BM_LogWatcherScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
