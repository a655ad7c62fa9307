// Fuzzes the tool's frame code against the simulated unit's independent one.
//
// The input is taken as an answer of N = size bytes: FrameChecksum and
// CheckFrame must read nothing past N (the frame is copied to a heap block
// of exactly N bytes), must agree with each other and with the unit's
// checksum, and must accept exactly the frames whose header and checksum
// hold. CheckFrame is also called with every shorter N on the same bytes.
//
// The same bytes then choose a section, an address, a byte count and data
// for the four request builders; each request, built into a block of exactly
// its announced length, must pass both the tool's check and the unit's, and
// decode on the unit's side to what was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/service_protocol.h"
#include "sim/sim_frame.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_frame: %s\n", what);
  std::abort();
}

bool ExpectedCheck(const uint8_t* frame, int n) {
  if (n < 5) return false;
  int sum = 0;
  for (int i = 1; i <= n - 1; ++i) sum += frame[i];
  return frame[0] == 0xAA && frame[1] == 0x03 && (frame[2] << 8 | frame[3]) == n - 5 && sum % 256 == 0;
}

// The answer side: arbitrary bytes as a received frame.
void CheckAnswer(const uint8_t* data, size_t size) {
  const int n = static_cast<int>(size);
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(frame.get(), data, size);

  if (FrameChecksum(frame.get(), n) != unitsim::FrameChecksum(frame.get(), size))
    Fault("checksum differs from the unit's");
  if (CheckFrame(frame.get(), n) != ExpectedCheck(frame.get(), n)) Fault("CheckFrame wrong");
  // A frame the unit takes as whole and correct always passes the tool's check.
  const std::vector<uint8_t> copy(data, data + size);
  if (unitsim::FrameProblem(copy).empty() && !CheckFrame(frame.get(), n))
    Fault("CheckFrame rejects a frame the unit accepts");

  for (int shorter = -2; shorter < n && shorter < 64; ++shorter)
    if (CheckFrame(frame.get(), shorter) != ExpectedCheck(frame.get(), shorter))
      Fault("CheckFrame wrong for a shorter N");
}

// Builds into a block of exactly the announced length, then checks both ways.
template <typename Build>
std::vector<uint8_t> BuildExact(int expected, Build build) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(expected)]);
  const int n = build(block.get());
  if (n != expected) Fault("builder answers the wrong length");
  if (!CheckFrame(block.get(), n)) Fault("built request fails CheckFrame");
  std::vector<uint8_t> frame(block.get(), block.get() + n);
  if (!unitsim::FrameProblem(frame).empty()) Fault("built request fails the unit's frame check");
  return frame;
}

void CheckRequests(const uint8_t* data, size_t size) {
  if (size < 6) return;
  const uint8_t section = data[0];
  const uint32_t address = static_cast<uint32_t>(data[1]) << 24 | data[2] << 16 | data[3] << 8 | data[4];
  const auto readCount = static_cast<uint16_t>(data[4] << 8 | data[5]);
  const auto count = static_cast<uint16_t>(readCount % (MaxWriteBytes + 1));
  // A write carries at least one byte (size 0 is not a section).
  const auto writeCount = static_cast<uint16_t>(count ? count : 1);
  std::vector<uint8_t> source(writeCount);
  for (size_t i = 0; i < source.size(); ++i) source[i] = data[(6 + i) % size];
  source[0] = 0;  // the write sequence always passes byte 0 as 0

  auto info = BuildExact(16, [&](uint8_t* f) { return BuildSectionInfoRequest(f, section); });
  auto decoded = unitsim::DecodeRequest(info);
  if (decoded.kind != unitsim::RequestKind::SectionInfo || decoded.section != section || !decoded.problem.empty())
    Fault("section-info request decodes wrong");

  auto commit = BuildExact(17, [&](uint8_t* f) { return BuildCommitRequest(f, section); });
  decoded = unitsim::DecodeRequest(commit);
  if (decoded.kind != unitsim::RequestKind::Commit || decoded.section != section || !decoded.problem.empty())
    Fault("commit request decodes wrong");

  auto read = BuildExact(23, [&](uint8_t* f) { return BuildReadRequest(f, address, readCount); });
  decoded = unitsim::DecodeRequest(read);
  if (decoded.kind != unitsim::RequestKind::Read || decoded.address != (address & 0xFFFFFF) ||
      decoded.count != readCount || read[16] != 0 || !decoded.problem.empty())
    Fault("read request decodes wrong");

  auto write =
      BuildExact(23 + writeCount, [&](uint8_t* f) { return BuildWriteRequest(f, source.data(), address, writeCount); });
  decoded = unitsim::DecodeRequest(write);
  if (decoded.kind != unitsim::RequestKind::Write || decoded.address != (address & 0xFFFFFF) ||
      decoded.count != writeCount || write[16] != 0 || !decoded.problem.empty())
    Fault("write request decodes wrong");
  if (write.back() != 0) Fault("write request's last byte is not 00");
  for (size_t i = 1; i < writeCount; ++i)
    if (write[22 + i] != source[i]) Fault("write request carries other data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAnswer(data, size);
  CheckRequests(data, size);
  return 0;
}
