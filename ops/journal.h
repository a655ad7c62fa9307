// journal: the record of every write to a unit, so that nothing written is lost.
//
// Owns the journal directory ($XDG_STATE_HOME/orvel-service, else
// ~/.local/state/orvel-service; mode 0700, this user's own, never reached
// through a symlink) and its files: journal.jsonl and the older
// journal.1.jsonl .. journal.N.jsonl (mode 0600), append-only JSON lines,
// each written whole and fsync'd before the caller goes on. A write has two
// lines sharing its id: the record before the write request goes on the
// line (time, program, port, section, address, bytes and their SHA-256,
// the bytes they replace where known) and its outcome after. Appends from
// several processes are serialised by flock() on the directory, waited for at
// most JournalLockWaitMs. The current file is rotated by size before a new
// record, keeping the latest files. A file with more than one link is not
// written (it would change a file elsewhere too), and SIGXFSZ is ignored, so
// that a file-size limit is a journal failure (EFBIG), not the end of the
// program.
// Also owns the journal's mode (required, best effort, off; ORVEL_JOURNAL=off
// turns it off whatever the program asked) and the one warning a best-effort
// program gives when it writes without a journal.
// The journal is the one file the tools write; it changes nothing on the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/write_stage.h"

enum class JournalMode {
  Required,    // a write that cannot be journaled is refused (orvel-eep)
  BestEffort,  // it goes ahead; the program says so once on stderr (the panel)
  Off,         // nothing is journaled, nothing said (--no-journal)
};

enum class JournalOutcome { Committed, WriteFailed, CommitFailed, Aborted };

constexpr size_t JournalFileLimit = 1 << 20;  // bytes of the current file before it rotates
constexpr int JournalKeptFiles = 4;           // the current file and three older ones
constexpr int JournalLockWaitMs = 2000;       // longest wait for another program's append

// The sync of a journal file after each line it takes (fdatasync); tests
// wrap it to see that the record is on disk before the write request goes out.
extern int (*JournalSync)(int fd);

// The program named in each record ("orvel-service", "orvel-eep").
void SetJournalProgram(const char* name);

// The mode a program asks for; ORVEL_JOURNAL=off in the environment makes it Off.
void SetJournalMode(JournalMode mode);
// The mode in force, the environment considered.
JournalMode CurrentJournalMode();

// Rotation limits; tests make them small. Takes effect with the next record.
void SetJournalLimits(size_t fileLimit, int keptFiles);

// The journal directory's path as it resolves now; empty when no home is known.
std::string JournalDirectory();

// True when a record could be appended now (directory made and checked, the
// current file opened for appending); false with why, also when the mode is
// Off. aborted, when given, is asked every few milliseconds while the lock is
// waited for: true ends the wait (false, with why).
bool JournalWritable(std::string* why, bool (*aborted)() = nullptr);

// What the record before a write holds.
struct JournalWrite {
  std::string port;    // "COM1".."COM4"; a device named by its path: that path
  std::string device;  // the device path behind it
  int section = 0;
  uint32_t address = 0;
  std::string bytes;  // the bytes to be written (byte 0 as the tool means it: 0)
  bool replacedKnown = false;
  std::string replaced;  // the section's bytes before the write, when known
};

// The next record made is the undo of record id (0: it is not an undo).
void SetNextWriteUndoes(long id);

// Appends the record before a write (the pending undo id taken into it);
// its id (1, 2, ...), or -1 with why, also when the mode is Off. aborted: as
// for JournalWritable.
long JournalBegin(const JournalWrite& write, std::string* why, bool (*aborted)() = nullptr);

// Appends the outcome of record id: for a write that did not commit, the
// stage it got to in WriteStageText's words (an abort counts as interrupted)
// and the message of a failure. Its lock wait is bounded but not abortable:
// an aborted write's outcome is recorded too. False with why when it could
// not be appended.
bool JournalEnd(long id, JournalOutcome outcome, WriteStage stage, const std::string& message, std::string* why);

// Says on stderr, every time, that record id lacks its outcome and why.
void WarnJournalLacksOutcome(long id, const std::string& why);

// In mode BestEffort, says once per process on stderr that writes go
// unrecorded and why; in the other modes says nothing.
void WarnJournalOffOnce(const std::string& why);

// ---- Reading ----

// A write as the journal holds it, its outcome joined in.
struct JournalRecord {
  long id = 0;
  std::string time, program, port, device;
  int section = 0;
  uint32_t address = 0;
  std::string bytes, sha256;
  bool replacedKnown = false;
  std::string replaced;
  long undoes = 0;
  // "committed", "write failed", "commit failed", "aborted", or "outcome
  // unknown" when no outcome came (the process was killed).
  std::string outcome = "outcome unknown";
  std::string message;  // of a failure
  std::string stage;    // of a write that did not commit, in WriteStageText's words
  std::string endTime;  // of the outcome; empty when unknown
};

// Every record in the journal, oldest first. A line that is not a record
// (corrupt, truncated, a digest that does not match its bytes) is skipped
// and named in *warnings. False with *error only when the directory cannot
// be read at all; a journal that does not exist yet holds no record.
bool ReadJournal(std::vector<JournalRecord>* records, std::vector<std::string>* warnings, std::string* error);

// One record as a JSON object on one line (what `journal --json` prints).
std::string JournalRecordJson(const JournalRecord& record);

// Lower-case hexadecimal SHA-256 of bytes (64 characters), as sha256 computes it.
std::string JournalDigest(const std::string& bytes);

// Reads fd to its end, or until text holds at least limit bytes (EINTR retried).
// False on a read error, with errno set. orvel-eep reads its files through it too.
bool ReadUpTo(int fd, size_t limit, std::string* text);
