// BlockBuffer: owns one 64 KiB block of memory (kLyrBlockSize bytes), zero-filled when newly
// allocated (except one made for overwrite), or borrows such a block from a BlockStorageLender
// (a piece of a larger area: core/receive_area.h states the rules of the blocks that FUSE
// workers lend) and gives it back when destroyed. Moved, never copied; a moved-from
// buffer holds no storage. Counted under "objects.BlockBuffer". One thread at a time.
// sharedBlockBufferPool() recycles the buffers of the whole process (thread-safe); zeroBlock is
// an all-zero buffer that is only ever read.
#pragma once

#include <cstdint>
#include <memory>

#include "core/pool.h"
#include "core/stats_countable.h"

namespace lyr {

// The unit of chunk I/O, caching and CRC.
inline constexpr uint32_t kLyrBlockSize = 65536;

// The owner of memory that block buffers borrow: takes each piece back when the buffer that
// borrowed it lets go, from whichever thread that happens on.
class BlockStorageLender {
 public:
  virtual void giveBack(uint8_t* piece) noexcept = 0;

 protected:
  ~BlockStorageLender() = default;
};

// A block buffer's deleter: frees owned storage, gives borrowed storage back.
struct BlockStorageRelease {
  BlockStorageLender* lender = nullptr;
  void operator()(uint8_t* storage) const noexcept {
    if (lender != nullptr) {
      lender->giveBack(storage);
    } else {
      delete[] storage;
    }
  }
};

class BlockBuffer : public StatsCountable<BlockBuffer> {
 public:
  static constexpr const char* kTypeName = "BlockBuffer";

  // Allocates kLyrBlockSize zero bytes.
  BlockBuffer();
  BlockBuffer(BlockBuffer&& other) noexcept = default;
  // Frees (or gives back) this buffer's own storage first.
  BlockBuffer& operator=(BlockBuffer&& other) noexcept = default;

  // A buffer without storage, as a moved-from one (for blocks that get their buffer later).
  static BlockBuffer unallocated() { return BlockBuffer(nullptr); }
  // kLyrBlockSize bytes left as the allocator gives them: for a buffer whose every byte is
  // written before any is read (a block received from a chunk server), where zeroing would
  // only touch the whole buffer once more.
  static BlockBuffer forOverwrite();
  // A buffer over the kLyrBlockSize bytes at `piece`, which `lender` owns and gets back once this
  // buffer (or the one it is moved into) is destroyed or assigned to.
  static BlockBuffer borrowed(uint8_t* piece, BlockStorageLender& lender);

  bool isAllocated() const { return storage_ != nullptr; }
  bool isBorrowed() const { return storage_.get_deleter().lender != nullptr; }
  uint8_t* data() { return storage_.get(); }
  const uint8_t* data() const { return storage_.get(); }

 private:
  explicit BlockBuffer(std::nullptr_t) {}
  explicit BlockBuffer(std::unique_ptr<uint8_t[]> storage) : storage_(storage.release()) {}
  BlockBuffer(uint8_t* piece, BlockStorageLender& lender)
      : storage_(piece, BlockStorageRelease{&lender}) {}

  std::unique_ptr<uint8_t[], BlockStorageRelease> storage_;
};

// The process-wide pool of idle block buffers: capacity 0 and idle time 0 until the data
// service sets the capacity from its residual-memory size. Created on first use, never destroyed.
Pool<BlockBuffer>& sharedBlockBufferPool();

// An all-zero block (the contents of a data part that does not exist).
extern const BlockBuffer zeroBlock;

}  // namespace lyr
