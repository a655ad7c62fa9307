#include "bench/wakeups.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

std::vector<pid_t> Tasks() {
  std::vector<pid_t> tasks;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tasks;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tasks.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  closedir(dir);
  return tasks;
}

long ContextSwitches(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  FILE* status = std::fopen(path.c_str(), "re");
  if (!status) return -1;
  long total = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    long count = 0;
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &count) == 1) {
      total += count;
    }
  }
  std::fclose(status);
  return total;
}

SwitchCounts ProcessContextSwitches(const std::vector<pid_t>& others) {
  SwitchCounts counts;
  for (const pid_t tid : Tasks()) {
    if (std::find(others.begin(), others.end(), tid) != others.end()) continue;
    const long n = ContextSwitches(tid);
    if (n >= 0) counts[tid] = n;
  }
  return counts;
}

long SwitchesBetween(const SwitchCounts& before, const SwitchCounts& after) {
  long total = 0;
  for (const auto& [tid, n] : after) {
    const auto then = before.find(tid);
    total += n - (then == before.end() ? 0 : then->second);
  }
  return total;
}

std::vector<pid_t> NewTasks(const std::vector<pid_t>& before, const std::vector<pid_t>& after) {
  std::vector<pid_t> added;
  for (const pid_t tid : after) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) added.push_back(tid);
  }
  return added;
}
