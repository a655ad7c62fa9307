// operation: one operation of the core, run from the command line exactly as
// the panel runs it: a press of the request bit (PressButton), the worker and
// its PanelView. The tool's PanelView serves the section number, the port and
// the data text the operation takes in, and prints the panel's messages on
// stderr. SIGINT and SIGTERM abort through the same bit as the panel's Abort
// button: the handler only notes the signal; the waiting thread presses.
#pragma once

#include <cstdint>
#include <string>

#include "link/service_protocol.h"
#include "ops/section_operations.h"

struct OperationResult {
  bool done = false;                                  // the operation completed
  bool aborted = false;                               // it ended on an abort (Ctrl-C), without a message
  OperationFailure failure = OperationFailure::None;  // what it failed with, to branch on
  std::string message;                                // the panel's message if it failed with one, to print
};

// The port the operations open (index 0..3) and how messages name it.
void SetOperationPort(int index, const std::string& label);
const std::string& OperationPortLabel();
std::string OperationPortPath();

// Whether SetStatus texts are printed (the wait of the TAT operation).
void SetStatusEcho(bool on);

// While set, an operation's messages are kept instead of printed (a scan
// prints only what is not the expected silence of an absent section);
// PrintHeldMessages prints those of the last operation.
void SetMessagesHeld(bool held);
void PrintHeldMessages();

// Runs one operation (OP_INFO, OP_READ, OP_WRITE or OP_TAT) for a section
// and waits for its end. Messages read "orvel-eep: <context>: <message>".
OperationResult RunCoreOperation(uint32_t request, int section, const std::string& dataText = {},
                                 const std::string& context = {});

// What the last completed read or info operation found.
SectionInfo LastSectionInfo();
std::string LastSectionBytes();  // the bytes of the last read, size LastSectionInfo().size

// SIGINT / SIGTERM abort the running operation and stop the command; the
// previous handlers come back with RestoreSignals.
void CatchSignals();
void RestoreSignals();
bool Interrupted();
