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
};

struct PanelView {
  void (*SetStatus)(const char* text);          // status line
  void (*SetPortState)(const char* text);       // port-state field
  void (*SetTatCaption)(const char* text);      // caption of the "TAT Mode" button
  void (*EnableSectionButtons)(bool on);        // Read and Write enabled, both repainted
  int (*GetSelectedPort)();                     // zero-based index in the port list, -1 if none
  std::string (*GetSectionText)();              // section-number field
  void (*SetSectionText)(const char* text);
  void (*SetSizeText)(const char* text);        // section-size field
  std::string (*GetDataText)();                 // data field, whole
  void (*SetDataText)(const char* text);
  void (*ShowError)(const char* text);          // modal "Error" box; returns when closed
  void (*ShowErrorDetail)(const char* text, const char* detail);  // the same, with secondary
                                                // lines under the text ('\n' between them)
  void (*ResetPanel)();                         // idle look: buttons on, "Ready", "CLOSED"
  // The end of an operation in one panel turn, in this order: the result's
  // fields (data, size, section), status "Ready", port state "CLOSED",
  // caption "TAT Mode", Read and Write on.
  void (*ShowEnd)(const ResultFields& result);
};

// Installs the panel used from now on; nullptr installs one that does nothing.
void InstallPanelView(const PanelView* view);

// The installed panel (never null).
const PanelView& Panel();
