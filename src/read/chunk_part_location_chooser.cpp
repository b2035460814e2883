/*
 * Starts with every candidate in the spare map, then runs four ever laxer filters over it, moving
 * at most one location per part into the chosen list until the stripe is filled. Whatever stays in
 * the map is the caller's spare pool. Server state is read from the registry anew for each test,
 * so two passes may see the same server differently.
 */
#include "read/chunk_part_location_chooser.h"

#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "core/logging.h"

namespace lyr {

ChunkPartLocationChooser::ChunkPartLocationChooser(
    std::vector<ChunkPartWithAddress> availableLocations, ChunkserverStateRegistry& registry,
    Clock& clock)
    : availableLocations_(std::move(availableLocations)), registry_(registry), clock_(clock) {}

ChunkPartLocationChooser::Choice ChunkPartLocationChooser::chooseLocations() const {
  LYR_ASSERT(!availableLocations_.empty());
  const int blocksInStripe = availableLocations_.front().chunkPart.blocksInStripe();

  Choice choice;
  for (const ChunkPartWithAddress& location : availableLocations_) {
    choice.spareLocations[location.chunkPart].push_back(location);
  }

  auto healthy = [this](const ChunkPartWithAddress& location) {
    ChunkserverState& state = registry_.get(location.address);
    MutexLock lock(state.mutex);
    return !state.failed;
  };
  const auto now = steadyTimePoint(clock_.now());
  auto failedLongAgo = [this, now](const ChunkPartWithAddress& location) {
    ChunkserverState& state = registry_.get(location.address);
    MutexLock lock(state.mutex);
    return now - state.timeStamp > kFailedServerRetryInterval;
  };
  // For width 3 with data part 0 on a recently failed server and data 1, data 2 and parity 0 on
  // healthy ones, the first pass takes both data parts, the second takes the parity part, and the
  // last two find nothing left to do.
  const std::function<bool(const ChunkPartWithAddress&)> passes[] = {
      [&](const ChunkPartWithAddress& l) { return !l.chunkPart.isErasureParity() && healthy(l); },
      [&](const ChunkPartWithAddress& l) { return l.chunkPart.isErasureParity() && healthy(l); },
      failedLongAgo,
      [](const ChunkPartWithAddress&) { return true; },
  };

  std::set<ChunkPart> chosenParts;
  int remaining = blocksInStripe;
  for (const auto& accepts : passes) {
    for (auto& [part, list] : choice.spareLocations) {
      if (remaining == 0) break;
      if (chosenParts.contains(part)) continue;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (accepts(*it)) {
          choice.chosenLocations.push_back(*it);
          chosenParts.insert(part);
          // Erasing invalidates the iterator, so the scan of this list must end here.
          list.erase(it);
          --remaining;
          break;
        }
      }
    }
  }
  LYR_ASSERT(choice.chosenLocations.size() == static_cast<size_t>(blocksInStripe));
  return choice;
}

}  // namespace lyr
