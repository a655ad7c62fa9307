// The tool's end of a simulated line, for the simulator's own tests: a raw
// tty opened by path, plus the frames and checks the tests need, written
// here again so that a fault in the simulator's frame code shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

class TestLine {
 public:
  ~TestLine() { Close(); }
  bool Open(const std::string& path);  // raw, non-blocking reads
  void Adopt(int fd);                  // an fd opened elsewhere; closed by Close()
  void Close();
  void Write(const Bytes& bytes);
  // Up to n bytes, returning early once n have come or at the deadline.
  Bytes Read(size_t n, int timeoutMs);
  // Everything that arrives until the line has been quiet for quietMs.
  Bytes ReadUntilQuiet(int quietMs);
  // True when the other end has gone away within timeoutMs.
  bool SeesHangUp(int timeoutMs);

 private:
  int fd_ = -1;
};

// Request frames as the tool sends them.
Bytes Framed(Bytes body);  // prefixes AA 03 L L, the routing bytes; appends the checksum
Bytes SectionInfoFrame(uint8_t section);
Bytes ReadFrame(uint32_t address, uint16_t n);
Bytes WriteFrame(uint32_t address, const Bytes& data);  // data[0] must be 0
Bytes CommitFrame(uint8_t section);

// Byte 0 AA, byte 1 03, length field N-5 and a checksum that makes bytes
// 1..N-1 sum to 0.
bool StartAndByte1Right(const Bytes& frame);
bool LengthRight(const Bytes& frame);
bool ChecksumRight(const Bytes& frame);
bool WellFormed(const Bytes& frame);

uint32_t Be32(const Bytes& b, size_t at);
uint16_t Be16(const Bytes& b, size_t at);

}  // namespace simtest
