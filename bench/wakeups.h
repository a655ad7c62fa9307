// Wake-ups of the process's threads, counted as the kernel counts their
// context switches (voluntary and nonvoluntary, /proc/self/task/*/status).
#pragma once

#include <sys/types.h>

#include <map>
#include <vector>

// The process's threads now.
std::vector<pid_t> Tasks();

// Context switches of thread tid so far; -1 once it has ended.
long ContextSwitches(pid_t tid);

// Context switches so far of each thread of the process but those in `others`.
using SwitchCounts = std::map<pid_t, long>;
SwitchCounts ProcessContextSwitches(const std::vector<pid_t>& others);

// Context switches between two counts: of the threads alive at `after`, those
// that started since `before` with all of theirs. A thread that ended in
// between is not counted, as the kernel no longer tells its count.
long SwitchesBetween(const SwitchCounts& before, const SwitchCounts& after);

// Threads in `after` that were not in `before`.
std::vector<pid_t> NewTasks(const std::vector<pid_t>& before, const std::vector<pid_t>& after);
