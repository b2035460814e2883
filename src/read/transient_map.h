// TransientMap: a hash map whose entries expire a fixed lifetime after they were written, for
// short-lived knowledge (chunk locations of a file, prepared readers, predicted paths). Expiry is
// lazy: an expired entry stays visible to contains() and at() until the owner calls
// removeExpired(). Inserting never overwrites; reading never renews; the owner may restart an
// entry's deadline through at(). Not synchronised: every owner guards its maps with its own
// mutex. Entries age on the clock given at construction (the steady clock unless a test gives
// its own). at() throws TransientMapException for an absent key.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/deadline.h"
#include "core/exception.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(TransientMapException, Exception);

template <typename Key, typename Value>
class TransientMap {
 public:
  struct Entry {
    Value value;
    Deadline deadline;  // started at insertion, lasting the map's lifetime
  };
  using Map = std::unordered_map<Key, Entry>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  explicit TransientMap(std::chrono::microseconds lifetime, Clock& clock = defaultClock())
      : lifetime_(lifetime), clock_(&clock) {}

  std::chrono::microseconds lifetime() const { return lifetime_; }

  // Adds the value with a fresh deadline unless the key is stored; returns whether it was added.
  bool insert(const Key& key, Value value) {
    return entries_.try_emplace(key, Entry{std::move(value), Deadline(lifetime_, *clock_)}).second;
  }
  // Whether the key is stored, expired or not.
  bool contains(const Key& key) const { return entries_.find(key) != entries_.end(); }
  Entry& at(const Key& key) { return find(entries_, key); }
  const Entry& at(const Key& key) const { return find(entries_, key); }
  void erase(const Key& key) { entries_.erase(key); }
  iterator erase(iterator position) { return entries_.erase(position); }
  void clear() { entries_.clear(); }

  // Erases every entry whose deadline has passed.
  void removeExpired() {
    const int64_t now = clock_->now();
    std::erase_if(entries_,
                  [now](const auto& item) { return item.second.deadline.expiredAt(now); });
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  template <typename M>
  static auto& find(M& entries, const Key& key) {
    auto it = entries.find(key);
    if (it == entries.end()) {
      throw TransientMapException("the requested element does not exist");
    }
    return it->second;
  }

  std::chrono::microseconds lifetime_;
  Clock* clock_;
  Map entries_;
};

}  // namespace lyr
