// unit_serve: the simulated unit's serving state, shared by the serving
// thread and the public methods, and its input handling. Private to the
// simulator; the request fuzzer drives ProcessInput directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/unit_sim.h"

namespace unitsim {

using Clock = std::chrono::steady_clock;

// Everything the serving thread and the public methods share.
struct ServeState {
  int fd = -1;
  UnitOptions options;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // new request, stop
  // Guarded by mutex:
  std::map<uint8_t, Section> sections;
  FaultStep standing;              // applies when no step is queued
  std::deque<FaultStep> queued;    // one step per answer, first first
  int dropEvery = 0;               // every Nth answer is not sent; 0: off
  long answersDue = 0;             // answers the unit had to give, for dropEvery
  std::vector<uint8_t> wakeNoise;  // sent before the 0xFF
  bool ignitionRequested = false;  // IgnitionOn() not yet acted on
  std::vector<Request> requests;   // all received, in order
  std::function<void(const std::string&)> trace;

  std::atomic<bool> stopping{false};
  std::thread thread;

  // Serving thread only:
  std::vector<uint8_t> input;       // received bytes not yet taken as a frame
  Clock::time_point lastInput;      // when the last byte arrived
  Clock::time_point inputLineFree;  // pacedRequests: when the received bytes would be off the line
  bool awaitingWakeReply = false;   // 0xFF sent, tool's 0x4F not yet seen
  bool lineGone = false;            // a HangUp fault has closed the line
  std::vector<uint8_t> asideCopy;   // LateRepeatAside: the copy still to send; empty when none
  Clock::time_point asideDue;       // when it is due
};

// Takes every complete frame out of s.input and answers it; a partial one stays.
void ProcessInput(ServeState& s);

}  // namespace unitsim
