// data_field_menu: what the window offers around the data field without
// changing the panel: the field's context menu (right click, the Menu key,
// Shift+F10) with Qt's edit actions and the section-file actions, the keys
// Ctrl+O (open a section file) and Ctrl+S (save the field as one), and a
// file or backup directory dropped on the window or the field. Files go
// through ops/window_files.h; none of this writes to the unit.
#pragma once

class PanelWidget;
class QMenu;
class QPlainTextEdit;
class QString;

// Adds the menu, the keys and the drop handling to the panel's window.
void InstallDataFieldMenu(PanelWidget* panel);

// The menu as it would open now (the caller owns it), e.g. for a test or the key.
QMenu* MakeDataFieldMenu(PanelWidget* panel);

// The data field's cursor on the character at line, column (from 1), that
// character selected, and the focus on the field.
void ShowFieldFault(QPlainTextEdit* data, int line, int column);

// Opens path (a section file, or a backup directory for the section in the
// section field) into the data field, as a drop does; a refusal shows its box.
void OpenIntoDataField(PanelWidget* panel, const QString& path);
