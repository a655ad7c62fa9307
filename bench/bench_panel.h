// bench_panel: a PanelView for the bench driver. Keeps what the worker shows
// (status, data text, errors) so that a run can be checked as well as timed,
// and serves the section number and data text the next operation takes in.
#pragma once

#include <string>
#include <vector>

// Installs the bench panel (port index 0 selected).
void InstallBenchPanel();

// What the next operation reads from the panel.
void SetBenchSectionText(const std::string& text);
void SetBenchDataText(const std::string& text);

// What the worker has shown so far.
std::string BenchStatus();
std::string BenchDataText();
std::string BenchSizeText();
std::vector<std::string> BenchErrors();  // ShowError texts since the last clear
void ClearBenchErrors();
