// vm-line-probe: looks at a serial line from inside the guest, beside the
// tool: its modem lines, whether the exclusive flag outlives the last close,
// a transmit path filled up to a far end that no longer reads, and what it
// tells of its delivery latency.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int OpenLine(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) std::printf("open %s: %s\n", path, std::strerror(errno));
  return fd;
}

// "DTR RTS CTS DSR CD" as far as they are up; a second open of a line that
// is already open changes none of them.
int ModemLines(const char* path) {
  int fd = OpenLine(path);
  if (fd < 0) return 1;
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) {
    std::printf("TIOCMGET: %s\n", std::strerror(errno));
    close(fd);
    return 1;
  }
  std::string up;
  const std::pair<int, const char*> names[] = {
      {TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"}, {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "CD"}};
  for (auto [bit, name] : names)
    if (bits & bit) up += std::string(up.empty() ? "" : " ") + name;
  std::printf("modem lines: %s\n", up.empty() ? "none" : up.c_str());
  close(fd);
  return 0;
}

// Sets TIOCEXCL, closes (the last close), opens again and asks the flag.
int ExclusiveAfterClose(const char* path) {
  int fd = OpenLine(path);
  if (fd < 0) return 1;
  if (ioctl(fd, TIOCEXCL) != 0) std::printf("TIOCEXCL: %s\n", std::strerror(errno));
  close(fd);
  fd = OpenLine(path);
  if (fd < 0) return 1;
  int on = -1;
  if (ioctl(fd, TIOCGEXCL, &on) != 0)
    std::printf("TIOCGEXCL: %s\n", std::strerror(errno));
  else
    std::printf("exclusive after last close: %s\n", on ? "set" : "clear");
  close(fd);
  return 0;
}

// Writes until the line has taken nothing for two seconds, so that the
// far end's buffers and the UART's are full; then lets go without waiting
// for the bytes to drain (closing_wait none, output flushed) and puts the
// port's closing wait back.
int FillLine(const char* path) {
  int fd = OpenLine(path);
  if (fd < 0) return 1;
  termios raw{};
  tcgetattr(fd, &raw);
  termios saved = raw;
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  char block[4096];
  std::memset(block, 0x00, sizeof block);
  long total = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(2)) {
    ssize_t n = write(fd, block, sizeof block);
    if (n > 0) {
      total += n;
      lastProgress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  serial_struct serial{};
  bool haveSerial = ioctl(fd, TIOCGSERIAL, &serial) == 0;
  serial_struct quick = serial;
  quick.closing_wait = ASYNC_CLOSING_WAIT_NONE;
  if (haveSerial) ioctl(fd, TIOCSSERIAL, &quick);
  tcflush(fd, TCOFLUSH);
  tcsetattr(fd, TCSANOW, &saved);
  close(fd);
  if (haveSerial) {
    fd = OpenLine(path);
    if (fd >= 0) {
      ioctl(fd, TIOCSSERIAL, &serial);
      close(fd);
    }
  }
  std::printf("filled: %ld bytes taken before the line stopped\n", total);
  return 0;
}

}  // namespace

// What the line tells of its delivery latency, as the tool asks it on open:
// the port type TIOCGSERIAL reports (a UART's is known, 0 is none) and the
// latency_timer in sysfs, if there is one.
int LatencyFacts(const char* path) {
  int fd = OpenLine(path);
  if (fd < 0) return 1;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    std::printf("port type %d\n", serial.type);
  } else {
    std::printf("port type: %s\n", std::strerror(errno));
  }
  struct stat node {};
  fstat(fd, &node);
  char timer[96];
  std::snprintf(timer, sizeof timer, "/sys/dev/char/%u:%u/device/latency_timer", major(node.st_rdev),
                minor(node.st_rdev));
  std::string value = "none";
  const int t = open(timer, O_RDONLY | O_CLOEXEC);
  char text[16] = {};
  if (t >= 0 && read(t, text, sizeof text - 1) > 0) value = std::string(text, std::strcspn(text, "\n"));
  if (t >= 0) close(t);
  std::printf("latency_timer %s\n", value.c_str());
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "modem") == 0) return ModemLines(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "excl") == 0) return ExclusiveAfterClose(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "fill") == 0) return FillLine(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "latency") == 0) return LatencyFacts(argv[2]);
  std::fprintf(stderr, "usage: vm-line-probe modem|excl|fill|latency DEVICE\n");
  return 2;
}
