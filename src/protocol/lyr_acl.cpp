/*
 * Builds, changes and decodes an ACL while keeping its cached hash in step with the fields. The
 * constructors, setMode, removeExtendedEntries and both wire readers end with a fresh hash,
 * whereas setBaseWords, setMinimal and setExtended leave it stale until updateHash is called. The
 * defaulted operator== compares the hash and the entry order too, so a skipped updateHash can make
 * ACLs with equal fields compare unequal.
 */
#include "protocol/lyr_acl.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace lyr {
namespace {

// One step of the 64-bit multiplicative combine the hash is built from.
uint64_t combine(uint64_t h, uint64_t value) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  uint64_t k = value * kMul;
  k ^= k >> 47;
  k *= kMul;
  h ^= k;
  h *= kMul;
  return h + 0xe6546b64ULL;
}

// Type, id and permissions of one named entry.
constexpr uint64_t kEntryWireSize = 7;
// The same in the older form: named-user flag, id and one permission byte.
constexpr uint64_t kLegacyEntryWireSize = 6;

}  // namespace

LyrAcl::LyrAcl() {
  updateHash();
}

LyrAcl::LyrAcl(uint16_t owner, uint16_t group, uint16_t other, uint16_t flags, uint16_t mask,
               std::vector<Entry> entries)
    : owner_(owner),
      group_(group),
      other_(other),
      flags_(flags),
      minimal_(false),
      mask_(mask),
      entries_(std::move(entries)) {
  // Sorting by type and id first puts entries that share both side by side, which the
  // adjacent_find below relies on.
  auto key = [](const Entry& e) { return std::make_tuple(e.type, e.id, e.permissions); };
  std::sort(entries_.begin(), entries_.end(),
            [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
  auto duplicate = std::adjacent_find(
      entries_.begin(), entries_.end(),
      [](const Entry& a, const Entry& b) { return a.type == b.type && a.id == b.id; });
  if (duplicate != entries_.end()) {
    throw IncorrectEntryList("duplicate entry in " + toString());
  }
  updateHash();
}

void LyrAcl::setMode(uint32_t mode) {
  // Replaces only the low three bits: word 0x1c with bits 5 gives 0x18 | 5 = 0x1d. Masking with 7
  // also drops the higher mode bits that the shifts leave in place.
  auto low3 = [](uint16_t word, uint32_t bits) {
    return static_cast<uint16_t>((word & ~uint16_t{7}) | (bits & 7));
  };
  flags_ = low3(flags_, mode >> 9);
  owner_ = low3(owner_, mode >> 6);
  if (minimal_) {
    group_ = low3(group_, mode >> 3);
  } else {
    mask_ = low3(mask_, mode >> 3);
  }
  other_ = low3(other_, mode);
  updateHash();
}

void LyrAcl::removeExtendedEntries() {
  minimal_ = true;
  // Must run before the mask is zeroed, or the group permissions would be lost.
  group_ = mask_;
  mask_ = 0;
  entries_.clear();
  updateHash();
}

void LyrAcl::updateHash() {
  uint64_t h = 0x0cf18ab5ULL;
  h = combine(h, owner_);
  h = combine(h, group_);
  h = combine(h, other_);
  h = combine(h, flags_);
  // A minimal ACL hashes just its four base words. Each step builds on the previous value, so the
  // same entries in another order generally give another hash.
  if (!minimal_) {
    h = combine(h, mask_);
    h = combine(h, entries_.size());
    for (const Entry& entry : entries_) {
      h = combine(h, static_cast<uint8_t>(entry.type));
      h = combine(h, entry.id);
      h = combine(h, entry.permissions);
    }
  }
  hash_ = h;
}

void LyrAcl::setBaseWords(uint16_t owner, uint16_t group, uint16_t other, uint16_t flags) {
  owner_ = owner;
  group_ = group;
  other_ = other;
  flags_ = flags;
}

void LyrAcl::setMinimal() {
  minimal_ = true;
  mask_ = 0;
  entries_.clear();
}

void LyrAcl::setExtended(uint16_t mask, std::vector<Entry> entries) {
  minimal_ = false;
  mask_ = mask;
  entries_ = std::move(entries);
}

void LyrAcl::deserialize(WireReader& r) {
  bool minimal = false;
  uint16_t owner = 0, group = 0, other = 0, flags = 0;
  deserializeFields(r, minimal, owner, group, other, flags);
  setBaseWords(owner, group, other, flags);
  if (minimal) {
    setMinimal();
  } else {
    uint16_t mask = r.u16();
    std::vector<Entry> entries;
    // An entry is 1 byte of type, 4 of id and 2 of permissions. The count is read before resize
    // allocates.
    uint32_t count = deserializeVectorCount(r, kEntryWireSize);
    entries.resize(count);
    for (Entry& entry : entries) deserializeFields(r, entry.type, entry.id, entry.permissions);
    setExtended(mask, std::move(entries));
  }
  updateHash();
}

// The middle digit of the mode changes meaning with the extended flag. For 0640, owner is 6 and
// other is 0; the 4 is the group word when minimal, but the mask when extended, with the group
// word then coming from its own byte. Extended ACLs go through the sorting constructor, so a
// duplicate throws before this object is changed.
void LyrAcl::deserializeLegacy(WireReader& r) {
  uint16_t mode = 0;
  bool extended = false;
  deserializeFields(r, mode, extended);
  const uint16_t owner = (mode >> 6) & 7;
  const uint16_t groupClass = (mode >> 3) & 7;
  const uint16_t other = mode & 7;
  if (!extended) {
    // Starting from a default ACL drops any mask and entries this object held before.
    LyrAcl acl;
    acl.setBaseWords(owner, groupClass, other, 0);
    acl.updateHash();
    *this = std::move(acl);
    return;
  }
  uint8_t owningGroup = r.u8();
  uint32_t count = deserializeVectorCount(r, kLegacyEntryWireSize);
  std::vector<Entry> entries(count);
  for (Entry& entry : entries) {
    bool namedUser = false;
    uint8_t permissions = 0;
    deserializeFields(r, namedUser, entry.id, permissions);
    entry.type = namedUser ? AclEntryType::kNamedUser : AclEntryType::kNamedGroup;
    entry.permissions = permissions & 7;
  }
  *this = LyrAcl(owner, owningGroup & 7, other, 0, groupClass, std::move(entries));
}

}  // namespace lyr
