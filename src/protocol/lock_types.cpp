/*
 * Builds LockedRange values and moves them to and from the wire, where flags precede start and
 * end, in 4 + 8 + 8 = 20 bytes.
 */
#include "protocol/lock_types.h"

#include "core/logging.h"

namespace lyr {

LockedRange::LockedRange(uint64_t start, uint64_t end, FileLockMode mode, LockSemantics semantics,
                         bool mandatory)
    : start(start), end(end) {
  LYR_ASSERT(start < end);
  if (mode == FileLockMode::kShared) flags |= kShared;
  // Tests for "not kPosix", so a shared, mandatory kWindows lock gets 1 | 2 | 4 = 7.
  if (semantics != LockSemantics::kPosix) flags |= kNonPosixSemantics;
  if (mandatory) flags |= kMandatory;
}

LockedRange LockedRange::fromFields(uint64_t start, uint64_t end, uint32_t flags) {
  LockedRange range;
  range.start = start;
  range.end = end;
  range.flags = flags;
  return range;
}

uint64_t serializedSize(const LockedRange&) { return LockedRange::kWireSize; }

void serialize(WireWriter& w, const LockedRange& range) {
  w.u32(range.flags);
  w.u64(range.start);
  w.u64(range.end);
}

void deserialize(WireReader& r, LockedRange& range) {
  range.flags = r.u32();
  range.start = r.u64();
  range.end = r.u64();
}

}  // namespace lyr
