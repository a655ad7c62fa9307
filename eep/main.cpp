#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "eep/eep.h"
#include "link/port_map.h"

namespace {

// A standard stream closed by the caller (`orvel-eep read 3 >&-`) is held by
// /dev/null opened the wrong way round: its descriptor number cannot go to
// the serial port, where messages would reach the unit, and a write to it
// still fails as the closed stream's did.
void HoldClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held != fd) _exit(1);  // the lowest free number is fd itself; anything else is no state to run in
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardStreams();
  std::string fault;
  ResolvePortMap(&fault);  // COM1..COM4 from the environment, the file or the build; a fault stops the run
  int code = EepMain(argc, argv);
  // Everything was flushed as it was written; a close that fails still loses output.
  if (std::fclose(stdout) != 0) {
    std::fprintf(stderr, "orvel-eep: cannot close standard output: %s\n", std::strerror(errno));
    code = 1;
  }
  if (std::fclose(stderr) != 0) code = 1;
  return code;
}
