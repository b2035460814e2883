// CRC throughput on 64 KiB blocks: the table engine, the SSE 4.2 engine with three chains in
// flight, the engine the client runs (Crc32Engine::crc, CRC-32C) and ISA-L's crc32_iscsi side by
// side. Goal: the client's engine at least 0.9 of crc32_iscsi.
// Usage: crc_bench [--brief]   (--brief: one short round, figures not meaningful)
#include <isa-l/crc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "core/crc32_engine.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr size_t kBlocks = 256;  // 16 MiB of distinct blocks: more than the caches hold

using Crc = std::function<uint32_t(const uint8_t*)>;

// Best-of-rounds throughput in GB/s (1e9 bytes per second) of each of `crcs` over all blocks;
// the rounds alternate between them, each round starting with the next one, so a busy moment
// of a shared machine and the order of the runs hit each alike.
std::vector<double> measure(const std::vector<Crc>& crcs, const std::vector<uint8_t>& data,
                            int rounds, int passes) {
  std::vector<double> best(crcs.size(), 0);
  volatile uint32_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < crcs.size(); ++k) {
      const size_t i = (static_cast<size_t>(round) + k) % crcs.size();
      const auto start = std::chrono::steady_clock::now();
      uint32_t accumulated = 0;
      for (int pass = 0; pass < passes; ++pass) {
        for (size_t block = 0; block < kBlocks; ++block) {
          accumulated ^= crcs[i](data.data() + block * kBlockSize);
        }
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sink = sink ^ accumulated;
      best[i] = std::max(best[i], static_cast<double>(kBlockSize * kBlocks * passes) / seconds / 1e9);
    }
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

  auto engineCrc = [](const uint8_t* block) {
    return lyr::Crc32Engine::crc(block, kBlockSize, lyr::Crc32Engine::kCrc32cCode);
  };
  if (engineCrc(data.data()) != isalCrc(data.data())) {
    std::fprintf(stderr, "the client's engine and ISA-L disagree on CRC-32C\n");
    return 1;
  }

  std::vector<Crc> crcs = {tableCrc, isalCrc, engineCrc};
  using LongInputs = lyr::Crc32Engine::SseImplementation::LongInputs;
  std::optional<lyr::Crc32Engine::SseImplementation> chains;
  if (lyr::hasSse42()) {
    chains.emplace(LongInputs::kThreeChains);
    crcs.push_back([&](const uint8_t* block) { return chains->crc(block, kBlockSize); });
  }
  const std::vector<double> gbs = measure(crcs, data, rounds, passes);
  std::printf("CRC-32C over 64 KiB blocks (GB/s = 1e9 bytes/s, best of %d alternating rounds)\n",
              rounds);
  std::printf("  table engine          %8.2f GB/s\n", gbs[0]);
  if (chains) {
    std::printf("  SSE 4.2, three chains %8.2f GB/s\n", gbs[3]);
  } else {
    std::printf("  SSE 4.2, three chains n/a (processor lacks SSE 4.2)\n");
  }
  std::printf("  client's engine       %8.2f GB/s\n", gbs[2]);
  std::printf("  ISA-L crc32_iscsi     %8.2f GB/s\n", gbs[1]);
  const double ratio = gbs[2] / gbs[1];
  std::printf("  engine / ISA-L        %8.3f (goal >= 0.9: %s)\n", ratio,
              ratio >= 0.9 ? "met" : "missed");
  return 0;
}
