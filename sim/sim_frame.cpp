/*
 * Checks and decodes the requests a simulated unit receives and builds its answers. DecodeRequest
 * relies on FrameProblem having passed the frame and tests neither start bytes, length fields nor
 * checksum again. Answers begin in EmptyAnswer, take their payload from byte 13 on and end in
 * SealFrame, since any later change would invalidate the checksum.
 */
#include "sim/sim_frame.h"

#include <cstdio>

namespace unitsim {

namespace {

// Bytes 6-12 of every answer: the request's routing bytes with sender and
// receiver swapped, as a unit answering its tester would send them.
constexpr uint8_t AnswerRouting[7] = {0x00, 0x27, 0x00, 0x0A, 0x27, 0x06, 0x02};
constexpr uint8_t RequestRouting[7] = {0x00, 0x0A, 0x00, 0x27, 0x27, 0x06, 0x02};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A frame of n bytes with start bytes and routing in place; length and checksum still open.
std::vector<uint8_t> EmptyAnswer(size_t n) {
  // n must be at least 13, because the routing bytes reach index 12.
  std::vector<uint8_t> frame(n, 0);
  frame[0] = StartByte;
  frame[1] = SecondByte;
  for (size_t i = 0; i < sizeof AnswerRouting; ++i) frame[6 + i] = AnswerRouting[i];
  return frame;
}

}  // namespace

uint8_t FrameChecksum(const uint8_t* frame, size_t n) {
  if (n <= 2) return 0;
  uint8_t sum = 0;
  for (size_t i = 1; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  // Bytes 1 to the end then add up to 0 modulo 256. For ShortAnswer the sum is 0x75, so the
  // checksum is 0x8B.
  return static_cast<uint8_t>(-sum);
}

size_t AnnouncedBodyLength(const uint8_t* header) { return Be16(header + 2); }

std::string FrameProblem(const std::vector<uint8_t>& frame) {
  size_t n = frame.size();
  // Guards the reads of bytes 1 to 5 below.
  if (n < 6) return "too short";
  if (frame[0] != StartByte) return "start byte";
  if (frame[1] != SecondByte) return "byte 1";
  if (AnnouncedBodyLength(frame.data()) + FrameOverhead != n) return "length field";
  if (Be16(&frame[4]) != n - FrameOverhead) return "length copy";
  if (FrameChecksum(frame.data(), n) != frame[n - 1]) return "checksum";
  return "";
}

DecodedRequest DecodeRequest(const std::vector<uint8_t>& frame) {
  DecodedRequest req;
  size_t n = frame.size();
  // The service is byte 13 and the checksum takes the last byte, so 15 is the shortest frame that
  // has both.
  if (n < 15) {
    req.problem = "no service byte";
    return req;
  }
  // A mismatch only sets problem; decoding goes on, so kind and the other fields are still filled
  // in.
  for (size_t i = 0; i < sizeof RequestRouting; ++i)
    if (frame[6 + i] != RequestRouting[i]) req.problem = "routing bytes";
  uint8_t service = frame[13];
  if (service == 0x03 && n == 16) {
    req.kind = RequestKind::SectionInfo;
    req.section = frame[14];
  } else if (service == 0x05 && n == 17 && frame[14] == 0x01) {
    req.kind = RequestKind::Commit;
    req.section = frame[15];
  } else if (service == 0x01 && n >= 23) {
    req.address = static_cast<uint32_t>(frame[17] << 16 | frame[18] << 8 | frame[19]);
    req.count = Be16(&frame[20]);
    if (frame[14] == 0x27 && frame[15] == 0x01 && n == 23) {
      req.kind = RequestKind::Read;
    } else if (frame[14] == 0x00 && frame[15] == 0x02) {
      req.kind = RequestKind::Write;
      // 22 bytes precede the data and the checksum follows it: a write of 4 bytes is 27 long.
      if (n != 23 + req.count) req.problem = "byte count does not match frame length";
    }
  }
  return req;
}

// The frame needs at least 6 bytes. The checksum goes in last because it covers both length
// fields; a 14-byte frame gets 9 in each.
void SealFrame(std::vector<uint8_t>* frame) {
  size_t body = frame->size() - FrameOverhead;
  PutBe16(&(*frame)[2], static_cast<uint32_t>(body));
  PutBe16(&(*frame)[4], static_cast<uint32_t>(body));
  frame->back() = FrameChecksum(frame->data(), frame->size());
}

std::vector<uint8_t> ShortAnswer() {
  std::vector<uint8_t> frame = EmptyAnswer(14);
  SealFrame(&frame);
  return frame;
}

std::vector<uint8_t> SectionInfoAnswer(uint8_t section, uint32_t address, uint16_t size) {
  std::vector<uint8_t> frame = EmptyAnswer(30);
  frame[13] = 0x43;  // service byte with the answer bit
  frame[14] = section;
  // Most significant byte first: 0x00001234 becomes 00 00 12 34 in bytes 18 to 21.
  for (int i = 0; i < 4; ++i) frame[18 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  PutBe16(&frame[26], size);
  SealFrame(&frame);
  return frame;
}

std::vector<uint8_t> ReadAnswer(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame = EmptyAnswer(14 + data.size());
  for (size_t i = 0; i < data.size(); ++i) frame[13 + i] = data[i];
  SealFrame(&frame);
  return frame;
}

std::string HexBytes(const uint8_t* bytes, size_t n) {
  std::string text;
  text.reserve(n * 3);
  // Holds a space, two digits and the terminating null.
  char cell[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
    text += cell;
  }
  return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) { return HexBytes(bytes.data(), bytes.size()); }

std::string HexAddress(uint32_t address) {
  char text[16];
  // Drops the bits above 24, so the text always has six digits.
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(address & 0xFFFFFF));
  return text;
}

}  // namespace unitsim
