// Micro-benchmarks of the per-operation CPU work: the hex text form of a
// section and the frame code. The line itself (38400 baud) costs about
// 260 us a byte, so these numbers only matter if they ever come close.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/service_protocol.h"
#include "ops/hex_text.h"
#include "ops/section_operations.h"

namespace {

// The cast keeps the low 8 bits: 11, 48, 85 and so on. As 37 is odd, any 256 consecutive bytes
// hold each value once.
std::vector<uint8_t> Pattern(int n) {
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

// A frame that passes CheckFrame: AA 03, length N-5, body, checksum.
std::vector<uint8_t> ValidFrame(int n) {
  // n must be at least 5, or the length n - 5 goes negative.
  std::vector<uint8_t> frame = Pattern(n);
  frame[0] = 0xAA;
  frame[1] = 0x03;
  // High byte first: for n = 1038 the length is 1033, stored as 04 09.
  frame[2] = static_cast<uint8_t>((n - 5) >> 8);
  frame[3] = static_cast<uint8_t>(n - 5);
  // Comes last because the checksum is computed from the frame, so the header and length must
  // already be in place.
  frame[static_cast<size_t>(n - 1)] = FrameChecksum(frame.data(), n);
  return frame;
}

void BM_FormatHexDump(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = Pattern(n);
  for (auto _ : state) {
    // The string is built anew on each pass, so its allocation and release are part of the time.
    std::string text = FormatHexDump(bytes.data(), n);
    benchmark::DoNotOptimize(text.data());
  }
  // Throughput counts section bytes, not the longer text made from them, so it compares directly
  // with the parse benchmark.
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_FormatHexDump)->Arg(16)->Arg(256)->Arg(1024);

void BM_ParseHexText(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = Pattern(n);
  // Made once before the loop, so only the parsing is timed.
  const std::string text = FormatHexDump(bytes.data(), n);
  std::vector<uint8_t> buffer(SectionBufferSize);
  for (auto _ : state) {
    int parsed = ParseHexText(text, buffer.data(), SectionBufferSize);
    benchmark::DoNotOptimize(parsed);
    // Makes the compiler treat the bytes written to the buffer as observed, so it cannot drop
    // those writes.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_ParseHexText)->Arg(16)->Arg(256)->Arg(1024);

// Frame sizes: a section-info answer, a 1024-byte read answer, a full ReceiveBuffer.
void BM_FrameChecksum(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> frame = ValidFrame(n);
  for (auto _ : state) {
    uint8_t sum = FrameChecksum(frame.data(), n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_FrameChecksum)->Arg(30)->Arg(14 + 1024)->Arg(ReceiveBufferSize);

void BM_CheckFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> frame = ValidFrame(n);
  for (auto _ : state) {
    bool ok = CheckFrame(frame.data(), n);
    benchmark::DoNotOptimize(ok);
  }
  // The timing only means something for an accepted frame; checking once after the loop reports a
  // bad one without adding to the measured time.
  if (!CheckFrame(frame.data(), n)) state.SkipWithError("bench frame does not pass CheckFrame");
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_CheckFrame)->Arg(30)->Arg(14 + 1024)->Arg(ReceiveBufferSize);

void BM_BuildWriteRequest(benchmark::State& state) {
  // The length is passed as 16 bits, so an Arg above 65535 would wrap.
  const auto n = static_cast<uint16_t>(state.range(0));
  std::vector<uint8_t> data = Pattern(n);
  data[0] = 0;
  // Allocated once and overwritten on each pass, which keeps allocation out of the time.
  std::vector<uint8_t> frame(WriteRequestSize);
  for (auto _ : state) {
    int length = BuildWriteRequest(frame.data(), data.data(), 0x001234, n);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildWriteRequest)->Arg(16)->Arg(256)->Arg(MaxWriteBytes);

}  // namespace

BENCHMARK_MAIN();
