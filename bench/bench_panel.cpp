/*
 * Stands in for the window with a table of plain functions over a few strings, each guarded by one
 * mutex. The core calls the table's functions, while the bench sets the inputs before an operation
 * and reads the results through the Bench functions. Both sides share DataText, so what an
 * operation shows replaces the text the bench supplied. Nothing but ClearBenchErrors empties the
 * error list.
 */
#include "bench/bench_panel.h"

#include <mutex>

#include "ops/panel_view.h"

namespace {

// ---- Panel state (worker thread writes, bench thread reads) ----

std::mutex Lock;
std::string Status;                // last SetStatus
std::string SectionText = "1";     // served to GetSectionText
std::string DataText;              // served to GetDataText, set by SetDataText
std::string SizeText;              // last SetSizeText
std::vector<std::string> Errors;   // ShowError texts

void SetStatus(const char* text) {
  std::lock_guard<std::mutex> hold(Lock);
  Status = text;
}
void Ignore(const char*) {}
void IgnoreSwitch(bool) {}
int SelectedPort() { return 0; }
std::string GetSectionText() {
  std::lock_guard<std::mutex> hold(Lock);
  return SectionText;
}
void SetSectionText(const char*) {}  // the bench keeps its own number
void SetSizeText(const char* text) {
  std::lock_guard<std::mutex> hold(Lock);
  SizeText = text;
}
std::string GetDataText() {
  std::lock_guard<std::mutex> hold(Lock);
  return DataText;
}
void SetDataText(const char* text) {
  std::lock_guard<std::mutex> hold(Lock);
  DataText = text;
}
void ShowError(const char* text) {
  std::lock_guard<std::mutex> hold(Lock);
  Errors.emplace_back(text);
}
// Takes no lock itself: SetStatus does, and locking a std::mutex twice on one thread is undefined
// behaviour.
void ResetPanel() { SetStatus("Ready"); }

// Designated initializers must keep the order in which PanelView declares its members.
const PanelView BenchPanel = {
    .SetStatus = SetStatus,
    .SetPortState = Ignore,
    .SetTatCaption = Ignore,
    .EnableSectionButtons = IgnoreSwitch,
    .GetSelectedPort = SelectedPort,
    .GetSectionText = GetSectionText,
    .SetSectionText = SetSectionText,
    .SetSizeText = SetSizeText,
    .GetDataText = GetDataText,
    .SetDataText = SetDataText,
    .ShowError = ShowError,
    .ResetPanel = ResetPanel,
};

}  // namespace

// Hands over a pointer; BenchPanel has static storage, so it stays valid until the program ends.
void InstallBenchPanel() { InstallPanelView(&BenchPanel); }

void SetBenchSectionText(const std::string& text) {
  std::lock_guard<std::mutex> hold(Lock);
  SectionText = text;
}

void SetBenchDataText(const std::string& text) {
  std::lock_guard<std::mutex> hold(Lock);
  DataText = text;
}

std::string BenchStatus() {
  std::lock_guard<std::mutex> hold(Lock);
  return Status;
}

std::string BenchDataText() {
  std::lock_guard<std::mutex> hold(Lock);
  return DataText;
}

std::string BenchSizeText() {
  std::lock_guard<std::mutex> hold(Lock);
  return SizeText;
}

// Returns a copy made under the lock, so the caller can walk it while the worker adds more.
std::vector<std::string> BenchErrors() {
  std::lock_guard<std::mutex> hold(Lock);
  return Errors;
}

void ClearBenchErrors() {
  std::lock_guard<std::mutex> hold(Lock);
  Errors.clear();
}
