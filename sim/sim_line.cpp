// The unit's end of the line: a pseudo-terminal or a real serial device.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/unit_sim.h"

namespace unitsim {

namespace {

// 38400 8N1, raw, no flow control, reads that never block in the driver.
bool SetRawLine(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B38400) != 0 || cfsetospeed(&tio, B38400) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

bool OpenPty(Pty* pty) {
  ClosePty(pty);
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0) return false;
  char name[128];
  if (grantpt(pty->master) != 0 || unlockpt(pty->master) != 0 || ptsname_r(pty->master, name, sizeof name) != 0) {
    ClosePty(pty);
    return false;
  }
  pty->slavePath = name;
  // Raw at once: a slave left in cooked mode would echo the unit's answers
  // back to it and translate CR/LF bytes before the tool has set it up.
  pty->slaveKeeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->slaveKeeper < 0 || !SetRawLine(pty->slaveKeeper)) {
    ClosePty(pty);
    return false;
  }
  return true;
}

void ClosePty(Pty* pty) {
  CloseFd(&pty->slaveKeeper);
  CloseFd(&pty->master);
  pty->slavePath.clear();
}

int OpenSerialDevice(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isatty(fd) || !SetRawLine(fd)) {
    close(fd);
    return -1;
  }
  tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace unitsim
