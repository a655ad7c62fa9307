// Links every object of orvel_link and nothing above it: a call from the link
// up into ops/ that is not made through LinkUpCalls leaves an undefined
// symbol, and this program does not link.
#include "link/serial_channel.h"

int main() {
  InstallLinkUpCalls(nullptr);
  return PortIsOpen() ? 1 : 0;
}
