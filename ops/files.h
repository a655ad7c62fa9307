// files: every file orvel-eep and the window read or write. A backup
// directory is input like any other: names inside it are plain names opened
// relative to the directory's descriptor, never through a symlink, and
// bounded in size.
// Writes are atomic: a temporary name in the same directory, fsync, rename,
// fsync of the directory, so an interrupted run leaves no half file under a
// real name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace files {

constexpr size_t MaxFileBytes = 1 << 20;  // a section file, a data file or a manifest

// A name the tool takes inside a backup directory: 1-100 characters of
// A-Z a-z 0-9 . _ -, not starting with a dot (so no "..", no hidden files).
bool IsPlainName(std::string_view name);

// Opens a directory (made, mode 0755, when create and missing); -1 with *error.
int OpenDirectory(const std::string& path, bool create, std::string* error);

// True when the directory holds nothing but "." and "..".
bool DirectoryIsEmpty(int dirFd);

// Reads a regular file inside dirFd, not following a symlink, at most max bytes.
bool ReadInDirectory(int dirFd, const std::string& name, size_t max, std::string* data, std::string* error);

// When the directory entry of a write is made durable: at once (an fsync of
// the directory), or by the next write in the same directory that syncs it
// (a backup's section file, whose manifest update follows and lists it).
enum class DirectorySync { Now, WithNext };

// Replaces (or makes) name inside dirFd atomically with data, its bytes on
// the disk before the name points at them. *renamed (when given) says
// whether the name points at the new data, which it may do even on a
// failure (the directory's sync after the rename failed).
bool WriteInDirectory(int dirFd, const std::string& name, std::string_view data, std::string* error,
                      bool* renamed = nullptr, DirectorySync sync = DirectorySync::Now);

// The user's base directory named by variable (XDG_STATE_HOME,
// XDG_CONFIG_HOME), else underHome inside the home directory; a relative
// value is ignored, as the XDG rules say. "" when no home is known.
std::string UserDirectory(const char* variable, const char* underHome);

// mkdir -p of path, mode 0700 for what it makes; false with *why.
bool MakeDirectories(const std::string& path, std::string* why);

// A path from the command line; "-" is standard input / output.
bool ReadPath(const std::string& path, size_t max, std::string* data, std::string* error);
bool WritePath(const std::string& path, std::string_view data, std::string* error);

}  // namespace files
