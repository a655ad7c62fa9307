// Wake-ups of the process's threads, counted as the kernel counts their
// context switches (voluntary and nonvoluntary, /proc/self/task/*/status),
// and the processor time they used.
#pragma once

#include <sys/types.h>

#include <map>
#include <vector>

// The process's threads now.
std::vector<pid_t> Tasks();

// Context switches of thread tid so far; -1 once it has ended.
long ContextSwitches(pid_t tid);

// What one thread has used so far: context switches and processor time.
struct TaskUse {
  long switches = 0;
  long long cpuNs = 0;
};
using ProcessUse = std::map<pid_t, TaskUse>;

// The use so far of each thread of the process but those in `others`.
ProcessUse ProcessUseNow(const std::vector<pid_t>& others);

// The use between two counts: of the threads alive at `after`, those that
// started since `before` with all of theirs. A thread that ended in between
// is not counted, as the kernel no longer tells its count.
TaskUse UseBetween(const ProcessUse& before, const ProcessUse& after);

// Threads in `after` that were not in `before`.
std::vector<pid_t> NewTasks(const std::vector<pid_t>& before, const std::vector<pid_t>& after);
