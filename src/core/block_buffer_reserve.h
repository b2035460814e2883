// BlockBufferReserve: a few block buffers whose pages are already mapped, made ahead by filler
// threads of its own, so that a block received from a chunk server lands in memory at once
// instead of stopping for sixteen page faults (the kernel maps and zeroes each fresh page, which
// on a busy machine costs more than fetching the block). take() hands out a ready buffer, or a
// fresh unmapped one when none is ready, and wakes the fillers once no more than half of
// `target` are ready; they then make buffers side by side until `target` are. The fillers start
// with the first take() (not in the constructor: a daemon may fork after building it) and are
// stopped and joined by the destructor.
// Thread-safe: take() and readyCount() take mutex_ briefly; a filler maps a buffer's pages
// without it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "core/block_buffer.h"
#include "core/thread_annotations.h"

namespace lyr {

class BlockBufferReserve {
 public:
  // `fillers` threads make buffers side by side (at least one).
  explicit BlockBufferReserve(size_t target, size_t fillers = 1)
      : target_(target), fillerCount_(std::max<size_t>(fillers, 1)) {
    ready_.reserve(target);
  }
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
  const size_t fillerCount_;
  mutable Mutex mutex_;
  CondVar wanted_;  // with mutex_: filling_ or stop_ was set
  std::vector<BlockBuffer> ready_ LYR_GUARDED_BY(mutex_);
  bool filling_ LYR_GUARDED_BY(mutex_) = false;  // the fillers make buffers until target_
  size_t making_ LYR_GUARDED_BY(mutex_) = 0;     // buffers being made, mutex_ released
  bool stop_ LYR_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> fillers_ LYR_GUARDED_BY(mutex_);  // started by the first take()
};

// The reserve of the read path's received blocks (64 buffers, 4 MiB at most, two fillers: one
// alone falls behind a 4+2 reader's four blocks a read when pages are slow to map): created on
// first use, never destroyed, like sharedBlockBufferPool().
BlockBufferReserve& receivedBlockBufferReserve();

}  // namespace lyr
