// panel_view: the panel operations that the worker side calls.
//
// The operator panel fills a PanelView with its own functions and installs it
// once at start-up; tests install a recorder instead. Every call returns once
// the panel has applied it. A panel whose widgets live on another thread must
// run each call there and make the caller wait (ShowError included).
#pragma once

#include <string>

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
};

// Installs the panel used from now on; nullptr installs one that does nothing.
void InstallPanelView(const PanelView* view);

// The installed panel (never null).
const PanelView& Panel();
