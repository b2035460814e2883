// InodeData: the data service's record of one inode that this client holds open at the master:
// the descriptors open on it, their combined sharing words as last sent to the master, its
// whole-file and byte-range locks, the mandatory locks the master announced for it, the reads and
// writes running on it, and the master's version when the record was made.
// Every field is guarded by the data service's descriptors mutex, which the lock groups' waiters
// wait with. Records live in the service's inode map (stable addresses) from the first open of
// the inode until neither a descriptor nor buffered data use it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "core/lyr_version.h"
#include "core/stats_countable.h"
#include "data/bsd_lock.h"
#include "data/range_locks.h"
#include "data/sharing_words.h"
#include "protocol/lock_types.h"

namespace lyr {

struct DescriptorData;

// The master version from which whole-file and range locks are agreed with and reported to the
// master; an inode recorded under an older master is locked by this client alone.
inline constexpr LyrVersion kLockReportMinVersion{2, 13, 0};

// A read or write running on an inode, over [start, end).
struct DataOperation {
  enum class Type : uint8_t { kRead = 0, kWrite = 1 };
  uint64_t descriptor = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  Type type = Type::kRead;
};

struct InodeData : StatsCountable<InodeData> {
  static constexpr const char* kTypeName = "InodeData";

  InodeData(LockSemantics lockSemantics, LyrVersion masterVersion)
      : rangeLocks(lockSemantics), masterVersion_(masterVersion) {}
  InodeData(const InodeData&) = delete;
  InodeData& operator=(const InodeData&) = delete;

  SharingWords combinedSharing() const { return {combinedAccessMask_, combinedShareMode_}; }
  // Folds the open descriptors' sharing words again; true when the combined words changed.
  bool recomputeSharing();

  std::map<uint64_t, DescriptorData*> openDescriptors_;  // into the descriptor table
  uint32_t combinedAccessMask_ = kNeutralAccessMask;
  uint32_t combinedShareMode_ = kNeutralShareMode;
  RangeLocks rangeLocks;
  BsdLockState bsdLocks;
  std::map<uint32_t, std::vector<LockedRange>> mandatoryLocks_;  // by session id
  std::list<DataOperation> operations_;
  const LyrVersion masterVersion_;
};

}  // namespace lyr
