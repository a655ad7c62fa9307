// Wake-ups of the process's threads, counted as the kernel counts their
// context switches (voluntary and nonvoluntary, /proc/self/task/*/status).
#pragma once

#include <sys/types.h>

#include <vector>

// The process's threads now.
std::vector<pid_t> Tasks();

// Context switches of thread tid so far; -1 once it has ended.
long ContextSwitches(pid_t tid);

// Context switches so far of every thread of the process except those in `others`.
long ProcessContextSwitches(const std::vector<pid_t>& others);

// Threads in `after` that were not in `before`.
std::vector<pid_t> NewTasks(const std::vector<pid_t>& before, const std::vector<pid_t>& after);
