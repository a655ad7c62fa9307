// busy_reason: what the operator is told about a port that could not be had.
//
// The "Error" box keeps its fixed text (OperationFailure::PortBusy in
// section_operations); this module owns the secondary lines under it, made
// from the open's kept cause: the device path, then who may open it and the
// fix, or that it is not present and where its COM entry came from, or who
// holds it, or that it is no serial port, or the system's error text; and
// the notes a listing of the ports adds.
#pragma once

#include <string>

#include "link/port_access.h"

// A port in exclusive mode that no program holds (a root open takes it over), and how to clear it.
extern const char* const StaleExclusiveText;
// The line for a device that is no terminal (OpenCause::NotSerial).
extern const char* const NotSerialText;
// A note for a port that is the kernel console.
extern const char* const KernelConsoleText;

// The lines under "Port is busy", separated by '\n'; empty for OpenCause::None and Stopped.
std::string BusyReason(const OpenFailure& failure);
