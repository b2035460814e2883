// RecentWritesCache: a copy of the most recently written contiguous byte range of one file, so
// that a program reading back what it just wrote is served from memory instead of forcing a
// flush and a chunk-server read. It switches itself on and off by the read pattern: while off
// it only tracks the range last written; more than two reads inside that range within a 1 s
// window turn it on (the range restarts empty and fills with the following writes); a window
// without such reads turns it off. Entries older than 2 s are dropped; at most `maxBlocks`
// 64 KiB entries are held, the oldest going first. Buffers come from a process-wide pool of the
// recent-writes caches' own, outside the write cache's limit.
// Not thread-safe: every call runs under the write cache's lock. Statistics: counters
// "RecentWritesCache.enable-count", ".disable-count", ".dropped", ".enabled.hit",
// ".disabled.hit", ".enabled.miss".
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.h"
#include "core/data_cache_block.h"
#include "core/deadline.h"
#include "core/stats_countable.h"

namespace lyr {

class RecentWritesCache : public StatsCountable<RecentWritesCache> {
 public:
  static constexpr const char* kTypeName = "RecentWritesCache";
  static constexpr int64_t kEntryLifetimeNs = 2'000'000'000;
  static constexpr int64_t kModeWindowNs = 1'000'000'000;

  // `maxSize` bytes (rounded up to whole blocks, at least one); ages are read on `clock`.
  explicit RecentWritesCache(uint64_t maxSize, Clock& clock = defaultClock());

  // Records a write (before the write cache buffers it).
  void write(uint64_t offset, uint64_t size, const uint8_t* data);
  // Copies [offset, offset + size) into `destination` when all of it is held; else false.
  bool read(uint64_t offset, uint64_t size, uint8_t* destination);
  // Forgets the range and the data; the mode and its window stay.
  void drop();
  // Discards entries older than 2 s.
  void removeExpired();

  bool isEnabled() const { return cache_.has_value(); }
  uint64_t rangeBegin() const { return cachedOffsetBegin_; }
  uint64_t rangeEnd() const { return cachedOffsetEnd_; }

 private:
  struct Entry : StatsCountable<Entry> {
    static constexpr const char* kTypeName = "RecentWritesCache::Entry";
    explicit Entry(int64_t createdNs);
    DataCacheBlock block;
    int64_t createdNs;
  };

  void updateMode();
  // The entry holding `offset`, appended when it is the next one; begin <= offset <= end.
  Entry& blockAt(uint64_t offset);
  void discardEntries();
  void popFront();

  Clock& clock_;
  const uint64_t maxBlocks_;
  std::optional<std::deque<Entry>> cache_;  // present while enabled
  uint64_t cachedOffsetBegin_ = 0;
  uint64_t cachedOffsetEnd_ = 0;
  Deadline modeWindow_;
  uint64_t inRangeReads_ = 0;
};

}  // namespace lyr
