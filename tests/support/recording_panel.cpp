#include "tests/support/recording_panel.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ops/panel_view.h"
#include "ops/section_operations.h"

namespace recording_panel {
namespace {

std::mutex Lock;
std::vector<std::string> Record;
std::map<std::string, std::string> Fields;
// Keyed by the whole "name:argument" text; each hook runs once.
std::map<std::string, std::function<void()>> Hooks;
int SelectedPort = 0;
std::string SectionField = "1";
std::string DataField;

void Note(const std::string& name, const std::string& argument) {
  const std::string call = name + ":" + argument;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(Lock);
    Record.push_back(call);
    Fields[name] = argument;
    // Only Fields changes here. The log keeps the single ResetPanel call.
    if (name == "ResetPanel") {  // the idle look it stands for
      Fields["EnableSectionButtons"] = "on";
      Fields["SetStatus"] = "Ready";
      Fields["SetPortState"] = "CLOSED";
    }
    if (name == "SetSectionText") SectionField = argument;
    if (name == "SetDataText") DataField = argument;
    auto it = Hooks.find(call);
    if (it != Hooks.end()) {
      // Taken out under the lock but run after it is released, because a hook may call functions
      // here that take the same non-recursive mutex. Erasing it first lets a hook register itself
      // again.
      hook = std::move(it->second);
      Hooks.erase(it);
    }
  }
  if (hook) hook();
}

const PanelView Recorder = {
    .SetStatus = [](const char* t) { Note("SetStatus", t); },
    .SetPortState = [](const char* t) { Note("SetPortState", t); },
    .SetTatCaption = [](const char* t) { Note("SetTatCaption", t); },
    .EnableSectionButtons = [](bool on) { Note("EnableSectionButtons", on ? "on" : "off"); },
    .GetSelectedPort =
        [] {
          Note("GetSelectedPort", "");
          std::lock_guard<std::mutex> guard(Lock);
          return SelectedPort;
        },
    .GetSectionText =
        [] {
          Note("GetSectionText", "");
          std::lock_guard<std::mutex> guard(Lock);
          return SectionField;
        },
    .SetSectionText = [](const char* t) { Note("SetSectionText", t); },
    .SetSizeText = [](const char* t) { Note("SetSizeText", t); },
    .GetDataText =
        [] {
          Note("GetDataText", "");
          std::lock_guard<std::mutex> guard(Lock);
          return DataField;
        },
    .SetDataText = [](const char* t) { Note("SetDataText", t); },
    .ShowError = [](const char* t) { Note("ShowError", t); },
    .ShowErrorDetail =
        [](const char* t, const char* detail) {
          Note("ShowError", t);
          Note("ErrorDetail", detail);
        },
    .ResetPanel = [] { Note("ResetPanel", ""); },
    // Recorded as the one call it is, then as the single calls it stands
    // for, in the order it applies them.
    .ShowEnd =
        [](const ResultFields& result) {
          Note("ShowEnd", "");
          if (result.dataText) Note("SetDataText", result.dataText);
          if (result.sizeText) Note("SetSizeText", result.sizeText);
          if (result.sectionText) Note("SetSectionText", result.sectionText);
          Note("SetStatus", result.statusText ? result.statusText : "Ready");
          Note("SetPortState", "CLOSED");
          Note("SetTatCaption", "TAT Mode");
          Note("EnableSectionButtons", "on");
        },
};

}  // namespace

void Install() {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Record.clear();
    Fields.clear();
    Hooks.clear();
    SelectedPort = 0;
    SectionField = "1";
    DataField.clear();
  }
  InstallPanelView(&Recorder);
}

void SetSelectedPort(int index) {
  std::lock_guard<std::mutex> guard(Lock);
  SelectedPort = index;
}

void SetSectionText(const std::string& text) {
  std::lock_guard<std::mutex> guard(Lock);
  SectionField = text;
}

void SetDataText(const std::string& text) {
  std::lock_guard<std::mutex> guard(Lock);
  DataField = text;
}

void OnCall(const std::string& call, std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(Lock);
  Hooks[call] = std::move(hook);
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> guard(Lock);
  return Record;
}

std::vector<std::string> CallsNamed(const std::string& name) {
  std::vector<std::string> found;
  for (const auto& call : Calls()) {
    // The colon is part of the match, so a name never matches a longer one that begins with it.
    if (call.compare(0, name.size() + 1, name + ":") == 0) found.push_back(call.substr(name.size() + 1));
  }
  return found;
}

std::vector<std::string> Errors() { return CallsNamed("ShowError"); }

std::vector<std::string> ErrorDetails() { return CallsNamed("ErrorDetail"); }

std::string Field(const std::string& name) {
  std::lock_guard<std::mutex> guard(Lock);
  auto it = Fields.find(name);
  // An empty result can mean no such call or a call with an empty argument.
  return it == Fields.end() ? std::string() : it->second;
}

bool WaitIdle(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Both must be zero, so cleared flags alone do not count as idle.
    if (OperationFlags.load() == 0 && OperationRunning.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace recording_panel
