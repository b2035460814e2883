// PollSetCache: keeps a few emptied poll sets, each with the memory pool it lives in, for the
// calling thread to reuse, so that a short-lived Multiplexer (one per chunk a reader streams)
// does not build and free a pool and a poll set, an mmap and an munmap, each time.
// Per thread, no lock: a poll set given back on a thread is taken again only on that thread. A
// thread keeps at most kMaxIdle, the oldest destroyed to make room, and the rest when it ends.
// Only poll sets made without flags (not wakeable) and with the poll() method are kept.
#pragma once

#include <apr_poll.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

namespace lyr {

class PollSetCache {
 public:
  struct Entry {
    apr_pool_t* pool = nullptr;
    apr_pollset_t* pollset = nullptr;  // allocated in `pool`
    uint32_t capacity = 0;
  };
  static constexpr size_t kMaxIdle = 4;

  // An idle poll set of exactly this capacity kept by this thread, or an empty Entry.
  static Entry take(uint32_t capacity) noexcept;
  // Keeps a poll set with no descriptor left in it; when this thread keeps kMaxIdle already, the
  // oldest of them is destroyed with its pool.
  static void giveBack(Entry entry) noexcept;
  // Destroys a poll set and its pool.
  static void destroy(Entry entry) noexcept;
  // Poll sets this thread keeps now.
  static size_t idleOnThisThread() noexcept;
};

}  // namespace lyr
