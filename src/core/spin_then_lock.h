// spinThenLock: takes a std::mutex, polling it for about a microsecond before sleeping on it
// (`Mutex` in core/thread_annotations.h takes its mutex so). The client's busiest mutexes
// (the write cache's, the block buffer pools', a chunk writer's) guard sections of a few hundred
// nanoseconds that writers, writeback workers and connection threads take several times per
// block. A thread that sleeps on one of them waits for a wake-up that costs tens of microseconds
// on a loaded or virtual machine, far longer than the section it waited for; polling first lets
// it take the mutex as soon as the holder leaves. Any thread; nothing here throws except where
// std::mutex::lock would.
#pragma once

#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lyr {

inline void spinThenLock(std::mutex& mutex) {
  // 64 polls with a pause between them: about 1.4 us on the machines measured.
  constexpr int kPolls = 64;
  for (int attempt = 0; attempt < kPolls; ++attempt) {
    if (mutex.try_lock()) return;
#if defined(__x86_64__)
    _mm_pause();
#endif
  }
  mutex.lock();
}

}  // namespace lyr
