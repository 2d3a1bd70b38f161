#pragma once
// testgate, the diagnostics module of qlxd: starts on-demand test runs (through testrunner,
// detached), shows their progress and results, cancels and clears them, and tells qlxd
// whether one is running.
namespace qlx::diag {

// The whole program; the exit code.
int testgate_main(int argc, char** argv);

}  // namespace qlx::diag
