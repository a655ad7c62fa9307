#include "eep/eep.h"
#include "link/port_map.h"

int main(int argc, char** argv) {
  ResolvePortMap("orvel-eep");  // COM1..COM4 from the environment, the file or the build
  return EepMain(argc, argv);
}
