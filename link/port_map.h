// port_map: which device is behind COM1..COM4 in this run.
//
// Linux has no system-wide map from COM names to devices, so the tool carries
// one. It is resolved once at start: the environment variable
// ORVEL_SERIAL_PORTS, else the file /etc/orvel-service/serial-ports if it
// exists, else the table built in with SERIAL_PORTS. Both take four absolute
// device paths separated by ';' (the form of the CMake cache variable); an
// empty field keeps that entry's built-in path. A path may end in "@Nms",
// the line's delivery latency (how much later than on the wire its bytes
// may arrive), for a line whose driver does not tell it or tells it wrong
// (a CDC ACM device, a network serial server behind a pty). Nothing is ever
// written back.
// A table that is wrong (malformed, or two entries on one device) is never
// replaced by the built-in one: bytes meant for one unit would reach another.
// The map in use then offers no port until the table is fixed.
// Owns the names COM1..COM4, the map in use, the parse of that form, the source of each entry and
// the fault of a table that was refused.
#pragma once

#include <string>
#include <string_view>

constexpr int PortMapEntries = 4;      // COM1..COM4
constexpr int PortPathCapacity = 256;  // bytes of one path, its terminating 0 included

constexpr int NoStatedLatency = -1;      // no "@Nms": the driver's own figure counts
constexpr int MaxStatedLatencyMs = 255;  // the longest latency timer a USB adapter has

// "COM1".."COM4" for index 0..3; nullptr for any other index.
const char* PortName(int index);

constexpr const char* PortMapVariable = "ORVEL_SERIAL_PORTS";
constexpr const char* PortMapFile = "/etc/orvel-service/serial-ports";

// Where an entry's path came from.
enum class PortSource {
  BuiltIn,      // the build-time table
  File,         // PortMapFile
  Environment,  // PortMapVariable
  Program,      // set by the program itself (tests, the demo's simulated units)
  CommandLine,  // the device named on the command line (orvel-eep --device)
};

struct PortMap {
  char paths[PortMapEntries][PortPathCapacity];
  PortSource sources[PortMapEntries];
  int latencyMs[PortMapEntries];  // the stated delivery latency; NoStatedLatency when none
};

// The table built in with SERIAL_PORTS, every entry PortSource::BuiltIn.
PortMap BuiltInPortMap();

// One entry's text, "PATH" or "PATH@Nms" (N from 0 to MaxStatedLatencyMs):
// *path and *latencyMs (NoStatedLatency without the suffix). The suffix
// starts at the last '@' with a digit after it; an '@' with none belongs to
// the path. False with *fault for a suffix that is not N ms in that range.
bool SplitPortEntry(std::string_view entry, std::string_view* path, int* latencyMs, std::string* fault);

// The map from an environment value and a file's text, without touching
// either (nullptr: variable unset / no such file; an empty value counts as
// unset; a file with nothing but comments and blank lines holds no table).
// A NUL in the file, or two entries the source sets on one device (one path,
// or two names of one device node as far as stat tells), is a fault. True
// with *map filled; false with *map built in and *fault naming the source,
// the entry and what is wrong with it, in one line.
bool LoadPortMap(const char* environment, const std::string* fileText, PortMap* map, std::string* fault);

// The port file's text, read without blocking (a FIFO or a device in its
// place cannot hang the program): only a regular file of at most
// PortMapFileLimit bytes. False with *fault; *exists false when there is none.
constexpr size_t PortMapFileLimit = 64 * 1024;  // more than any sane table file
bool ReadPortMapFile(const char* path, std::string* text, bool* exists, std::string* fault);

// LoadPortMap on the real variable and file; called once at start, it says
// nothing. True with the map in use set; false with *fault (also kept for
// PortMapFault), and the map in use then offers no port: every entry is
// empty until the program sets one.
bool ResolvePortMap(std::string* fault);

// Why ResolvePortMap refused the table, in one line; empty when it took it.
const std::string& PortMapFault();

// The map in use: resolved, or built in until ResolvePortMap ran. An empty
// path is no port.
const PortMap& CurrentPortMap();

// Replaces one entry of the map in use, with the latency stated for it.
// False for a bad index or a path that does not fit.
bool SetPortMapEntry(int index, const char* path, PortSource source = PortSource::Program,
                     int latencyMs = NoStatedLatency);

// "built-in", "file", "environment", "program", "command line".
const char* PortSourceName(PortSource source);

// One line per entry, "  COM1  /dev/ttyS0  (built-in)", a stated latency
// after it ("  latency 8 ms"), for --help and --version.
std::string DescribePortMap(const PortMap& map);

// The map in use as DescribePortMap gives it; after a refused table, one
// line saying that no port is offered and why.
std::string DescribeCurrentPortMap();

// The device a symlink path (/dev/serial/by-id/...) leads to, for messages
// that name both; empty when path is no symlink or leads nowhere.
std::string LinkedDevice(const char* path);
