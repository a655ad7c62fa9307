// qt_panel_view: the PanelView through which the worker side drives the panel.
//
// Owns the panel being driven, the flag that turns every call into a no-op
// once the event loop has ended, and the error box a worker has open. Each call runs on the GUI thread, directly
// from a button handler, else queued with the calling worker waiting for it;
// the error box may carry secondary lines.
#pragma once

class PanelWidget;

// Installs the Qt PanelView driving `panel` (GUI thread), which must outlive
// it; nullptr uninstalls it again. Attaching also reopens the view after CloseQtPanelView.
void AttachQtPanelView(PanelWidget* panel);

// From now on every PanelView call returns at once without touching a widget
// (the event loop has ended; a worker may still run).
void CloseQtPanelView();

// The window is closing (GUI thread): an error box a worker has open is
// closed, and from now on a worker's error goes to stderr instead of a box,
// so that the close's wait for the operation's end never waits for the
// operator. Attaching turns boxes on again.
void EndQtPanelBoxes();

// The idle look: Read and Write enabled, "Ready", "CLOSED" (GUI thread).
void ResetQtPanel();
