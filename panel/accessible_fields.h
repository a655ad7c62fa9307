// accessible_fields: what assistive technologies are told about the panel's
// controls beyond what Qt guesses from their classes.
//
// Owns the accessible interfaces of controls given a role here: the window
// and the lamps as what they are, the size, clock and port-state fields as
// values under fixed names (read as text, with a change event each time
// their text changes), and the buttons with the keys that click them.
#pragma once

#include <QAccessible>
#include <QString>

class QAction;
class QLabel;
class QWidget;

// Gives `widget` the accessible role `role` where Qt would guess another from
// its class; a label's text then stays its value under its accessible name.
void SetAccessibleRole(QWidget* widget, QAccessible::Role role);

// The keys that press `button` (given the role Button before its text), as
// its press action's key binding ("Ctrl+R").
void SetAccessibleKeys(QWidget* button, const QString& keys);

// Tells assistive technologies that `keys` ("Ctrl+O") run `action` on
// `widget` (given a role): one of the widget's actions, under the action's
// text, with that key binding; doing it triggers the action while enabled.
// The action is added to the widget without a shortcut of its own.
void AddAccessibleAction(QWidget* widget, QAction* action, const QString& keys);

// Sets a label's text and, when it changed, tells assistive technologies
// of the new value with a text update (a label without a role of its own
// tells of a new name itself).
void ShowFieldText(QLabel* label, const QString& text);
