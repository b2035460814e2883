/*
 * Holds the tail of what was last written in a deque of block-sized entries whose offsets are
 * implied: the front entry is the block holding the range's begin, and each later entry is the
 * block after its neighbour. write() settles the mode and ages entries out, then either moves only
 * the range or copies pieces through blockAt. read() counts in-range reads, which updateMode turns
 * into on and off. Range and deque must change together, because read() finds entries from the
 * range alone.
 */
#include "write/recent_writes_cache.h"

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "core/stats_registry.h"

namespace lyr {
namespace {

struct RecentWritesStats {
  StatsRegistry::Counter& enableCount = counter("RecentWritesCache.enable-count");
  StatsRegistry::Counter& disableCount = counter("RecentWritesCache.disable-count");
  StatsRegistry::Counter& dropped = counter("RecentWritesCache.dropped");
  StatsRegistry::Counter& enabledHit = counter("RecentWritesCache.enabled.hit");
  StatsRegistry::Counter& disabledHit = counter("RecentWritesCache.disabled.hit");
  StatsRegistry::Counter& enabledMiss = counter("RecentWritesCache.enabled.miss");

  static StatsRegistry::Counter& counter(const char* name) {
    return StatsRegistry::instance().getCounter(name);
  }
};

RecentWritesStats& stats() {
  static RecentWritesStats instance;
  return instance;
}

// The recent-writes caches' own accounting: no limit, no waiters, no gauge.
BlockBufferPool& recentWritesPool() {
  static BlockBufferPool pool;
  return pool;
}

[[maybe_unused]] const bool kStatsBound = [] {
  stats();
  StatsCountable<RecentWritesCache>::classCounter();
  StatsCountable<BlockBuffer>::classCounter();
  StatsCountable<DataCacheBlock>::classCounter();
  StatsCountable<Pool<BlockBuffer>::ItemEntry>::classCounter();
  return true;
}();

uint64_t blockStart(uint64_t offset) {
  return offset / kLyrBlockSize * kLyrBlockSize;
}

}  // namespace

// The zeros carry no position: an entry's offset follows from its place in the deque.
RecentWritesCache::Entry::Entry(int64_t createdNs)
    : block(0, 0, recentWritesPool()), createdNs(createdNs) {}

// Rounds up to whole blocks: 100000 bytes give (100000 + 65535) / 65536 = 2 blocks, and 0 bytes
// still give 1.
RecentWritesCache::RecentWritesCache(uint64_t maxSize, Clock& clock)
    : clock_(clock),
      maxBlocks_(std::max<uint64_t>(1, (maxSize + kLyrBlockSize - 1) / kLyrBlockSize)),
      modeWindow_(std::chrono::nanoseconds(kModeWindowNs), clock) {
  // Done here because Entry is private and kStatsBound cannot name it.
  StatsCountable<Entry>::classCounter();
}

void RecentWritesCache::updateMode() {
  // The third in-range read turns the cache on, even in an overdue window, because this test
  // precedes the expiry check. The range tracked so far has no bytes behind it, so it is emptied.
  if (!cache_.has_value() && inRangeReads_ > 2) {
    ++stats().enableCount;
    cache_.emplace();
    cachedOffsetBegin_ = cachedOffsetEnd_ = 0;
    ++inRangeReads_;
  }
  if (modeWindow_.expired()) {
    if (cache_.has_value() && inRangeReads_ == 0) {
      ++stats().disableCount;
      cache_.reset();
      cachedOffsetBegin_ = cachedOffsetEnd_ = 0;
    }
    inRangeReads_ = 0;
    modeWindow_.reset();
  }
}

void RecentWritesCache::popFront() {
  cache_->pop_front();
  // Also holds for a begin inside a block: 70000 becomes 65536 + 65536 = 131072.
  cachedOffsetBegin_ = blockStart(cachedOffsetBegin_) + kLyrBlockSize;
}

void RecentWritesCache::removeExpired() {
  if (!cache_.has_value()) {
    return;
  }
  const int64_t now = clock_.now();
  while (!cache_->empty() && now - cache_->front().createdNs > kEntryLifetimeNs) {
    popFront();
  }
  // Popping the last, partly filled entry leaves the begin past the end, so both are reset.
  if (cache_->empty()) {
    cachedOffsetBegin_ = cachedOffsetEnd_ = 0;
  }
}

void RecentWritesCache::discardEntries() {
  cache_->clear();
}

RecentWritesCache::Entry& RecentWritesCache::blockAt(uint64_t offset) {
  std::deque<Entry>& entries = *cache_;
  if (cachedOffsetBegin_ == cachedOffsetEnd_) {
    // Nothing held: the range restarts at `offset`.
    entries.clear();
    // Bytes of the entry before `offset` stay unwritten; the range's begin keeps reads off them.
    cachedOffsetBegin_ = cachedOffsetEnd_ = offset;
    entries.emplace_back(clock_.now());
    return entries.back();
  }
  uint64_t index = (offset - blockStart(cachedOffsetBegin_)) / kLyrBlockSize;
  LYR_ASSERT(index <= entries.size());
  if (index == entries.size()) {
    entries.emplace_back(clock_.now());
  }
  // With 2 blocks allowed and blocks 0 and 1 held, block 2 is appended at index 2, the front goes
  // and the index becomes 1.
  if (entries.size() > maxBlocks_) {
    popFront();
    --index;
  }
  return entries[index];
}

void RecentWritesCache::write(uint64_t offset, uint64_t size, const uint8_t* data) {
  updateMode();
  removeExpired();
  const uint64_t cap = maxBlocks_ * kLyrBlockSize;
  if (size >= cap) {
    offset += size - cap;
    data += size - cap;
    size = cap;
  }
  // A write starting exactly at the end extends the range; a gap, or a start before the begin,
  // abandons it.
  if (offset < cachedOffsetBegin_ || offset > cachedOffsetEnd_) {
    cachedOffsetBegin_ = cachedOffsetEnd_ = 0;
    if (cache_.has_value()) {
      discardEntries();
    }
  }
  if (!cache_.has_value()) {
    if (cachedOffsetBegin_ == cachedOffsetEnd_) {
      cachedOffsetBegin_ = offset;
      cachedOffsetEnd_ = offset + size;
    } else {
      cachedOffsetEnd_ = std::max(cachedOffsetEnd_, offset + size);
      if (cachedOffsetEnd_ - cachedOffsetBegin_ > cap) {
        cachedOffsetBegin_ = cachedOffsetEnd_ - cap;
      }
    }
    return;
  }
  while (size > 0) {
    const uint32_t inBlock = static_cast<uint32_t>(offset % kLyrBlockSize);
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size, kLyrBlockSize - inBlock));
    Entry& entry = blockAt(offset);
    std::memcpy(entry.block.buffer.data() + inBlock, data, piece);
    offset += piece;
    data += piece;
    size -= piece;
    cachedOffsetEnd_ = std::max(cachedOffsetEnd_, offset);
  }
}

