#include "protocol/lyr_acl.h"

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

}  // namespace

LyrAcl::LyrAcl() {
  updateHash();
}

void LyrAcl::updateHash() {
  uint64_t h = 0x0cf18ab5ULL;
  h = combine(h, owner_);
  h = combine(h, group_);
  h = combine(h, other_);
  h = combine(h, flags_);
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
    uint32_t count = deserializeVectorCount(r, kEntryWireSize);
    entries.resize(count);
    for (Entry& entry : entries) deserializeFields(r, entry.type, entry.id, entry.permissions);
    setExtended(mask, std::move(entries));
  }
  updateHash();
}

}  // namespace lyr
