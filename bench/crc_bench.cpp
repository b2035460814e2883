// CRC throughput on 64 KiB blocks: the table engine, the SSE 4.2 engine and ISA-L's
// crc32_iscsi side by side, and the ratio of the SSE engine to ISA-L.
// Usage: crc_bench [--brief]   (--brief: one short round, figures not meaningful)
#include <isa-l/crc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/crc32_engine.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr size_t kBlocks = 256;  // 16 MiB of distinct blocks: more than the caches hold

// Best-of-rounds throughput in GB/s (1e9 bytes per second) of `crc` over all blocks.
double measure(const std::function<uint32_t(const uint8_t*)>& crc, const std::vector<uint8_t>& data,
               int rounds, int passes) {
  double best = 0;
  volatile uint32_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t accumulated = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (size_t block = 0; block < kBlocks; ++block) {
        accumulated ^= crc(data.data() + block * kBlockSize);
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sink = sink ^ accumulated;
    best = std::max(best, static_cast<double>(kBlockSize * kBlocks * passes) / seconds / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  const int rounds = brief ? 1 : 7;
  const int passes = brief ? 1 : 8;

  std::vector<uint8_t> data(kBlockSize * kBlocks);
  std::mt19937 generator(42);
  for (auto& byte : data) {
    byte = static_cast<uint8_t>(generator());
  }

  const lyr::Crc32Engine::GenericImplementation table(lyr::Crc32Engine::kCrc32cPolynomial);
  auto tableCrc = [&](const uint8_t* block) { return table.crc(block, kBlockSize); };
  // ISA-L takes and returns the raw register: invert on the way in and out.
  auto isalCrc = [](const uint8_t* block) {
    return ~crc32_iscsi(const_cast<uint8_t*>(block), kBlockSize, 0xFFFFFFFF);
  };

  if (tableCrc(data.data()) != isalCrc(data.data())) {
    std::fprintf(stderr, "table engine and ISA-L disagree on CRC-32C\n");
    return 1;
  }

  const double tableGbs = measure(tableCrc, data, rounds, passes);
  const double isalGbs = measure(isalCrc, data, rounds, passes);
  std::printf("CRC-32C over 64 KiB blocks (GB/s = 1e9 bytes/s, best of %d rounds)\n", rounds);
  std::printf("  table engine      %8.2f GB/s\n", tableGbs);

  if (!lyr::hasSse42()) {
    std::printf("  SSE 4.2 engine    n/a (processor lacks SSE 4.2)\n");
    std::printf("  ISA-L crc32_iscsi %8.2f GB/s\n", isalGbs);
    return 0;
  }
  const lyr::Crc32Engine::SseImplementation sse;
  auto sseCrc = [&](const uint8_t* block) { return sse.crc(block, kBlockSize); };
  if (sseCrc(data.data()) != isalCrc(data.data())) {
    std::fprintf(stderr, "SSE 4.2 engine and ISA-L disagree on CRC-32C\n");
    return 1;
  }
  const double sseGbs = measure(sseCrc, data, rounds, passes);
  std::printf("  SSE 4.2 engine    %8.2f GB/s%s\n", sseGbs,
              lyr::hasPclmul() ? " (carry-less folding)" : "");
  if (lyr::hasPclmul()) {
    const lyr::Crc32Engine::SseImplementation chains(false);
    auto chainsCrc = [&](const uint8_t* block) { return chains.crc(block, kBlockSize); };
    std::printf("  ... three chains  %8.2f GB/s\n", measure(chainsCrc, data, rounds, passes));
  }
  std::printf("  ISA-L crc32_iscsi %8.2f GB/s\n", isalGbs);
  std::printf("  SSE / ISA-L       %8.3f (goal >= 0.333)\n", sseGbs / isalGbs);
  return 0;
}
