// The options both bench programs take.
#pragma once

struct BenchOptions {
  int reps = 5;            // runs of each operation and wake-up row
  int abortReps = 30;      // aborts in each wait, at spread-out moments
  bool quick = false;      // one short run of each row: proves the driver works
  bool flag = false;       // the program's own switch was given
  int extraProcesses = 0;  // --extra-processes N: a crowd beside the tool, where the program takes one
};

// Parses --reps N, --abort-reps N, --extra-processes N, --quick and the program's own `flag`
// (e.g. "--no-panel"); anything else prints usage and exits (0 for --help).
BenchOptions ParseBenchOptions(int argc, char** argv, const char* flag, const char* usage);
