// busy_reason: what the operator is told about a port that could not be had.
//
// The "Error" box keeps its fixed text (OperationFailure::PortBusy in
// section_operations); this module owns the secondary lines under it, made from the open's kept cause: the device path,
// then who may open it and the fix, or that it is not present and where its
// COM entry came from, or who holds it, or the system's error text.
#pragma once

#include <string>

#include "link/port_access.h"

// The lines under "Port is busy", separated by '\n'; empty for OpenCause::None.
std::string BusyReason(const OpenFailure& failure);
