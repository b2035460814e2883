// Parity of erasure-coded chunks in the test cluster, with ISA-L over GF(2^8) (polynomial
// 0x11D): parity part p of a stripe of k data blocks is the sum of g^j times data block j,
// g = 2^p, the rows of ISA-L's Reed-Solomon generator. verifyParity() checks what the chunk
// servers hold against it; storeChunk() lays a whole chunk out as a client would write it.
// Free functions; any thread. Throw std::invalid_argument for an impossible width.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/cluster/chunk_layout.h"
#include "tests/cluster/chunk_store.h"

namespace lyr::test {

// The k coefficients of parity part `parityIndex` for a stripe of k data parts.
std::vector<uint8_t> parityCoefficients(uint32_t dataParts, uint32_t parityIndex);

// Fills parity blocks 0 .. parity.size() - 1 of one stripe from its k = data.size() data
// blocks of kChunkBlockSize bytes; a null data block counts as zeros.
void computeParity(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity);

struct ParityCheck {
  std::vector<std::string> problems;  // one line per disagreement, empty when all is well
  bool ok() const { return problems.empty(); }
};

// Recomputes every stored parity part of the chunk from its stored data parts and compares
// every plain copy with the others, block by block (blocks never written count as zeros).
// Parts below the chunk's highest stored version are stale (their server missed a write) and
// not looked at.
// Also reports a stored block whose bytes no longer match its CRC.
ParityCheck verifyParity(const ChunkStore& store, uint64_t chunkId);

// Stores `data` (at most one chunk) as chunk `chunkId` at `version` in `layout`, part i of
// layout.parts() on servers[i], parity computed; what the parts held before is replaced.
void storeChunk(ChunkStore& store, uint64_t chunkId, uint32_t version, const ChunkLayout& layout,
                const std::vector<int>& servers, std::span<const uint8_t> data);

// Rebuilds part `lost` (an index into layout.parts()) of the chunk on server `target` at
// `version`, as a master does when it moves a part of a lost server to a spare one: a plain
// copy is copied from another copy, an erasure-coded part is decoded from k other parts.
// `sources` maps part indexes to the servers that hold those parts intact. False, storing
// nothing, when they hold too few parts.
bool rebuildPart(ChunkStore& store, uint64_t chunkId, uint32_t version, const ChunkLayout& layout,
                 const std::map<size_t, int>& sources, size_t lost, int target);

}  // namespace lyr::test
