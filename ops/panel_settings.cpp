#include "ops/panel_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "link/serial_channel.h"
#include "ops/files.h"

namespace {

constexpr const char* DirectoryName = "orvel-service";
constexpr const char* FileName = "panel";

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string PanelSettingsPath() {
  const std::string base = files::UserDirectory("XDG_CONFIG_HOME", ".config");
  return base.empty() ? std::string() : base + "/" + DirectoryName + "/" + FileName;
}

int PortIndexOfName(std::string_view name) {
  for (int i = 0; i < PortCount; ++i) {
    if (name == PortName(i)) return i;
  }
  return -1;
}

int SectionOfText(std::string_view text) {
  if (text.empty() || text.size() > 3) return -1;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 255 ? number : -1;
}

bool LoadPanelChoice(PanelChoice* choice) {
  const std::string path = PanelSettingsPath();
  if (path.empty()) return false;
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, equals);
    const std::string_view value = std::string_view(line).substr(equals + 1);
    if (key == "port" && PortIndexOfName(value) >= 0) choice->port = PortIndexOfName(value);
    if (key == "section" && SectionOfText(value) > 0) choice->section = SectionOfText(value);
  }
  return true;
}

bool SavePanelChoice(const PanelChoice& choice, std::string* why) {
  const std::string path = PanelSettingsPath();
  if (path.empty()) {
    *why = "no home directory is known";
    return false;
  }
  const std::string directory = path.substr(0, path.rfind('/'));
  if (!files::MakeDirectories(directory, why)) return false;
  const char* port = PortName(choice.port);
  std::ostringstream text;
  text << "port=" << (port ? port : "COM1") << "\nsection=" << choice.section << "\n";
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = SystemError("cannot write " + temporary, errno);
    return false;
  }
  const bool written = WriteAll(fd, text.str());
  const int error = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    *why = SystemError("cannot write " + path, written ? errno : error);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool PortPresent(int index) {
  const char* path = PortPath(index);
  struct stat info {};
  return path && stat(path, &info) == 0;
}
