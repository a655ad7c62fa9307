// progress: everything the tool prints. Messages go to stderr prefixed with
// the program name; results go to stdout. During backup, restore and verify
// a progress bar is kept on the last line of stderr when it is a terminal
// (plain lines otherwise, nothing with --quiet); messages and trace lines
// from the worker thread are printed above it.
#pragma once

#include <cstdio>
#include <string>

namespace progress {

enum class Mode { None, Lines, Bar };

// Seconds a section that does not answer costs: every attempt's read calls and the wait after it.
int SilentSectionSeconds();

// Streams to print to (tests pass memory streams); the mode follows from
// quiet and whether err is a terminal.
void SetStreams(FILE* out, FILE* err);
void SetQuiet(bool quiet);
FILE* Out();

// Off while a command gathers its --json document: the plain result lines
// (Print, Printf) then stay off stdout, where only the document goes.
void SetResultLines(bool on);

// A result on stdout, flushed at once. A write that fails is kept, not lost
// (see StreamFailure).
void Print(const std::string& text);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes both streams; empty when every write to them since SetStreams
// succeeded, else what failed ("cannot write standard output: No space left
// on device"; the first failure of each stream).
std::string StreamFailure();

// "orvel-eep: " + text on stderr, above the bar. Any thread.
void Message(const std::string& text);
// A line as it is (the trace), above the bar. Any thread.
void Line(const std::string& text);

// A run over `total` sections ("backup", "restore", "verify"); lines: a plain
// line per section when stderr is no terminal (the bar is drawn either way).
void Begin(const std::string& verb, int total, bool lines = true);
// The section now on the line.
void Current(int section);
// A request went out; a repeat of the last one is the exchange's next attempt. Any thread.
void Request(const uint8_t* bytes, int count);
// The current section is done: bytes moved and what became of it ("saved", "unanswered", ...).
// line: its plain line too (a backup's probe pass prints none for an absent section).
void Done(int bytes, const std::string& outcome, bool line = true);
// Redraws the bar (the elapsed time moves on while a section retries).
void Tick();
// Clears the bar; prints a summary line unless quiet.
void End(const std::string& summary);

}  // namespace progress
