// panel_view: the panel operations that the worker side calls.
//
// The operator panel fills a PanelView with its own functions and installs it
// once at start-up; tests install a recorder instead. Every call returns once
// the panel has applied it. A panel whose widgets live on another thread must
// run each call there and make the caller wait (ShowError included).
#pragma once

#include <string>

// What an operation leaves in the panel's fields when it ends; nullptr keeps a field as it is.
struct ResultFields {
  const char* dataText = nullptr;     // data field: a read's dump
  const char* sizeText = nullptr;     // section-size field
  const char* sectionText = nullptr;  // section-number field, as converted
  const char* addressText = nullptr;  // the section's address, told beside its size
  const char* statusText = nullptr;   // status line instead of "Ready": something the operator must know
};

// A slot the panel does not fill does nothing; a getter left out answers 0 or
// "". So a panel names only what it does.
struct PanelView {
  // status line
  void (*SetStatus)(const char* text) = [](const char*) {};
  // port-state field
  void (*SetPortState)(const char* text) = [](const char*) {};
  // caption of the "TAT Mode" button
  void (*SetTatCaption)(const char* text) = [](const char*) {};
  // Read and Write enabled, both repainted
  void (*EnableSectionButtons)(bool on) = [](bool) {};
  // zero-based index in the port list, -1 if none
  int (*GetSelectedPort)() = [] { return 0; };
  // section-number field
  std::string (*GetSectionText)() = [] { return std::string(); };
  void (*SetSectionText)(const char* text) = [](const char*) {};
  // section-size field
  void (*SetSizeText)(const char* text) = [](const char*) {};
  // data field, whole
  std::string (*GetDataText)() = [] { return std::string(); };
  void (*SetDataText)(const char* text) = [](const char*) {};
  // data field: the cursor on the character at line, column (from 1), where its parse failed
  void (*ShowDataFault)(int line, int column) = [](int, int) {};
  // modal "Error" box; returns when closed
  void (*ShowError)(const char* text) = [](const char*) {};
  // the same, with secondary lines under the text ('\n' between them)
  void (*ShowErrorDetail)(const char* text, const char* detail) = [](const char*, const char*) {};
  // idle look: buttons on, "Ready", "CLOSED"
  void (*ResetPanel)() = [] {};
  // The end of an operation in one panel turn, in this order: the result's
  // fields (data, size with its address, section), status "Ready" (or the result's status),
  // port state "CLOSED",
  // caption "TAT Mode", Read and Write on.
  void (*ShowEnd)(const ResultFields& result) = [](const ResultFields&) {};
};

// Installs the panel used from now on; nullptr installs one that does nothing (PanelView{}).
void InstallPanelView(const PanelView* view);

// The installed panel (never null).
const PanelView& Panel();
