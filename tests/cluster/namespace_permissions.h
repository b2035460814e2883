// The permission rules of a Linux local file system, for the namespace model: owner, group and
// other classes, root's rights, the sticky bit and the set-id bits.
// Pure functions of their arguments: any thread; nothing throws.
#pragma once

#include <cstdint>

#include "core/file_attributes.h"
#include "tests/cluster/namespace_types.h"

namespace lyr::test {

inline constexpr uint16_t kSetUidBit = 04000;
inline constexpr uint16_t kSetGidBit = 02000;
inline constexpr uint16_t kStickyBit = 01000;
inline constexpr uint16_t kGroupExecuteBit = 00010;

// May `who` read (4), write (2) and/or execute or search (1) the node? Root may read and write
// anything and execute a file when any execute bit is set; everyone else gets the bits of the
// first class that matches: owner, then group (primary or supplementary), then other.
inline bool mayAccess(const FileAttributes& node, const Identity& who, uint8_t mask) {
  if (who.isRoot()) {
    if ((mask & kMayExecute) == 0) return true;
    return node.type == FileAttributes::kTypeDirectory || (node.mode & 0111) != 0;
  }
  unsigned bits;
  if (who.uid == node.uid) {
    bits = (node.mode >> 6) & 7;
  } else if (who.inGroup(node.gid)) {
    bits = (node.mode >> 3) & 7;
  } else {
    bits = node.mode & 7;
  }
  return (bits & mask) == mask;
}

inline bool isOwnerOrRoot(const FileAttributes& node, const Identity& who) {
  return who.isRoot() || who.uid == node.uid;
}

// In a sticky directory only the entry's owner, the directory's owner and root may remove or
// rename an entry.
inline bool stickyForbids(const FileAttributes& dir, const FileAttributes& victim,
                          const Identity& who) {
  return (dir.mode & kStickyBit) != 0 && !who.isRoot() && who.uid != victim.uid &&
         who.uid != dir.uid;
}

// The set-id bits that a change of owner removes from a non-directory: set-user-id always,
// set-group-id when group execute is set (otherwise it marks mandatory locking).
inline uint16_t setIdBitsToClear(uint16_t mode) {
  uint16_t clear = kSetUidBit;
  if ((mode & kGroupExecuteBit) != 0) clear |= kSetGidBit;
  return clear;
}

// Whether `newMode` is `oldMode` with some of its set-id bits cleared and nothing else changed:
// the mode change the kernel makes for a writer who is not the owner before the write, which
// the writer may make (a chmod from someone else is refused).
inline bool dropsOnlySetIdBits(uint16_t oldMode, uint16_t newMode) {
  constexpr uint16_t kSetIdBits = kSetUidBit | kSetGidBit;
  const uint16_t kept = newMode & 07777;
  const uint16_t oldSetId = oldMode & kSetIdBits;
  const uint16_t newSetId = kept & kSetIdBits;
  return (kept & ~kSetIdBits) == (oldMode & 07777 & ~kSetIdBits) && (newSetId & ~oldSetId) == 0 &&
         newSetId != oldSetId;
}

// The set-id bits that a write or truncation by `who` removes: none for root; otherwise
// set-user-id, and set-group-id when group execute is set or the writer is not in the group.
inline uint16_t setIdBitsClearedByWrite(const FileAttributes& file, const Identity& who) {
  if (who.isRoot()) return 0;
  uint16_t clear = setIdBitsToClear(file.mode);
  if (!who.inGroup(file.gid)) clear |= kSetGidBit;
  return clear;
}

}  // namespace lyr::test
