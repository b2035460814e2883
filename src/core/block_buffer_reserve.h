// BlockBufferReserve: a few block buffers whose pages are already mapped, made ahead by a filler
// thread of its own, so that a block received from a chunk server lands in memory at once
// instead of stopping for sixteen page faults (the kernel maps and zeroes each fresh page, which
// on a busy machine costs more than fetching the block). take() hands out a ready buffer, or a
// fresh unmapped one when none is ready, and wakes the filler once no more than half of `target`
// are ready; the filler then makes buffers one at a time until `target` are. The filler starts with
// the first take() (not in the constructor: a daemon may fork after building it) and is stopped
// and joined by the destructor.
// Thread-safe: take() and readyCount() take mutex_ briefly; the filler maps a buffer's pages
// without it.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "core/block_buffer.h"
#include "core/thread_annotations.h"

namespace lyr {

class BlockBufferReserve {
 public:
  explicit BlockBufferReserve(size_t target) : target_(target) { ready_.reserve(target); }
  BlockBufferReserve(const BlockBufferReserve&) = delete;
  BlockBufferReserve& operator=(const BlockBufferReserve&) = delete;
  ~BlockBufferReserve();

  // A ready buffer (the most recently made), else BlockBuffer::forOverwrite(). The contents are
  // unspecified either way: for callers that write every byte before reading any.
  BlockBuffer take();
  size_t readyCount() const;

 private:
  void fill();

  const size_t target_;
  mutable Mutex mutex_;
  CondVar wanted_;  // with mutex_: filling_ or stop_ was set
  std::vector<BlockBuffer> ready_ LYR_GUARDED_BY(mutex_);
  bool filling_ LYR_GUARDED_BY(mutex_) = false;  // the filler makes buffers until target_
  bool stop_ LYR_GUARDED_BY(mutex_) = false;
  bool started_ LYR_GUARDED_BY(mutex_) = false;
  std::thread filler_;  // started once, under mutex_; joined by the destructor
};

// The reserve of the read path's received blocks (64 buffers, 4 MiB at most): created on first
// use, never destroyed, like sharedBlockBufferPool().
BlockBufferReserve& receivedBlockBufferReserve();

}  // namespace lyr
