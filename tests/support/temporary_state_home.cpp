// Linked into every test and bench program that may write to a unit: the
// process journals into a fresh directory under the temporary directory,
// never into the user's ~/.local/state, and keeps its settings out of ~/.config. Children it starts inherit the
// setting, so a test reads their journal where it reads its own.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

constexpr const char* Prefix = "orvel-state-";

// A process that crashed or was killed left its directory behind: the
// directories of processes that are gone are removed.
void RemoveLeftovers(const std::string& tmp) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, error)) {
    const std::string name = entry.path().filename();
    if (name.rfind(Prefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(Prefix), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

struct TemporaryStateHome {
  std::string path;

  TemporaryStateHome() {
    const char* tmp = getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    RemoveLeftovers(base);
    std::string pattern = base + "/" + Prefix + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) _exit(125);  // never fall back to the real home
    path = pattern;
    setenv("XDG_STATE_HOME", path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);  // the window's remembered choice
  }
  ~TemporaryStateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const TemporaryStateHome Home;

}  // namespace
