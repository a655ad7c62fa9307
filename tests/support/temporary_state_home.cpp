// Linked into every test and bench program that may write to a unit: the
// process journals into a fresh directory under the temporary directory,
// never into the user's ~/.local/state. Children it starts inherit the
// setting, so a test reads their journal where it reads its own.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct TemporaryStateHome {
  std::string path;

  TemporaryStateHome() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-state-XXXXXX";
    if (!mkdtemp(pattern.data())) _exit(125);  // never fall back to the real home
    path = pattern;
    setenv("XDG_STATE_HOME", path.c_str(), 1);
  }
  ~TemporaryStateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const TemporaryStateHome Home;

}  // namespace
