// How the test cluster stores a chunk: as plain copies on N chunk servers, or erasure-coded as
// k data parts and m parity parts, each on its own server. Chunk block b lies in data part
// b mod k at block b div k of that part; parity part p holds one block per stripe. A plain
// value; any thread. parse() and the factories throw std::invalid_argument for a layout the
// protocol cannot express.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/chunk_part.h"

namespace lyr::test {

struct ChunkLayout {
  enum class Kind { kCopies, kErasure };

  Kind kind = Kind::kCopies;
  uint32_t copies = 1;       // kCopies
  uint32_t dataParts = 0;    // kErasure: k
  uint32_t parityParts = 0;  // kErasure: m

  static ChunkLayout plainCopies(uint32_t copies);
  static ChunkLayout erasure(uint32_t dataParts, uint32_t parityParts);
  // "copies:<n>" or "ec:<k>+<m>".
  static ChunkLayout parse(const std::string& text);
  std::string toString() const;

  // One entry per server that holds the chunk: N standard parts, or k data parts then m
  // parity parts in index order.
  std::vector<ChunkPart> parts() const;
  uint32_t serverCount() const { return kind == Kind::kCopies ? copies : dataParts + parityParts; }
  // Blocks per stripe: 1 for copies, k for erasure coding.
  uint32_t stripeWidth() const { return kind == Kind::kCopies ? 1 : dataParts; }

  bool operator==(const ChunkLayout&) const = default;
};

}  // namespace lyr::test
