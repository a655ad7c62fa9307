// commands: what each orvel-eep command does, over the core's operations
// (operation.h) and the backup directory's files (files.h, manifest.h).
// Each answers the program's exit code, and runs through its row in command_table.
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

// One section information attempt, no retry wait (scan, and a backup's probe
// pass); the operation's messages are held, PrintHeldMessages prints them.
OperationResult ProbeSection(int section);

// The tool's version (from the CMake project).
const char* ToolVersion();

// Parses a section file's contents; false after "FILE:LINE:COLUMN: section N: Wrong data: ..."
// with how the format was chosen (FormatChoice::how) after it, when given.
bool ReadSectionFile(int section, const std::string& file, const std::string& contents, FileFormat format,
                     SectionImage* image, const std::string& how = {});

// "FILE:LINE:COLUMN: section N: Wrong data: WHAT" + after ("FILE: ..." for the whole file).
std::string FileProblemText(int section, const std::string& file, const ParseProblem& problem,
                            const std::string& after);

// --dry-run, after a read of the section: "same" when bytes 1..n-1 of bytes
// (from source, called sourceName in the offsets' lines) are what the unit
// holds, else "would write" and the offsets that would change; with
// requests, also the write and commit requests the write would send. True
// when the same.
bool ShowDryRun(int section, const std::string& bytes, const std::string& source, const char* sourceName,
                bool requests);
