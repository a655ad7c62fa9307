/*
 * Reads per-thread counters from procfs and from the kernel's thread clocks, and turns two
 * readings into the use in between. A caller takes ProcessUseNow before and after a stretch of
 * work and hands both maps to UseBetween. NewTasks compares two Tasks lists in the same way.
 * Nothing is kept between calls.
 */
#include "bench/wakeups.h"

#include <dirent.h>
#include <time.h>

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
    // Thread directories are named by number, so the dot test drops just "." and "..".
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
    // sscanf matches from the start of the line, so the first pattern cannot match the
    // nonvoluntary line; 12 voluntary and 3 nonvoluntary give 15.
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &count) == 1) {
      total += count;
    }
  }
  std::fclose(status);
  return total;
}

namespace {

// Processor time of thread tid of this process, in ns; -1 once it has ended.
long long CpuNs(pid_t tid) {
  // The kernel's clock id of a thread's CPU time, as pthread_getcpuclockid makes it.
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return -1;
  return used.tv_sec * 1'000'000'000LL + used.tv_nsec;
}

}  // namespace

ProcessUse ProcessUseNow(const std::vector<pid_t>& others) {
  ProcessUse use;
  for (const pid_t tid : Tasks()) {
    if (std::find(others.begin(), others.end(), tid) != others.end()) continue;
    const long switches = ContextSwitches(tid);
    const long long cpu = CpuNs(tid);
    // A thread can end between the listing and either reading; it is then left out whole, so a -1
    // never enters the sums.
    if (switches >= 0 && cpu >= 0) use[tid] = TaskUse{switches, cpu};
  }
  return use;
}

TaskUse UseBetween(const ProcessUse& before, const ProcessUse& after) {
  TaskUse total;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    // A thread missing from `before` starts from zero: {10: 5 switches} against {10: 8, 11: 4}
    // gives 3 + 4 = 7.
    const TaskUse start = then == before.end() ? TaskUse{} : then->second;
    total.switches += now.switches - start.switches;
    total.cpuNs += now.cpuNs - start.cpuNs;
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
