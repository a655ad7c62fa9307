// Fuzzes the simulated unit's input side: arbitrary bytes arriving on its
// line, cut into two reads, with a chosen answer fault and an open or closed
// wake-up. The unit's whole input handling runs as on its serving thread
// (frame assembly, frame check, request decoding, section lookup, reads and
// writes of the section table, answers with faults), only without the
// thread: answers go to /dev/null unpaced.
//
// Input: byte 0 fault, byte 1 fault argument, byte 2 flags (bit 0: the
// unit has sent 0xFF and waits for 0x4F; bit 1: extra edge sections),
// byte 3 where the stream is cut in two, then the stream.
//
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "sim/sim_frame.h"
#include "sim/unit_serve.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_sim_input: %s\n", what);
  std::abort();
}

int NullLine() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Faults that only shape the answer; the ones that sleep (split, hang-up)
// would make every run slow and add no parsing.
constexpr unitsim::Fault Faults[] = {
    unitsim::Fault::None,      unitsim::Fault::Silent,      unitsim::Fault::BadStart, unitsim::Fault::BadByte1,
    unitsim::Fault::BadLength, unitsim::Fault::BadChecksum, unitsim::Fault::Short,    unitsim::Fault::Long,
    unitsim::Fault::Repeat,    unitsim::Fault::Ignore,
};

std::map<size_t, size_t> SectionSizes(const std::map<uint8_t, unitsim::Section>& sections) {
  std::map<size_t, size_t> sizes;
  for (const auto& [number, section] : sections) sizes[number] = section.bytes.size();
  return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  unitsim::ServeState s;
  s.fd = NullLine();
  s.options.paced = false;
  s.sections = unitsim::DefaultSections();
  if (data[2] & 2) {
    // Sections at the edges of the 24-bit address space and an empty one.
    unitsim::Section top;
    top.address = 0xFFFFFFF0;
    top.bytes.assign(16, 0x11);
    s.sections[200] = top;
    unitsim::Section empty;
    empty.address = 0x00002000;
    empty.reportedSize = 0xFFFF;
    s.sections[201] = empty;
  }
  s.standing = unitsim::FaultStep{Faults[data[0] % std::size(Faults)], data[1]};
  s.awaitingWakeReply = (data[2] & 1) != 0;
  const auto sizesBefore = SectionSizes(s.sections);

  const uint8_t* stream = data + 4;
  const size_t length = size - 4;
  const size_t cut = std::min<size_t>(length, data[3] * length / 255);
  s.lastInput = unitsim::Clock::now();
  s.input.assign(stream, stream + cut);
  unitsim::ProcessInput(s);
  s.input.insert(s.input.end(), stream + cut, stream + length);
  unitsim::ProcessInput(s);

  // What is left is at most one partial frame that could still complete.
  if (!s.input.empty()) {
    if (s.input[0] != unitsim::StartByte) Fault("left input does not start a frame");
    if (s.input.size() >= 4 && unitsim::AnnouncedBodyLength(s.input.data()) + unitsim::FrameOverhead <= s.input.size())
      Fault("a complete frame was left unprocessed");
  }
  if (SectionSizes(s.sections) != sizesBefore) Fault("a write changed a section's size");
  for (const auto& request : s.requests)
    if (request.bytes.empty()) Fault("an empty request was recorded");
  return 0;
}
