// MetadataCache<T>: values of type T under text keys, each with its own deadline, for the
// metadata service. An invalidation leaves a tombstone stamped with a raised generation, and a
// value fetched from the master is stored only when no entry on its key's path (every ancestor
// directory below the root, the key itself, and for an extended-attribute key its node key) was
// stamped after the generation the caller read before it asked the master. So an answer that
// raced with a change never overwrites the change's invalidation.
// Entries may name the caller they were fetched for (an owner); a caller other than the owner
// misses them. Without owners every caller shares every entry.
// Values may carry a tag, the inode they describe (MetadataCacheTraits<T>::tag, 0: none): one
// inode is cached under each of its names, and invalidateWithTag drops them all and refuses,
// like a tombstone on the path, every later put for the inode fetched before it.
// Thread-safe. Reads share the cache's lock (striped, so readers on many threads do not contend),
// changes take it alone; no call holds it across anything but the map. An expired entry found
// by a read is left for the next change or the cleanup sweep. generation() reads the counter
// without the lock. Only allocation throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/stats_countable.h"
#include "metadata/striped_shared_mutex.h"

namespace lyr {

// The caller an entry was fetched for, when entries are kept per caller.
struct CacheOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const CacheOwner&) const = default;
};

// Per value type: the name used in the live-object counter of its entries, and the placeholder
// value a tombstone holds when it is inserted without an entry (never served).
template <typename T>
struct MetadataCacheTraits;

template <>
struct MetadataCacheTraits<std::string> {
  static constexpr const char* kName = "std::string";
  static std::string placeholder() { return {}; }
};

// The tag of a value, when its traits name one.
template <typename T>
uint32_t metadataCacheTag(const T& value) {
  if constexpr (requires { MetadataCacheTraits<T>::tag(value); }) {
    return MetadataCacheTraits<T>::tag(value);
  } else {
    return 0;
  }
}

template <typename T>
class MetadataCache {
 public:
  // How long a tombstone lives.
  static constexpr std::chrono::seconds kTombstoneLifetime{60};

  struct Entry : StatsCountable<Entry> {
    static std::string typeName() {
      return std::string("MetadataCache<") + MetadataCacheTraits<T>::kName + ">::Entry";
    }

    bool expiredAt(int64_t nowNs) const { return nowNs - start >= duration; }

    int64_t start = 0;     // steady-clock nanoseconds when written
    int64_t duration = 0;  // nanoseconds
    T value;
    bool invalid = false;  // a tombstone: never returned
    uint64_t generation = 0;
    std::optional<CacheOwner> owner;
    uint32_t tag = 0;  // kept by tombstones, so a buried name still leads to its inode's others
  };

  // Deadlines are read on `clock`, which must outlive the cache.
  explicit MetadataCache(const Clock& clock = defaultClock()) : clock_(clock) {}
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // The value of exactly this key, when valid, unexpired and fetched for `caller`.
  std::optional<T> get(std::string_view key, const std::optional<CacheOwner>& caller = {}) const {
    StripedReadLock lock(mutex_);
    return find(key, clock_.now(), caller);
  }

  // The same for several keys within one hold of the lock; one result per key, in order.
  template <size_t N>
  std::array<std::optional<T>, N> get(const std::array<std::string_view, N>& keys,
                                      const std::optional<CacheOwner>& caller = {}) const {
    std::array<std::optional<T>, N> values;
    StripedReadLock lock(mutex_);
    const int64_t now = clock_.now();
    for (size_t i = 0; i < N; ++i) values[i] = find(keys[i], now, caller);
    return values;
  }

  // Stores `value` for `timeout` unless an entry on the key's path carries a generation above
  // `generation` (read with generation() before the value was fetched). False when refused.
  bool put(std::string_view key, T value, std::chrono::microseconds timeout, uint64_t generation,
           const std::optional<CacheOwner>& owner = {}) {
    StripedWriteLock lock(mutex_);
    const uint32_t tag = metadataCacheTag(value);
    if (refused(key, generation) || tagRefuses(tag, generation)) return false;
    const int64_t now = clock_.now();
    auto it = entries_.find(key);
    uint64_t stamp;
    if (it != entries_.end()) {
      stamp = ++generation_;
    } else {
      stamp = generation_.load();
      it = entries_.emplace(std::string(key), Entry{}).first;
    }
    Entry& entry = it->second;
    entry.start = now;
    entry.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    entry.value = std::move(value);
    entry.invalid = false;
    entry.generation = stamp;
    entry.owner = owner;
    retag(it, tag);
    return true;
  }

  // Turns the key's entry into a tombstone, inserting one when there is none. True when an
  // entry existed.
  bool invalidate(std::string_view key) {
    StripedWriteLock lock(mutex_);
    const uint64_t stamp = ++generation_;
    return buryKey(key, clock_.now(), stamp).second;
  }

  // invalidate(key), and when the key's entry (valid or a tombstone) carries a tag, the same
  // for every other key of that tag; later puts of the tag with a generation read before this
  // call are refused. The other keys buried.
  std::vector<std::string> invalidateWithTag(std::string_view key) {
    StripedWriteLock lock(mutex_);
    const uint64_t stamp = ++generation_;
    const int64_t now = clock_.now();
    const uint32_t tag = buryKey(key, now, stamp).first->second.tag;
    return buryTag(tag, key, now, stamp);
  }

  // The same for the tag `tag` itself: every key of it but `except`. The keys buried.
  std::vector<std::string> invalidateTag(uint32_t tag, std::string_view except = {}) {
    StripedWriteLock lock(mutex_);
    const uint64_t stamp = ++generation_;
    return buryTag(tag, except, clock_.now(), stamp);
  }

