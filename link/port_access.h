// port_access: why a serial device cannot be had, and who holds it.
//
// Owns the steps of the tool's exclusive open of a device (ClaimPort), shared
// by the serial channel's open and by the listing of the ports, so that both
// judge a device alike; the look into /proc for another process that has a
// device open or flock()ed, compared by device and inode numbers rather than
// by path so that symlinks (/dev/serial/by-id/...) and pty paths match, also
// on a thread of its own beside the operation's first exchanges; and
// the cause of a failed open kept as plain data (errno, path, holder, the
// device's owner) for the operator's message. It sees only the processes
// /proc shows to this user.
#pragma once

#include <sys/types.h>

#include "link/port_map.h"

enum class OpenCause {
  None,
  Permission,  // the device's mode keeps this user out
  NotPresent,  // no such device (or nothing behind its node)
  NotSerial,   // the path is no terminal device at all (/dev/null, a file)
  Held,        // another program has it: a lock, exclusive mode, or simply open
  Stopped,     // the open was stopped (an abort) before it was done; nothing to tell
  Other,       // anything else; error says what
};

// How a holder has the device.
enum class HoldKind { None, Lock, Exclusive, Open };

struct PortHolder {
  int pid = 0;         // 0: not visible to this user
  char name[32] = {};  // its command name, control characters replaced
  HoldKind how = HoldKind::None;
};

struct OpenFailure {
  OpenCause cause = OpenCause::None;
  int error = 0;                            // errno of the failed step; 0 for a holder seen in /proc
  char path[PortPathCapacity] = {};         // the device path as configured
  int portIndex = -1;                       // 0..3 (COM1..COM4), -1 for a bare path
  PortSource source = PortSource::BuiltIn;  // where that entry came from
  PortHolder holder;                        // for Held
  char owner[32] = {};                      // for Permission: the device's owner and group
  char group[32] = {};
  unsigned mode = 0;  // and its permission bits
};

// What a look through /proc for other openers of a device saw besides a holder.
struct OpenerScan {
  int unreadable = 0;    // processes whose descriptors this user may not read
  bool stopped = false;  // stop() answered true before the look was done
};

// What ClaimPort took of a device.
struct PortClaim {
  int fd = -1;             // open and flock()ed; -1 when nothing was opened
  bool exclusive = false;  // exclusive mode (TIOCEXCL) set or taken over by this claim
  bool staleFlag = false;  // the device was in exclusive mode that no program holds
  bool looked = false;     // the look for other openers is done (TakeUnlooked leaves it to the caller)
};

// Take: the operation's open, which sets exclusive mode. Probe: the same
// steps and judgement, setting nothing, for a listing of the ports.
// TakeUnlooked: Take without the look for other openers of a device that is
// not in exclusive mode; the caller looks beside the operation (BeginOpenerLook).
enum class ClaimMode { Take, Probe, TakeUnlooked };

// Another process that holds a flock() on the device behind path; false if none is seen.
bool FindLockHolder(const char* path, PortHolder* holder);

// Another process with the character device `device` open (the far end of a
// pseudo-terminal, which also holds its master, does not count); false if
// none is seen. stop (may be null) is asked before each process; when it
// answers true the look ends, false, with scan->stopped. scan (may be null)
// also counts the processes that could not be read.
bool FindOpenHolder(dev_t device, PortHolder* holder, bool (*stop)() = nullptr, OpenerScan* scan = nullptr);

// The lock holder of path, else another process that has it open; false if none is seen
// (or stop answered true, as for FindOpenHolder).
bool FindPortHolder(const char* path, PortHolder* holder, bool (*stop)() = nullptr);

// The device behind /dev/console, or named by console= on the kernel's command line.
bool IsKernelConsole(dev_t device);

// The cause that errno `error` from opening, locking or setting up a port stands for.
OpenCause OpenCauseOf(int error);

// A failed step on path with errno `error`, with what can be learnt about it
// (the holder for EWOULDBLOCK or EBUSY, the owner for a permission fault);
// cause Stopped when stop answered true during the look for the holder.
OpenFailure ExplainOpenFailure(const char* path, int error, bool (*stop)() = nullptr);

// The open found `holder` beside it: the port is held.
OpenFailure HeldOpenFailure(const char* path, const PortHolder& holder);

// The tool's open of path, step by step: open for reading and writing
// (non-blocking, no controlling terminal); a terminal device at all
// (NotSerial otherwise, before any look into /proc); flock; no other program
// in exclusive mode; no other program with it open; then setUp(fd), which
// applies the line settings (a failure keeps its errno). Exclusive mode that
// no process holds, with the lock free, is a flag left behind by a program
// that ended: root's open passes it and takes it over (cleared again on
// release). Take then sets exclusive mode. stop is asked during the looks
// into /proc (cause Stopped). True with claim filled; false with *failure,
// and whatever was already taken in claim for ReleaseClaim.
bool ClaimPort(const char* path, ClaimMode mode, bool (*setUp)(int fd), bool (*stop)(), PortClaim* claim,
               OpenFailure* failure);

// ---- A look beside the operation ----
// The look for other openers may run on a thread of its own while the
// operation's first exchanges, which change nothing in the unit, go on; its
// verdict is awaited before anything is written, shown or saved. Begun and
// ended by one thread; a new look ends the one before.

// Starts the look for another opener of `device` (as FindOpenHolder) on a
// helper thread; false if no thread could be made, with nothing started.
bool BeginOpenerLook(dev_t device);

// A descriptor that turns readable once the look begun last is over; -1 when none was begun.
int OpenerLookDoneFd();

// Ends the look begun last: when stop is set, at once (the look is told to
// stop and ends on its own within a process's look, its thread unwaited
// for); else once it is over: 1 with *holder when it saw one, 0 when it saw
// none, -1 when it was stopped or none was begun.
int EndOpenerLook(bool stop, PortHolder* holder);

// Undoes claim: clears the exclusive mode it set, closes the descriptor (and so the lock).
void ReleaseClaim(PortClaim* claim);

// A setUp for a Probe: sets the device's own settings again, unchanged, so
// that a device that cannot be set up (a tty node with no UART: EIO) is found.
bool ReapplyOwnSettings(int fd);
