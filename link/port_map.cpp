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

namespace {

// ---- Module state ----

PortMap Current = BuiltInPortMap();  // the map in use

constexpr size_t PortMapFileLimit = 64 * 1024;  // more than any sane table file

// ---- Parsing ----

constexpr std::string_view Blanks = " \t\r\n";

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

// Four fields separated by ';' over the built-in entries. False with *fault.
bool ParseEntries(std::string_view value, PortSource source, PortMap* map, std::string* fault) {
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
  for (int i = 0; i < PortMapEntries; ++i) {
    const std::string_view path = fields[i];
    const std::string com = "COM" + std::to_string(i + 1);
    if (path.empty()) continue;  // keeps the built-in entry
    for (const char c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        *fault = com + " holds a control character";
        return false;
      }
    }
    if (path.front() != '/') {
      *fault = com + " is not an absolute path: " + std::string(path);
      return false;
    }
    if (path.size() >= PortPathCapacity) {
      *fault = com + " is longer than " + std::to_string(PortPathCapacity - 1) + " bytes";
      return false;
    }
  }
  for (int i = 0; i < PortMapEntries; ++i) {
    if (fields[i].empty()) continue;
    std::memcpy(map->paths[i], fields[i].data(), fields[i].size());
    map->paths[i][fields[i].size()] = '\0';
    map->sources[i] = source;
  }
  return true;
}

// The file's one table line, comments ('#' to the end of the line) and blank
// lines left out. False with *fault for more than one line.
bool FileTableLine(std::string_view text, std::string_view* line, std::string* fault) {
  *line = {};
  int lines = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(start, end - start);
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

// The whole file; false when it cannot be read (absent: *exists false).
bool ReadSmallFile(const char* path, std::string* text, bool* exists, std::string* fault) {
  *exists = true;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *exists = false;
      return true;
    }
    *fault = std::strerror(errno);
    return false;
  }
  char chunk[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *fault = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(chunk, static_cast<size_t>(n));
    if (text->size() > PortMapFileLimit) {
      *fault = "larger than " + std::to_string(PortMapFileLimit) + " bytes";
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

// ---- The map ----

PortMap BuiltInPortMap() {
  static const char* const BuiltIn[PortMapEntries] = ORVEL_PORT_TABLE;
  PortMap map{};
  for (int i = 0; i < PortMapEntries; ++i) {
    std::snprintf(map.paths[i], sizeof map.paths[i], "%s", BuiltIn[i]);
    map.sources[i] = PortSource::BuiltIn;
  }
  return map;
}

bool LoadPortMap(const char* environment, const char* fileText, PortMap* map, std::string* fault) {
  *map = BuiltInPortMap();
  PortMap loaded = *map;
  bool ok = true;
  if (environment && *environment) {
    ok = ParseEntries(environment, PortSource::Environment, &loaded, fault);
    if (!ok) *fault = std::string(PortMapVariable) + ": " + *fault;
  } else if (fileText) {
    std::string_view line;
    ok = FileTableLine(fileText, &line, fault) &&
         (line.empty() || ParseEntries(line, PortSource::File, &loaded, fault));
    if (!ok) *fault = std::string(PortMapFile) + ": " + *fault;
  }
  if (ok) *map = loaded;
  return ok;
}

void ResolvePortMap(const char* program) {
  std::string fault;
  std::string text;
  bool exists = false;
  const char* environment = std::getenv(PortMapVariable);
  bool ok = true;
  if (!(environment && *environment)) {
    ok = ReadSmallFile(PortMapFile, &text, &exists, &fault);
    if (!ok) fault = std::string(PortMapFile) + ": " + fault;
  }
  if (ok) ok = LoadPortMap(environment, exists ? text.c_str() : nullptr, &Current, &fault);
  if (!ok) {
    Current = BuiltInPortMap();
    std::fprintf(stderr, "%s: %s; using the built-in ports\n", program, fault.c_str());
  }
}

const PortMap& CurrentPortMap() { return Current; }

bool SetPortMapEntry(int index, const char* path) {
  if (index < 0 || index >= PortMapEntries || !path) return false;
  if (std::strlen(path) >= sizeof Current.paths[index]) return false;
  std::snprintf(Current.paths[index], sizeof Current.paths[index], "%s", path);
  Current.sources[index] = PortSource::Program;
  return true;
}

const char* PortSourceName(PortSource source) {
  switch (source) {
    case PortSource::BuiltIn: return "built-in";
    case PortSource::File: return "file";
    case PortSource::Environment: return "environment";
    case PortSource::Program: return "program";
  }
  return "built-in";
}

std::string DescribePortMap(const PortMap& map) {
  size_t width = 0;
  for (const auto& path : map.paths) width = std::max(width, std::strlen(path));
  std::string text;
  for (int i = 0; i < PortMapEntries; ++i) {
    char line[PortPathCapacity + 64];
    std::snprintf(line, sizeof line, "  COM%d  %-*s  (%s)\n", i + 1, static_cast<int>(width),
                  map.paths[i], PortSourceName(map.sources[i]));
    text += line;
  }
  return text;
}

std::string LinkedDevice(const char* path) {
  struct stat node{};
  if (!path || lstat(path, &node) != 0 || !S_ISLNK(node.st_mode)) return {};
  char* target = realpath(path, nullptr);
  if (!target) return {};
  std::string device = target;
  std::free(target);
  return device;
}
