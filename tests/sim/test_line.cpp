/*
 * Moves bytes over one tty descriptor with poll-driven loops, and builds and checks the frames
 * that travel on it. Open or Adopt supplies the descriptor, closing one held before, and the reads
 * and writes share it until Close. Request builders lay out a body and hand it to Framed for
 * header and checksum; WriteFrame then moves the checksum. The checks look at start, length and
 * sum separately, so a test can tell which one a fault has spoiled.
 */
#include "tests/sim/test_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait for ever"; with 0 it returns at once.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool TestLine::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return false;
  // Raw mode matters for the frames: byte 1 is 03, which a cooked terminal would take as Ctrl+C.
  cfmakeraw(&tio);
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  return tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void TestLine::Adopt(int fd) {
  Close();
  fd_ = fd;
}

void TestLine::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TestLine::Write(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    } else {
      // Reached when the tty has no room or a signal interrupted the write; waits up to 10 ms,
      // then goes on from the unsent byte.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
}

Bytes TestLine::Read(size_t n, int timeoutMs) {
  Bytes got;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
    uint8_t chunk[4096];
    // Asks for no more than is still missing, so bytes beyond n stay in the tty for the next call.
    size_t want = std::min(n - got.size(), sizeof chunk);
    ssize_t k = read(fd_, chunk, want);
    if (k > 0)
      got.insert(got.end(), chunk, chunk + k);
    else if (k == 0 || (errno != EINTR && errno != EAGAIN))
      break;
  }
  return got;
}

Bytes TestLine::ReadUntilQuiet(int quietMs) {
  Bytes got;
  for (;;) {
    // Ends only after a whole window without a byte. With quietMs 300 and an answer at 20 ms, the
    // first window returns the answer and the second, empty, ends the loop.
    Bytes more = Read(65536, quietMs);
    if (more.empty()) return got;
    got.insert(got.end(), more.begin(), more.end());
  }
}

bool TestLine::SeesHangUp(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) continue;
    // A hang-up may show as a poll flag, an end of file or EIO, so any of them counts. Bytes still
    // waiting are read and thrown away.
    if (p.revents & (POLLHUP | POLLERR)) return true;
    uint8_t byte;
    ssize_t k = read(fd_, &byte, 1);
    if (k == 0 || (k < 0 && errno == EIO)) return true;
  }
  return false;
}

Bytes Framed(Bytes body) {
  // A body of 2 bytes gives length 11 and a frame of 13 + 2 + 1 = 16 bytes, which is the length
  // plus 5.
  size_t length = body.size() + 9;  // length copy and routing bytes
  Bytes frame{0xAA,
              0x03,
              uint8_t(length >> 8),
              uint8_t(length),
              uint8_t(length >> 8),
              uint8_t(length),
              0x00,
              0x0A,
              0x00,
              0x27,
              0x27,
              0x06,
              0x02};
  frame.insert(frame.end(), body.begin(), body.end());
  uint8_t sum = 0;
  // Byte 0 stays out of the sum. For a read of 16 bytes at 0x001234 the sum is 0x106, cut to 06,
  // so the checksum is FA.
  for (size_t i = 1; i < frame.size(); ++i) sum = uint8_t(sum + frame[i]);
  frame.push_back(uint8_t(-sum));
  return frame;
}

Bytes SectionInfoFrame(uint8_t section) { return Framed({0x03, section}); }

Bytes ReadFrame(uint32_t address, uint16_t n) {
  return Framed({0x01, 0x27, 0x01, 0x00, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address),
                 uint8_t(n >> 8), uint8_t(n)});
}

Bytes WriteFrame(uint32_t address, const Bytes& data) {
  Bytes body{0x01,
             0x00,
             0x02,
             0x00,
             uint8_t(address >> 16),
             uint8_t(address >> 8),
             uint8_t(address),
             uint8_t(data.size() >> 8),
             uint8_t(data.size())};
  body.insert(body.end(), data.begin(), data.end());
  // The checksum is worked out with data byte 0 at 0, so swapping the two afterwards leaves the
  // sum unchanged. Index 22 is 13 header bytes plus 9 body bytes.
  Bytes frame = Framed(body);
  // The checksum travels in the slot of data byte 0; the last byte is 00.
  frame[22] = frame.back();
  frame.back() = 0x00;
  return frame;
}

Bytes CommitFrame(uint8_t section) { return Framed({0x05, 0x01, section}); }

bool StartAndByte1Right(const Bytes& f) { return f.size() >= 2 && f[0] == 0xAA && f[1] == 0x03; }
bool LengthRight(const Bytes& f) { return f.size() >= 5 && Be16(f, 2) + 5u == f.size(); }
bool ChecksumRight(const Bytes& f) {
  uint8_t sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum = uint8_t(sum + f[i]);
  return f.size() >= 3 && sum == 0;
}
bool WellFormed(const Bytes& f) { return StartAndByte1Right(f) && LengthRight(f) && ChecksumRight(f); }

// at() throws on a frame that is too short instead of reading past its end.
uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
uint16_t Be16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }

}  // namespace simtest
