// undo_action: "Undo the Last Write of Section S" from the data field's menu.
//
// Shows what the journal recorded of the newest write of the section in the
// section field through the chosen port's device (time, bytes replaced,
// bytes written, the offsets where they differ) and asks; on yes it runs as
// an operation (OP_UNDO) with the clock, the lamps and Abort, behind the
// guard orvel-eep undo uses (ops/undo_guard.h): the section must still hold
// what the record wrote, or nothing is written and the box lists the
// differing offsets. The undo is journaled as the undo of that record.
#pragma once

class PanelWidget;

// Asks about and, on yes, starts the undo of the section in the section field.
void UndoLastWrite(PanelWidget* panel);
