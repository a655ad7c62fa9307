// A PanelView that records every call as "Name:argument" and answers the
// getters from settable fields; hooks let a test act at a chosen call, the
// way an operator's press would arrive at that moment.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace recording_panel {

void Install();  // fresh record, default answers (port 0, section "1", data "")

void SetSelectedPort(int index);
void SetSectionText(const std::string& text);
void SetDataText(const std::string& text);

// Runs hook (on the calling thread) when a call whose record equals `call` is made.
void OnCall(const std::string& call, std::function<void()> hook);

std::vector<std::string> Calls();
std::vector<std::string> CallsNamed(const std::string& name);  // arguments only
std::vector<std::string> Errors();                             // ShowError texts
std::vector<std::string> ErrorDetails();                       // secondary lines of ShowErrorDetail boxes
std::string Field(const std::string& name);                    // last value set, ResetPanel included

// Waits until the flags are clear and the worker has left the busy state.
bool WaitIdle(int timeoutMs);

}  // namespace recording_panel
