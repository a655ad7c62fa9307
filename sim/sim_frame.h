// sim_frame: the unit's own frame code (checksum, frame check, answer
// building, request decoding). Kept apart from the tool's protocol code on
// purpose: the simulator is the oracle the tool is tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace unitsim {

constexpr uint8_t StartByte = 0xAA;
constexpr uint8_t SecondByte = 0x03;
constexpr size_t FrameOverhead = 5;       // start, 0x03, two length bytes, checksum
constexpr size_t MaxRequestFrame = 1100;  // longest request the unit takes in

// Negated 8-bit sum of bytes 1 .. N-2; 0 for N <= 2.
uint8_t FrameChecksum(const uint8_t* frame, size_t n);
// Why a received frame is rejected; empty when it passes.
std::string FrameProblem(const std::vector<uint8_t>& frame);

// Body length announced in bytes 2-3 of a frame whose first four bytes are there.
size_t AnnouncedBodyLength(const uint8_t* header);

// What a request asks for, decoded from a frame that passed the check.
enum class RequestKind { SectionInfo, Read, Write, Commit, Unknown };
struct DecodedRequest {
  RequestKind kind = RequestKind::Unknown;
  uint8_t section = 0;
  uint32_t address = 0;  // 24 bits as sent
  size_t count = 0;      // byte count n of a read or write
  std::string problem;   // set when the request is malformed for its kind
};
DecodedRequest DecodeRequest(const std::vector<uint8_t>& frame);

// Answer frames with a correct length field and checksum.
std::vector<uint8_t> ShortAnswer();  // the 14-byte answer to a write or a commit
std::vector<uint8_t> SectionInfoAnswer(uint8_t section, uint32_t address, uint16_t size);
std::vector<uint8_t> ReadAnswer(const std::vector<uint8_t>& data);
// Recomputes length field and checksum after the body has been filled in.
void SealFrame(std::vector<uint8_t>* frame);

std::string HexBytes(const uint8_t* bytes, size_t n);
std::string HexBytes(const std::vector<uint8_t>& bytes);
std::string HexAddress(uint32_t address);  // "0x001234"

}  // namespace unitsim
