#include "core/block_buffer.h"

namespace lyr {

BlockBuffer::BlockBuffer() : storage_(new uint8_t[kLyrBlockSize]()) {}

BlockBuffer BlockBuffer::forOverwrite() {
  return BlockBuffer(std::make_unique_for_overwrite<uint8_t[]>(kLyrBlockSize));
}

BlockBuffer BlockBuffer::borrowed(uint8_t* piece, BlockStorageLender& lender) {
  return BlockBuffer(piece, lender);
}

Pool<BlockBuffer>& sharedBlockBufferPool() {
  // Never destroyed, so blocks released while the process exits still find it.
  static Pool<BlockBuffer>* const pool = new Pool<BlockBuffer>(0, 0);
  return *pool;
}

const BlockBuffer zeroBlock;

}  // namespace lyr
