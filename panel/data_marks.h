// data_marks: the bytes a Write would change, marked in the data field.
//
// After a read (the section as last seen, ops/section_operations.h) of the
// section and port the panel shows, every byte of the field that differs
// from the unit's is marked with a colour and an underline (so not by colour
// alone), byte 0 apart (its slot carries the request's checksum, the unit
// stores 0), and the field's tooltip says "N bytes differ from section S as
// read at HH:MM:SS". The marks follow edits a moment after the last key, on
// a single-shot timer, so typing never waits for them; nothing runs while
// nothing changes.
#pragma once

class PanelWidget;

// Starts following the field, the section number and the port list.
void InstallDataMarks(PanelWidget* panel);

// Marks again now (after an operation has ended, when the section as last seen may have changed).
void RefreshDataMarks(PanelWidget* panel);

// Milliseconds after the last change before the marks follow it.
constexpr int DataMarksDelayMs = 150;
