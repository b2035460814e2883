// ErasureCoder: computes the blocks of one stripe of an erasure-coded chunk with the
// Reed-Solomon code over GF(2^8) (polynomial 0x11D) whose generator rows are the identity for
// the k data parts and g^0 .. g^(k-1), g = 2^p, for parity part p. The parity it writes is stored
// on the chunk servers and read back by every client, so the matrix is part of the stored format.
// One coder serves one stripe on one thread and is then discarded. It keeps pointers to the
// caller's 64 KiB buffers, which must outlive encode() or recover(). A part whose index does not
// fit a stripe of the coder's width throws Exception before anything is stored; other misuse
// (a part of another width, missing sources, no destination) is a fatal assertion.
#pragma once

#include <cstdint>
#include <vector>

#include "core/block_buffer.h"
#include "protocol/chunk_part.h"

namespace lyr {

class ErasureCoder {
 public:
  explicit ErasureCoder(uint32_t dataParts);
  ErasureCoder(const ErasureCoder&) = delete;
  ErasureCoder& operator=(const ErasureCoder&) = delete;

  // Records the block of a part (data or parity) as an input; a later call replaces it.
  void setSource(ChunkPart part, const BlockBuffer& buffer);
  // Records the buffer that receives the computed block of a part.
  void setDestination(ChunkPart part, BlockBuffer& buffer);
  // Makes the shared all-zero block the input of a data part (a data block the stripe lacks).
  void setZeroSource(ChunkPart part);

  // Fills every parity destination from the k data sources, which must all be set.
  void encode();
  // Fills every data destination from the first k sources set (data parts first, then the
  // lowest parity parts). Only data parts can be destinations.
  void recover();

 private:
  class Matrix;

  size_t tableIndex(ChunkPart part) const;
  static void multiply(const Matrix& matrix, const std::vector<const BlockBuffer*>& sources,
                       const std::vector<BlockBuffer*>& destinations);

  uint32_t dataParts_;
  std::vector<const BlockBuffer*> sourceBuffers_;  // data part n at n, parity part p at k + p
  std::vector<BlockBuffer*> destinationBuffers_;   // indexed like sourceBuffers_
};

}  // namespace lyr