  // The tag of the key's entry, valid or a tombstone, whoever it was fetched for; 0: none.
  uint32_t tagOf(std::string_view key) const {
    StripedReadLock lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.tag;
  }

  // Tombstones every entry whose key begins with the bytes of `prefix` (so "/a/b" also covers
  // "/a/bc"); inserts nothing. The generation rises once.
  void invalidatePrefix(std::string_view prefix) {
    invalidatePrefixIf(prefix, [](const std::string&, const T&) { return true; });
  }

  // The same, for the entries for which `pick(key, value)` holds; tombstones are visited too.
  // `pick` runs under the cache's lock: it must take no lock and call nothing out.
  template <typename Pick>
  void invalidatePrefixIf(std::string_view prefix, Pick&& pick) {
    StripedWriteLock lock(mutex_);
    const uint64_t stamp = ++generation_;
    const int64_t now = clock_.now();
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      if (pick(it->first, std::as_const(it->second.value))) bury(it->second, now, stamp);
    }
  }

  // Erases every entry whose deadline has passed, tombstones included.
  void removeExpired() {
    StripedWriteLock lock(mutex_);
    const int64_t now = clock_.now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->second.expiredAt(now)) {
        ++it;
        continue;
      }
      retag(it, 0);
      it = entries_.erase(it);
    }
    // A tag's stamp outlives its entries as long as a tombstone would.
    const int64_t lifetime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kTombstoneLifetime).count();
    std::erase_if(tags_, [&](const auto& item) {
      return item.second.entries.empty() && now - item.second.stampedAt >= lifetime;
    });
  }

  uint64_t generation() const { return generation_.load(); }

  // For tests and listings: the number of entries, tombstones included.
  size_t size() const {
    StripedReadLock lock(mutex_);
    return entries_.size();
  }

 private:
  using Map = std::map<std::string, Entry, std::less<>>;

  // The entries of one tag, and when it was last invalidated.
  struct TagRecord {
    std::vector<typename Map::iterator> entries;
    uint64_t stamp = 0;  // generation of the last invalidation; 0: none
    int64_t stampedAt = 0;
  };

  std::optional<T> find(std::string_view key, int64_t now,
                        const std::optional<CacheOwner>& caller) const
      LYR_REQUIRES_SHARED(mutex_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const Entry& entry = it->second;
    if (entry.invalid || entry.expiredAt(now) || entry.owner != caller) return std::nullopt;
    return entry.value;
  }

  // Whether an entry of a prefix of `key` ending before a '/' or NUL byte, or of the key itself,
  // was stamped after `generation`. The root "/" counts only for the key "/" itself.
  bool refused(std::string_view key, uint64_t generation) const LYR_REQUIRES_SHARED(mutex_) {
    for (size_t i = 1; i <= key.size(); ++i) {
      if (i != key.size() && key[i] != '/' && key[i] != '\0') continue;
      auto it = entries_.find(key.substr(0, i));
      if (it != entries_.end() && it->second.generation > generation) return true;
    }
    return false;
  }

  // Tombstones the key's entry, inserting one (with a placeholder value) when there is none;
  // the entry, and whether it existed.
  std::pair<typename Map::iterator, bool> buryKey(std::string_view key, int64_t now,
                                                  uint64_t stamp) LYR_REQUIRES(mutex_) {
    auto it = entries_.find(key);
    const bool existed = it != entries_.end();
    if (!existed) {
      it = entries_.emplace(std::string(key), Entry{}).first;
      it->second.value = MetadataCacheTraits<T>::placeholder();
    }
    bury(it->second, now, stamp);
    return {it, existed};
  }

  bool tagRefuses(uint32_t tag, uint64_t generation) const LYR_REQUIRES_SHARED(mutex_) {
    if (tag == 0) return false;
    auto record = tags_.find(tag);
    return record != tags_.end() && record->second.stamp > generation;
  }

  // Moves the entry at `it` from its tag's record to that of `tag` (0: none).
  void retag(typename Map::iterator it, uint32_t tag) LYR_REQUIRES(mutex_) {
    Entry& entry = it->second;
    if (entry.tag == tag) return;
    if (entry.tag != 0) {
      auto record = tags_.find(entry.tag);
      if (record != tags_.end()) std::erase(record->second.entries, it);
    }
    entry.tag = tag;
    if (tag != 0) tags_[tag].entries.push_back(it);
  }

  std::vector<std::string> buryTag(uint32_t tag, std::string_view except, int64_t now,
                                   uint64_t stamp) LYR_REQUIRES(mutex_) {
    std::vector<std::string> buried;
    if (tag == 0) return buried;
    TagRecord& record = tags_[tag];
    record.stamp = stamp;
    record.stampedAt = now;
    for (auto it : record.entries) {
      if (it->first == except) continue;
      bury(it->second, now, stamp);
      buried.push_back(it->first);
    }
    return buried;
  }

  static void bury(Entry& entry, int64_t now, uint64_t stamp) {
    entry.start = now;
    entry.duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kTombstoneLifetime).count();
    entry.invalid = true;
    entry.generation = stamp;
  }

  const Clock& clock_;
  // A leaf: held across nothing but the maps. generation_ is raised only under it.
  mutable StripedSharedMutex mutex_;
  Map entries_ LYR_GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, TagRecord> tags_ LYR_GUARDED_BY(mutex_);  // tag -> its entries
  std::atomic<uint64_t> generation_{0};
};

}  // namespace lyr
