// ChunkPartLocationChooser: picks one location for each of the blocksInStripe parts a stripe
// reader reads, preferring data parts on chunk servers not marked failed, then parity parts on
// such servers, then servers marked failed more than 3 s ago (the retry interval of a failed
// server), then anything. What it does not pick is handed back, grouped by part, as the spare
// pool for extra-part reads. Failure times are read on the clock that stamped them (the
// ChunkserverAccess clock). Used by one thread; the registry it consults is thread-safe (its
// lock, then an entry's own lock, never both at once). Choosing registers every server it tests.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "core/clock.h"
#include "net/chunkserver_state_registry.h"
#include "protocol/file_messages.h"

namespace lyr {

// Locations not read from, by part (parts in ascending order, each list in the master's order).
using SpareLocations = std::map<ChunkPart, std::vector<ChunkPartWithAddress>>;

class ChunkPartLocationChooser {
 public:
  static constexpr std::chrono::seconds kFailedServerRetryInterval{3};

  struct Choice {
    std::vector<ChunkPartWithAddress> chosenLocations;  // one per part, in the order chosen
    SpareLocations spareLocations;                      // a part whose only location was chosen
                                                        // keeps an empty list
  };

  // All candidates share one stripe width.
  ChunkPartLocationChooser(std::vector<ChunkPartWithAddress> availableLocations,
                           ChunkserverStateRegistry& registry, Clock& clock = defaultClock());

  // Needs at least one candidate, and candidates for blocksInStripe distinct parts.
  Choice chooseLocations() const;

 private:
  std::vector<ChunkPartWithAddress> availableLocations_;
  ChunkserverStateRegistry& registry_;
  Clock& clock_;
};

}  // namespace lyr
