#include "bench/bench_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

BenchOptions ParseBenchOptions(int argc, char** argv, const char* flag, const char* usage) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == flag) {
      options.flag = true;
    } else if (arg == "--reps" && i + 1 < argc) {
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--extra-processes" && i + 1 < argc) {
      options.extraProcesses = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--abort-reps" && i + 1 < argc) {
      options.abortReps = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fputs(usage, stderr);
      std::exit(arg == "--help" ? 0 : 2);
    }
  }
  if (options.quick) options.reps = options.abortReps = 1;
  return options;
}
