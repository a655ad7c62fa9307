#include <cerrno>
#include <cstdio>
#include <cstring>

#include "eep/eep.h"
#include "link/port_map.h"

int main(int argc, char** argv) {
  ResolvePortMap("orvel-eep");  // COM1..COM4 from the environment, the file or the build
  int code = EepMain(argc, argv);
  // Everything was flushed as it was written; a close that fails still loses output.
  if (std::fclose(stdout) != 0) {
    std::fprintf(stderr, "orvel-eep: cannot close standard output: %s\n", std::strerror(errno));
    code = 1;
  }
  if (std::fclose(stderr) != 0) code = 1;
  return code;
}
