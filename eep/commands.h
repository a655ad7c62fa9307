// commands: what each orvel-eep command does, over the core's operations
// (operation.h) and the backup directory's files (files.h, manifest.h).
// Each answers the program's exit code.
#pragma once

#include <cstdint>
#include <string>

#include "eep/args.h"
#include "ops/section_files.h"
#include "eep/operation.h"

constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;    // an operation failed; its message says which
constexpr int ExitBadInput = 2;  // bad usage or a bad file
constexpr int ExitDiffers = 3;   // verify found a difference

int CommandInfo(const Invocation& inv);
int CommandRead(const Invocation& inv);
int CommandWrite(const Invocation& inv);
int CommandTat(const Invocation& inv);
int CommandBackup(const Invocation& inv);
int CommandRestore(const Invocation& inv);
int CommandVerify(const Invocation& inv);
int CommandPorts(const Invocation& inv);
int CommandJournal(const Invocation& inv);
int CommandUndo(const Invocation& inv);
int CommandScan(const Invocation& inv);

// backup --like DIR: inv's sections become those DIR's backup saved; false
// with a message when DIR holds no readable manifest or no saved section.
bool TakeSectionsOfBackup(Invocation* inv);

// ---- Shared by the commands ----

// Before a command writes anything: true when the journal can take its
// records or is off (--no-journal, ORVEL_JOURNAL=off); otherwise says why
// and that nothing is written.
bool JournalAllowsWriting(const std::string& context);

// Reads the section just before it is written, so that the write's record
// holds the bytes it replaces (the panel's read frames); nothing when the
// journal is off. False, with the read's message, when it could not be read
// (*failure, when given: why).
bool ReadBeforeWriting(int section, const std::string& context, OperationFailure* failure = nullptr);

// One section information attempt, no retry wait (scan, and a backup's probe
// pass); the operation's messages are held, PrintHeldMessages prints them.
OperationResult ProbeSection(int section);

// The tool's version (from the CMake project).
const char* ToolVersion();

// The section as the panel's hex text, with "\n" line ends and a final one
// (also after an incomplete last line).
std::string SectionFileText(const std::string& bytes);

// Parses a section file's contents; false after "FILE:LINE:COLUMN: section N: Wrong data: ..."
// with how the format was chosen (FormatChoice::how) after it, when given.
bool ReadSectionFile(int section, const std::string& file, const std::string& contents, FileFormat format,
                     SectionImage* image, const std::string& how = {});

// "FILE:LINE:COLUMN: section N: Wrong data: WHAT" + after ("FILE: ..." for the whole file).
std::string FileProblemText(int section, const std::string& file, const ParseProblem& problem,
                            const std::string& after);

// What the write of the last operation left in its section, when it did not
// complete ("written, not committed", ...); interrupted: it ended on Ctrl-C.
std::string UnfinishedWriteText(bool interrupted);

// The read-back after a write the unit confirmed (write, undo): ExitDone
// when bytes 1..n-1 match `expected`. Otherwise it says so, under context
// (empty: the section's own), with ExitFailed or ExitDiffers, and no line
// that says written and committed may follow: the unit's answers say so,
// its bytes do not.
int ReadBackAfterWrite(int section, const std::string& expected, const std::string& context, const char* expectedName);

// Says so when byte 0 of data to be written is not 0 (a warning, not a failure).
void WarnAboutByteZero(int section, uint8_t byte0, const std::string& source);

// --dry-run, after a read of the section: "same" when bytes 1..n-1 of bytes
// (from source, called sourceName in the offsets' lines) are what the unit
// holds, else "would write" and the offsets that would change; with
// requests, also the write and commit requests the write would send. True
// when the same.
bool ShowDryRun(int section, const std::string& bytes, const std::string& source, const char* sourceName,
                bool requests);

// The exit code for a failed operation: a data text the unit cannot take is a bad file.
int ExitFor(const OperationResult& result);

// Compares bytes 1..n-1 of what should be there with what the unit holds
// and prints each differing offset on stdout; byte 0 is reported apart (its
// slot carries the write's checksum). True when bytes 1..n-1 agree.
bool CompareWithUnit(int section, const std::string& expected, const std::string& unit, const char* expectedName);
