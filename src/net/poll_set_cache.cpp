/*
 * Keeps idle poll sets in a small thread-local array and hands one out when its capacity matches
 * exactly. An entry belongs to the array from giveBack until take removes it; whatever is still
 * there when the thread ends is destroyed with its pool.
 */
#include "net/poll_set_cache.h"

#include <algorithm>
#include <array>

namespace lyr {

namespace {

struct IdlePollSets {
  std::array<PollSetCache::Entry, PollSetCache::kMaxIdle> entries;
  size_t count = 0;

  ~IdlePollSets() {
    for (size_t i = 0; i < count; ++i) {
      PollSetCache::destroy(entries[i]);
    }
  }
};

IdlePollSets& idlePollSets() {
  thread_local IdlePollSets idle;
  return idle;
}

}  // namespace

PollSetCache::Entry PollSetCache::take(uint32_t capacity) noexcept {
  IdlePollSets& idle = idlePollSets();
  auto end = idle.entries.begin() + static_cast<std::ptrdiff_t>(idle.count);
  auto it = std::find_if(idle.entries.begin(), end,
                         [capacity](const Entry& e) { return e.capacity == capacity; });
  if (it == end) {
    return {};
  }
  // The last entry fills the gap, so the idle ones stay packed in the first `count` places, which
  // the search and the destructor rely on.
  Entry taken = *it;
  *it = idle.entries[--idle.count];
  return taken;
}

void PollSetCache::giveBack(Entry entry) noexcept {
  IdlePollSets& idle = idlePollSets();
  if (idle.count == kMaxIdle) {
    // The oldest goes: the capacity given back last is the likeliest to be asked for next.
    destroy(idle.entries[0]);
    std::move(idle.entries.begin() + 1, idle.entries.end(), idle.entries.begin());
    --idle.count;
  }
  idle.entries[idle.count++] = entry;
}

void PollSetCache::destroy(Entry entry) noexcept {
  // The poll set goes before its pool, because its memory lies in that pool. An empty Entry passes
  // through without effect.
  if (entry.pollset != nullptr) {
    apr_pollset_destroy(entry.pollset);
  }
  if (entry.pool != nullptr) {
    apr_pool_destroy(entry.pool);
  }
}

size_t PollSetCache::idleOnThisThread() noexcept { return idlePollSets().count; }

}  // namespace lyr
