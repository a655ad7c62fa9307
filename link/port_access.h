// port_access: why a serial device cannot be had, and who holds it.
//
// Owns the look into /proc for another process that has a device open or
// flock()ed, compared by device and inode numbers rather than by path so that
// symlinks (/dev/serial/by-id/...) and pty paths match, and the cause of a
// failed open kept as plain data (errno, path, holder, the device's owner)
// for the operator's message. It sees only the processes /proc shows to this
// user. Used by the serial channel's open and by tools that list the ports.
#pragma once

#include <sys/types.h>

#include "link/port_map.h"

enum class OpenCause {
  None,
  Permission,  // the device's mode keeps this user out
  NotPresent,  // no such device (or nothing behind its node)
  Held,        // another program has it: a lock, exclusive mode, or simply open
  Other,       // anything else; error says what
};

// How a holder has the device.
enum class HoldKind { None, Lock, Exclusive, Open };

struct PortHolder {
  int pid = 0;                   // 0: not visible to this user
  char name[32] = {};            // its command name, control characters replaced
  HoldKind how = HoldKind::None;
};

struct OpenFailure {
  OpenCause cause = OpenCause::None;
  int error = 0;                        // errno of the failed step; 0 for a holder seen in /proc
  char path[PortPathCapacity] = {};     // the device path as configured
  int portIndex = -1;                   // 0..3 (COM1..COM4), -1 for a bare path
  PortSource source = PortSource::BuiltIn;  // where that entry came from
  PortHolder holder;                    // for Held
  char owner[32] = {};                  // for Permission: the device's owner and group
  char group[32] = {};
  unsigned mode = 0;                    // and its permission bits
};

// Another process that holds a flock() on the device behind path; false if none is seen.
bool FindLockHolder(const char* path, PortHolder* holder);

// Another process with the character device `device` open (the far end of a
// pseudo-terminal, which also holds its master, does not count); false if none is seen.
bool FindOpenHolder(dev_t device, PortHolder* holder);

// The lock holder of path, else another process that has it open; false if none is seen.
bool FindPortHolder(const char* path, PortHolder* holder);

// The cause that errno `error` from opening, locking or setting up a port stands for.
OpenCause OpenCauseOf(int error);

// A failed step on path with errno `error`, with what can be learnt about it
// (the holder for EWOULDBLOCK or EBUSY, the owner for a permission fault).
OpenFailure ExplainOpenFailure(const char* path, int error);

// The open found `holder` beside it: the port is held.
OpenFailure HeldOpenFailure(const char* path, const PortHolder& holder);
