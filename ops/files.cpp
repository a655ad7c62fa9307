#include "ops/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ops/journal.h"

namespace files {
namespace {

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads to the end; false past max (EFBIG) or on a read error.
bool ReadAll(int fd, size_t max, std::string* data) {
  if (!ReadUpTo(fd, max + 1, data)) return false;
  if (data->size() <= max) return true;
  errno = EFBIG;
  return false;
}

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int FsyncRetried(int fd) {
  int r;
  do r = fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

// The opened file, if it is a regular one of at most max bytes; closes fd.
bool ReadOpened(int fd, const std::string& label, size_t max, std::string* data, std::string* error) {
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = Reason("cannot examine " + label);
  } else if (!S_ISREG(st.st_mode)) {
    *error = label + " is not a regular file";
    ok = false;
  } else if (static_cast<size_t>(st.st_size) > max) {
    *error = label + " is larger than " + std::to_string(max) + " bytes";
    ok = false;
  } else if (!ReadAll(fd, max, data)) {
    *error = Reason("cannot read " + label);
    ok = false;
  }
  close(fd);
  return ok;
}

std::string TemporaryName() {
  static int counter = 0;
  return ".orvel-eep-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".tmp";
}

}  // namespace

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int OpenDirectory(const std::string& path, bool create, std::string* error) {
  if (create && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = Reason("cannot make " + path);
    return -1;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) *error = Reason("cannot open directory " + path);
  return fd;
}

bool DirectoryIsEmpty(int dirFd) {
  const int copy = dup(dirFd);  // closedir closes the descriptor it was given
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

bool ReadInDirectory(int dirFd, const std::string& name, size_t max, std::string* data, std::string* error) {
  // O_NOFOLLOW: a symlink planted in the directory is refused, not followed
  // out of it; O_NONBLOCK: a FIFO under the name cannot hang the open.
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP ? name + " is a symlink" : Reason("cannot open " + name);
    return false;
  }
  return ReadOpened(fd, name, max, data, error);
}

bool WriteInDirectory(int dirFd, const std::string& name, std::string_view data, std::string* error, bool* renamed,
                      DirectorySync sync) {
  if (renamed) *renamed = false;
  const std::string temporary = TemporaryName();
  const int fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = Reason("cannot write in the directory of " + name);
    return false;
  }
  // The data must be on the disk before the name points at it.
  bool ok = WriteAll(fd, data) && FsyncRetried(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0;
  if (!ok) {
    *error = Reason("cannot write " + name);
    unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  }
  if (renamed) *renamed = true;
  // The rename itself is kept only once the directory is synced.
  if (sync == DirectorySync::Now && FsyncRetried(dirFd) != 0) {
    *error = Reason("cannot sync the directory of " + name);
    return false;
  }
  return true;
}

bool ReadPath(const std::string& path, size_t max, std::string* data, std::string* error) {
  if (path == "-") {
    if (ReadAll(STDIN_FILENO, max, data)) return true;
    *error = Reason("cannot read standard input");
    return false;
  }
  // The operator named this file: a symlink to it is followed.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open " + path);
    return false;
  }
  return ReadOpened(fd, path, max, data, error);
}

bool WritePath(const std::string& path, std::string_view data, std::string* error) {
  if (path == "-") {
    if (WriteAll(STDOUT_FILENO, data)) return true;
    *error = Reason("cannot write standard output");
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    *error = path + " names no file";
    return false;
  }
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    *error = Reason("cannot open directory " + dir);
    return false;
  }
  const bool ok = WriteInDirectory(dirFd, base, data, error);
  close(dirFd);
  return ok;
}

// ---- The user's directories ----

namespace {

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string UserDirectory(const char* variable, const char* underHome) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/" + underHome;
}

bool MakeDirectories(const std::string& path, std::string* why) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

}  // namespace files
