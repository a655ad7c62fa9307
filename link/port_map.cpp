/*
 * Turns the table of four serial device paths into the map the program uses, each entry with an
 * optional latency and a note of its source. ResolvePortMap takes the environment variable when it
 * is set and not empty, else the map file, and passes the text to LoadPortMap. That parses it over
 * a copy of the built-in entries and gives the copy out once the duplicate check has passed too.
 * Current and Fault are the shared state: a refused table leaves its reason in Fault and empty
 * paths in Current, and SetPortMapEntry later replaces single entries.
 */
#include "link/port_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "port_table.h"

// Null for an index outside the table; ParseEntries and DuplicateEntry build strings from the
// result, so their indexes must stay in range.
const char* PortName(int index) {
  static const char* const Names[PortMapEntries] = {"COM1", "COM2", "COM3", "COM4"};
  return index >= 0 && index < PortMapEntries ? Names[index] : nullptr;
}

namespace {

// ---- Module state ----

PortMap Current = BuiltInPortMap();  // the map in use
std::string Fault;                   // why ResolvePortMap refused the table; empty when it took it

// ---- Parsing ----

constexpr std::string_view Blanks = " \t\r\n";

// The result is a view into the caller's text, valid only as long as that text lives.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there, and UTF-8
// paths would count as control characters.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Four fields separated by ';' over the built-in entries. False with *fault.
bool ParseEntries(std::string_view value, PortSource source, PortMap* map, std::string* fault) {
  // Fields past the fourth are counted but not stored, so the fault can give the true number. The
  // text ";;;" makes four empty fields and is accepted, changing nothing.
  std::string_view fields[PortMapEntries];
  int count = 0;
  size_t start = 0;
  while (true) {
    const size_t end = value.find(';', start);
    const std::string_view field = value.substr(start, end == std::string_view::npos ? end : end - start);
    if (count < PortMapEntries) fields[count] = Trimmed(field);
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != PortMapEntries) {
    *fault = std::to_string(count) + (count == 1 ? " field" : " fields") +
             ", expected 4 paths separated by ';' (COM1;COM2;COM3;COM4)";
    return false;
  }
  std::string_view paths[PortMapEntries];
  int latencies[PortMapEntries];
  // All four fields are checked before the map is touched, so a fault in COM4 does not leave COM1
  // already replaced.
  for (int i = 0; i < PortMapEntries; ++i) {
    const std::string com = PortName(i);
    if (HasControlCharacter(fields[i])) {
      *fault = com + " holds a control character";
      return false;
    }
    if (!SplitPortEntry(fields[i], &paths[i], &latencies[i], fault)) {
      *fault = com + " " + *fault;
      return false;
    }
    const std::string_view path = paths[i];
    // A latency may stand alone: "@16ms" gives an empty path and 16, which keeps the built-in path
    // but sets its latency.
    if (path.empty()) continue;  // keeps the built-in path
    if (path.front() != '/') {
      *fault = com + " is not an absolute path: " + std::string(path);
      return false;
    }
    // An equal length is refused as well, since the terminating NUL needs the last byte.
    if (path.size() >= PortPathCapacity) {
      *fault = com + " is longer than " + std::to_string(PortPathCapacity - 1) + " bytes";
      return false;
    }
  }
  for (int i = 0; i < PortMapEntries; ++i) {
    if (!paths[i].empty()) {
      std::memcpy(map->paths[i], paths[i].data(), paths[i].size());
      map->paths[i][paths[i].size()] = '\0';
    }
    // A latency goes with its path: a new path without one drops the built-in one.
    if (!paths[i].empty() || latencies[i] != NoStatedLatency) map->latencyMs[i] = latencies[i];
    // A latency alone also changes the source, so DuplicateEntry then counts the entry as one that
    // was set, even on its built-in path.
    if (!paths[i].empty() || latencies[i] != NoStatedLatency) map->sources[i] = source;
  }
  return true;
}

// The file's one table line, comments ('#' to the end of the line) and blank
// lines left out. False with *fault for more than one line.
bool FileTableLine(std::string_view text, std::string_view* line, std::string* fault) {
  *line = {};
  int lines = 0;
  size_t start = 0;
  // The bound includes the size itself: text ending in a newline gives one last empty line, and
  // start then passes the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(start, end - start);
    // Without a '#' find gives npos and substr keeps the whole line. A path in the file can
    // therefore not contain '#', while one from the environment can.
    content = Trimmed(content.substr(0, content.find('#')));
    if (!content.empty()) {
      if (++lines > 1) {
        *fault = "more than one table line";
        return false;
      }
      *line = content;
    }
    start = end + 1;
  }
  return true;
}