bool RecentWritesCache::read(uint64_t offset, uint64_t size, uint8_t* destination) {
  removeExpired();
  const bool inRange = cachedOffsetBegin_ <= offset && offset + size <= cachedOffsetEnd_ &&
                       cachedOffsetBegin_ < cachedOffsetEnd_;
  if (inRange) {
    ++inRangeReads_;
    if (cache_.has_value()) {
      const uint64_t first = blockStart(cachedOffsetBegin_);
      while (size > 0) {
        const uint32_t inBlock = static_cast<uint32_t>(offset % kLyrBlockSize);
        const uint32_t piece =
            static_cast<uint32_t>(std::min<uint64_t>(size, kLyrBlockSize - inBlock));
        // With a begin of 70000, `first` is 65536, so offset 140000 lies in entry 1 at byte 8928.
        const Entry& entry = (*cache_)[(offset - first) / kLyrBlockSize];
        std::memcpy(destination, entry.block.buffer.data() + inBlock, piece);
        offset += piece;
        destination += piece;
        size -= piece;
      }
      ++stats().enabledHit;
      return true;
    }
    ++stats().disabledHit;
  } else if (cache_.has_value()) {
    ++stats().enabledMiss;
  }
  // Reached on a miss or while off: the read that turns the cache on still returns false itself.
  updateMode();
  return false;
}

void RecentWritesCache::drop() {
  cachedOffsetBegin_ = cachedOffsetEnd_ = 0;
  if (cache_.has_value() && !cache_->empty()) {
    ++stats().dropped;
    discardEntries();
  }
}

}  // namespace lyr
