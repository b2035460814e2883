// Conversion between LyrAcl and the Linux extended-attribute form of a POSIX ACL.
#include "protocol/lyr_acl_xattr.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/exception.h"

namespace lyr {
namespace {

constexpr uint32_t kXattrVersion = 2;
constexpr size_t kHeaderSize = 4;
// Two bytes of tag, two of permissions and four of id.
constexpr size_t kEntrySize = 8;
// Written for entries that name nobody; aclFromXattr does not check the id of such entries.
constexpr uint32_t kUndefinedId = 0xffffffff;
constexpr uint16_t kPermissionBits = 7;

// Entry tags of the Linux form.
constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kGroup = 0x08;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;

// Goes from the highest byte down, so the bytes 04 01 give 0x0104. There is no bounds check: the
// caller must have made sure of offset + width. The cast to uint8_t keeps bytes from 0x80 up from
// being sign-extended.
uint32_t readLittleEndian(std::string_view bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  }
  return value;
}

void appendLittleEndian(std::string& out, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Bits above the low three are dropped here, whereas aclFromXattr refuses them.
void appendEntry(std::string& out, uint16_t tag, uint16_t permissions, uint32_t id) {
  appendLittleEndian(out, tag, 2);
  appendLittleEndian(out, permissions & kPermissionBits, 2);
  appendLittleEndian(out, id, 4);
}

// Being noreturn matters to the callers: aclFromXattr reads its optionals after a check that ends
// here, and its last handler has no return.
[[noreturn]] void invalid() { throw LyrError(LyrStatus::kInvalidArgument); }

// Sets a word that may appear once.
void setOnce(std::optional<uint16_t>& word, uint16_t permissions) {
  // Presence is tested, not the value, so an entry with permissions 0 still counts as given.
  if (word) invalid();
  word = permissions;
}

}  // namespace

LyrAcl aclFromXattr(std::string_view value, uint16_t flags) {
  // This check keeps the reads below within the value. Three entries make 4 + 3 * 8 = 28 bytes. A
  // bare header of 4 bytes passes here and is refused later for its missing entries.
  if (value.size() < kHeaderSize || (value.size() - kHeaderSize) % kEntrySize != 0) invalid();
  if (readLittleEndian(value, 0, 4) != kXattrVersion) {
    throw LyrError(LyrStatus::kOperationNotSupported);
  }
  std::optional<uint16_t> owner, group, other, mask;
  std::vector<LyrAcl::Entry> entries;
  for (size_t offset = kHeaderSize; offset < value.size(); offset += kEntrySize) {
    const uint32_t tag = readLittleEndian(value, offset, 2);
    const uint32_t permissions = readLittleEndian(value, offset + 2, 2);
    const uint32_t id = readLittleEndian(value, offset + 4, 4);
    if ((permissions & ~uint32_t{kPermissionBits}) != 0) invalid();
    const auto bits = static_cast<uint16_t>(permissions);
    // Entries are accepted in whatever order they come.
    switch (tag) {
      case kUserObj: setOnce(owner, bits); break;
      case kGroupObj: setOnce(group, bits); break;
      case kOther: setOnce(other, bits); break;
      case kMask: setOnce(mask, bits); break;
      case kUser: entries.push_back({AclEntryType::kNamedUser, id, bits}); break;
      case kGroup: entries.push_back({AclEntryType::kNamedGroup, id, bits}); break;
      default: invalid();
    }
  }
  // A mask without named entries is allowed and takes the constructor path below, not the minimal
  // one.
  if (!owner || !group || !other || (!entries.empty() && !mask)) invalid();
  if (!mask) {
    LyrAcl acl;
    acl.setBaseWords(*owner, *group, *other, flags);
    acl.updateHash();
    return acl;
  }
  try {
    return LyrAcl(*owner, *group, *other, flags, *mask, std::move(entries));
  } catch (const LyrAcl::IncorrectEntryList&) {
    invalid();  // a user or group named twice
  }
}

// The flags word has no place in this form, which is why aclFromXattr takes it as an argument. A
// minimal ACL gives 28 bytes; one with a mask and a single named user gives 4 + 5 * 8 = 44.
std::string aclToXattr(const LyrAcl& acl) {
  std::vector<LyrAcl::Entry> named = acl.entries();
  // Sorts the local copy, leaving the ACL as it was: users 1002 and 1000 are written as 1000,
  // 1002.
  std::sort(named.begin(), named.end(), [](const LyrAcl::Entry& a, const LyrAcl::Entry& b) {
    return std::pair(a.type, a.id) < std::pair(b.type, b.id);
  });
  std::string out;
  appendLittleEndian(out, kXattrVersion, 4);
  appendEntry(out, kUserObj, acl.owner(), kUndefinedId);
  // Called once per type because the owning group's entry has to stand between the named users and
  // the named groups.
  auto appendNamed = [&](AclEntryType type, uint16_t tag) {
    for (const LyrAcl::Entry& entry : named) {
      if (entry.type == type) appendEntry(out, tag, entry.permissions, entry.id);
    }
  };
  appendNamed(AclEntryType::kNamedUser, kUser);
  appendEntry(out, kGroupObj, acl.group(), kUndefinedId);
  appendNamed(AclEntryType::kNamedGroup, kGroup);
  if (!acl.isMinimal()) appendEntry(out, kMask, acl.mask(), kUndefinedId);
  appendEntry(out, kOther, acl.other(), kUndefinedId);
  return out;
}

}  // namespace lyr
