// The frame every recorded MetadataService operation shares, for the service's own sources: the
// outcome of a replay-log record, the node-gone rule (a status 3 from the master drops the cached
// knowledge of the paths the request named) and the raise of a length to what buffered writes
// already reached.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "data/replay_log.h"
#include "metadata/metadata_service.h"

namespace lyr {

template <typename Body>
auto MetadataService::recorded(ReplayLogEntry& record, Body&& body) -> decltype(body()) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      record.setSuccess();
    } else {
      auto result = body();
      record.setSuccess();
      return result;
    }
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

template <typename Request>
auto MetadataService::nodeGone(std::initializer_list<const CacheKey*> keys, Request&& request)
    -> decltype(request()) {
  try {
    return request();
  } catch (const LyrError& e) {
    if (e.status() == LyrStatus::kNoSuchFileOrDirectory) {
      for (const CacheKey* key : keys) invalidateKey(*key);
    }
    throw;
  }
}

// The first bound listed for `inode` raises `length` when it is larger.
inline void raiseToLowerBound(uint32_t inode, uint64_t& length,
                              const std::vector<std::pair<uint32_t, uint64_t>>& bounds) {
  for (const auto& [boundInode, bound] : bounds) {
    if (boundInode == inode) {
      if (bound > length) length = bound;
      return;
    }
  }
}

}  // namespace lyr