// Two entries the source sets on one device: COM1 and COM3 would be one port
// under two names. A built-in entry left on a path the source gives another
// COM is no fault (adapters moved to COM1 and COM2 leave COM3 and COM4 on them).
// One device under two names (a by-id link and its ttyUSB node) is told by
// stat alone, without opening anything; a path that is not there now is left
// to the open.
bool SameDevice(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  if (stat(a, &first) != 0 || stat(b, &second) != 0) return false;
  // Two nodes for one character device may differ in inode, so the device number decides; other
  // files are compared by file system and inode.
  if (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode)) return first.st_rdev == second.st_rdev;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool DuplicateEntry(const PortMap& map, std::string* fault) {
  for (int i = 0; i < PortMapEntries; ++i) {
    for (int k = i + 1; k < PortMapEntries; ++k) {
      if (map.sources[i] == PortSource::BuiltIn || map.sources[k] == PortSource::BuiltIn) continue;
      const std::string pair = std::string(PortName(i)) + " and " + PortName(k);
      // Equal text is caught first, because SameDevice answers false for a path that does not
      // exist at the moment.
      if (std::strcmp(map.paths[i], map.paths[k]) == 0) {
        *fault = pair + " both name " + map.paths[i];
        return true;
      }
      if (SameDevice(map.paths[i], map.paths[k])) {
        *fault = pair + " are one device: " + map.paths[i] + " and " + map.paths[k];
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// ---- The map ----

PortMap BuiltInPortMap() {
  static const char* const BuiltIn[PortMapEntries] = ORVEL_PORT_TABLE;
  PortMap map{};
  for (int i = 0; i < PortMapEntries; ++i) {
    // The build checked each entry's form; one it could not take stays whole.
    std::string_view path = BuiltIn[i];
    int latency = NoStatedLatency;
    std::string ignored;
    if (!SplitPortEntry(BuiltIn[i], &path, &latency, &ignored)) path = BuiltIn[i];
    // The view may end at the '@' inside the literal with no NUL there, hence the explicit length.
    std::snprintf(map.paths[i], sizeof map.paths[i], "%.*s", static_cast<int>(path.size()), path.data());
    map.sources[i] = PortSource::BuiltIn;
    map.latencyMs[i] = latency;
  }
  return map;
}

// Splits "/dev/ttyUSB0@16ms" into "/dev/ttyUSB0" and 16. With "/dev/x@16" the unit is missing and
// the entry is refused. On failure path holds the whole entry and latencyMs NoStatedLatency. The
// path is a view into entry.
bool SplitPortEntry(std::string_view entry, std::string_view* path, int* latencyMs, std::string* fault) {
  *path = entry;
  *latencyMs = NoStatedLatency;
  // The last '@' counts, so "/dev/a@1@5ms" gives the path "/dev/a@1" and 5.
  const size_t at = entry.rfind('@');
  if (at == std::string_view::npos || at + 1 >= entry.size() || entry[at + 1] < '0' || entry[at + 1] > '9') {
    return true;  // no latency: an '@' without a digit after it belongs to the path
  }
  const std::string_view stated = entry.substr(at + 1);
  size_t digits = 0;
  while (digits < stated.size() && stated[digits] >= '0' && stated[digits] <= '9') ++digits;
  const std::string_view unit = stated.substr(digits);
  if (HasControlCharacter(stated)) {  // the fault is one line
    *fault = "latency holds a control character";
    return false;
  }
  // At most three digits keeps the number well within int for atoi; leading zeros count, so
  // "0016ms" is refused.
  if (digits > 3 || unit != "ms") {
    *fault = "latency @" + std::string(stated) + ": write it as @Nms, N from 0 to " +
             std::to_string(MaxStatedLatencyMs) + " (e.g. @16ms)";
    return false;
  }
  const int value = std::atoi(std::string(stated.substr(0, digits)).c_str());
  if (value > MaxStatedLatencyMs) {
    *fault = "latency @" + std::string(stated) + " is above " + std::to_string(MaxStatedLatencyMs) + " ms";
    return false;
  }
  *path = Trimmed(entry.substr(0, at));
  *latencyMs = value;
  return true;
}

// With neither an environment value nor file text the built-in map stands and the result is true.
// After a refusal map holds the built-in entries, never a half-parsed table.
bool LoadPortMap(const char* environment, const std::string* fileText, PortMap* map, std::string* fault) {
  *map = BuiltInPortMap();
  PortMap loaded = *map;
  bool ok = true;
  if (environment && *environment) {
    ok = ParseEntries(environment, PortSource::Environment, &loaded, fault) && !DuplicateEntry(loaded, fault);
    if (!ok) *fault = std::string(PortMapVariable) + ": " + *fault;
  } else if (fileText) {
    std::string_view line;
    if (fileText->find('\0') != std::string::npos) {
      *fault = "holds a NUL byte";
      ok = false;
    } else {
      // A file of comments and blank lines gives an empty line, which skips the parsing and leaves
      // the built-in map.
      ok = FileTableLine(*fileText, &line, fault) &&
           (line.empty() || ParseEntries(line, PortSource::File, &loaded, fault)) && !DuplicateEntry(loaded, fault);
    }
    if (!ok) *fault = std::string(PortMapFile) + ": " + *fault;
  }
  if (ok) *map = loaded;
  return ok;
}

bool ResolvePortMap(std::string* fault) {
  std::string text;
  bool exists = false;
  const char* environment = std::getenv(PortMapVariable);
  bool ok = true;
  // The file is not even read when the environment gives a table, so a broken file cannot refuse
  // the start then.
  if (!(environment && *environment)) {
    ok = ReadPortMapFile(PortMapFile, &text, &exists, fault);
    if (!ok) *fault = std::string(PortMapFile) + ": " + *fault;
  }
  if (ok) ok = LoadPortMap(environment, exists ? &text : nullptr, &Current, fault);
  Fault = ok ? std::string() : *fault;
  if (!ok) {
    // LoadPortMap leaves the built-in paths behind on refusal; emptying them keeps a port from
    // being opened that the refused table may have meant to replace. Sources and latencies stay as
    // they are.
    for (int i = 0; i < PortMapEntries; ++i) Current.paths[i][0] = '\0';
  }
  return ok;
}

const std::string& PortMapFault() { return Fault; }

bool ReadPortMapFile(const char* path, std::string* text, bool* exists, std::string* fault) {
  *exists = true;
  text->clear();
  // O_NONBLOCK: a FIFO or a device put in the file's place must not hold the start.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is no fault: the result is true with exists false, and ResolvePortMap then
    // passes null for the text.
    if (errno == ENOENT || errno == ENOTDIR) {
      *exists = false;
      return true;
    }
    *fault = std::strerror(errno);
    return false;
  }
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the path is replaced meanwhile.
  struct stat node {};
  bool ok = fstat(fd, &node) == 0;
  if (!ok) {
    *fault = std::strerror(errno);
  } else if (!S_ISREG(node.st_mode)) {
    *fault = "not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(node.st_size) > PortMapFileLimit) {
    *fault = "larger than " + std::to_string(PortMapFileLimit) + " bytes";
    ok = false;
  }
  char chunk[4096];
  while (ok) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *fault = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<size_t>(n) > PortMapFileLimit) {  // it grew while being read
      *fault = "larger than " + std::to_string(PortMapFileLimit) + " bytes";
      ok = false;
    } else {
      text->append(chunk, static_cast<size_t>(n));
    }
  }
  // The faults above were put into words before this, since close may change errno.
  close(fd);
  // What was read before a failure is dropped, so no caller sees part of a table.
  if (!ok) text->clear();
  return ok;
}

const PortMap& CurrentPortMap() { return Current; }

// Checks only the index, a null path and the length; form and duplicates are not looked at here. A
// false result means nothing was changed.
bool SetPortMapEntry(int index, const char* path, PortSource source, int latencyMs) {
  if (index < 0 || index >= PortMapEntries || !path) return false;
  const size_t length = std::strlen(path);
  if (length >= sizeof Current.paths[index]) return false;
  std::memmove(Current.paths[index], path, length + 1);  // path may be the entry itself
  Current.sources[index] = source;
  // A latency out of range is brought to the nearest bound, not refused.
  Current.latencyMs[index] = std::clamp(latencyMs, NoStatedLatency, MaxStatedLatencyMs);
  return true;
}

const char* PortSourceName(PortSource source) {
  switch (source) {
    case PortSource::BuiltIn: return "built-in";
    case PortSource::File: return "file";
    case PortSource::Environment: return "environment";
    case PortSource::Program: return "program";
    case PortSource::CommandLine: return "command line";
  }
  return "built-in";
}

std::string DescribePortMap(const PortMap& map) {
  size_t width = 0;
  // The longest path sets the column width, so that the sources line up.
  for (const auto& path : map.paths) width = std::max(width, std::strlen(path));
  std::string text;
  for (int i = 0; i < PortMapEntries; ++i) {
    char line[PortPathCapacity + 64];
    std::snprintf(line, sizeof line, "  COM%d  %-*s  (%s)", i + 1, static_cast<int>(width), map.paths[i],
                  PortSourceName(map.sources[i]));
    text += line;
    if (map.latencyMs[i] != NoStatedLatency) text += "  latency " + std::to_string(map.latencyMs[i]) + " ms";
    text += "\n";
  }
  return text;
}

std::string DescribeCurrentPortMap() {
  // An empty Fault means the table was taken; otherwise the paths are blank, and the reason is
  // shown in place of four empty rows.
  if (Fault.empty()) return DescribePortMap(Current);
  return "  none: the table is refused: " + Fault + "\n";
}

std::string LinkedDevice(const char* path) {
  struct stat node {};
  // lstat looks at the last component itself, so a plain node reached through a linked directory
  // gives an empty string, as does a path that does not exist.
  if (!path || lstat(path, &node) != 0 || !S_ISLNK(node.st_mode)) return {};
  // With a null buffer realpath allocates the result, which is freed below; a link whose target is
  // gone gives null.
  char* target = realpath(path, nullptr);
  if (!target) return {};
  std::string device = target;
  std::free(target);
  return device;
}
