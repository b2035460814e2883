// LyrAcl: one POSIX access control list of a node as the master keeps it: three base permission
// words, the special-mode word, and, when not minimal, a mask and named user and group entries,
// with a cached 64-bit hash over all of them. It has a text form ("X/u::7/g::5/o::5/f::0",
// also read in the older octal form "A755"), the wire form of the permissions reply and an
// older wire form that it still reads.
// A plain value without locking: one thread at a time per object, copies are independent.
// Throws only where noted: the entry-list constructor, fromString and the wire readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/exception.h"
#include "protocol/serialization.h"

namespace lyr {

// Kind of a named ACL entry. Wire values: never renumber.
enum class AclEntryType : uint8_t {
  kNamedUser = 0,
  kNamedGroup = 1,
};

// An AclEntryType byte above 1: "Bad AclEntryType value = <n>".
LYR_DEFINE_EXCEPTION(AclEntryTypeOutOfRangeException, EnumClassOutOfRangeException);

template <>
struct WireEnum<AclEntryType> {
  static constexpr const char* kName = "AclEntryType";
  static constexpr uint8_t kMax = 1;
  using OutOfRangeException = AclEntryTypeOutOfRangeException;
};

// Which ACL of a node a request addresses. Wire values: never renumber.
enum class AclType : uint8_t {
  kAccess = 0,   // "system.posix_acl_access"
  kDefault = 1,  // "system.posix_acl_default"
};
template <>
struct WireEnum<AclType> {
  static constexpr const char* kName = "AclType";
  static constexpr uint8_t kMax = 1;
  using OutOfRangeException = EnumClassOutOfRangeException;
};

class LyrAcl {
 public:
  struct Entry {
    AclEntryType type = AclEntryType::kNamedUser;
    uint32_t id = 0;
    uint16_t permissions = 0;

    bool operator==(const Entry&) const = default;
  };

  // A text form that does not parse: "cannot parse ACL string <text> at offset <n>", with the
  // failure of the step at that offset as cause.
  LYR_DEFINE_EXCEPTION(IncorrectStringRepresentationException, Exception);
  // An entry list with two entries of the same type and id: "duplicate entry in <text form>".
  LYR_DEFINE_EXCEPTION(IncorrectEntryList, Exception);

  // A minimal ACL with every word 0 and its hash computed.
  LyrAcl();
  // An extended ACL (not minimal, also with no entries): the entries are sorted by (type, id,
  // permissions). Throws IncorrectEntryList when two entries share type and id.
  LyrAcl(uint16_t owner, uint16_t group, uint16_t other, uint16_t flags, uint16_t mask,
         std::vector<Entry> entries);

  // Text form: "X", "/u::", "/g::", "/o::", "/f::" with the four words in lowercase hex, and
  // when not minimal "/m::" with the mask and "/u:<id>:<perms>" or "/g:<id>:<perms>" per entry.
  std::string toString() const;
  // Reads the text form or the older octal form ("A" + three octal digits, optionally
  // "/g::<digit>" and named entries with one octal digit). Throws
  // IncorrectStringRepresentationException.
  static LyrAcl fromString(const std::string& text);

  // chmod: the low three bits of flags, owner, other, and of the group word (minimal ACLs) or
  // the mask (extended ones) take the mode's bits; every higher bit stays.
  void setMode(uint32_t mode);
  // Makes the ACL minimal: the mask becomes the group word; mask and entries go.
  void removeExtendedEntries();

  uint16_t owner() const { return owner_; }
  uint16_t group() const { return group_; }
  uint16_t other() const { return other_; }
  uint16_t flags() const { return flags_; }
  bool isMinimal() const { return minimal_; }
  uint16_t mask() const { return mask_; }
  const std::vector<Entry>& entries() const { return entries_; }
  uint64_t hash() const { return hash_; }

  // Recomputes the cached hash from the fields; every change of the fields ends with it.
  void updateHash();

  // Field setters for decoders: they do not sort or check the entries and do not update the
  // hash; the caller calls updateHash() once all fields are set.
  void setBaseWords(uint16_t owner, uint16_t group, uint16_t other, uint16_t flags);
  void setMinimal();
  void setExtended(uint16_t mask, std::vector<Entry> entries);

  bool operator==(const LyrAcl&) const = default;

  // Wire form of the permissions reply: the minimal flag, the four base words, and when not
  // minimal the mask and the entries (kept in the order received); the hash is recomputed.
  // Throws IncorrectDeserializationException or AclEntryTypeOutOfRangeException.
  void deserialize(WireReader& r);
  // The older wire form: u16 mode, bool extended, and when extended the owning group's byte and
  // a u32-counted list of {bool named user, u32 id, u8 permissions}. Replaces the whole ACL.
  // Throws IncorrectDeserializationException, or IncorrectEntryList for a duplicate entry.
  void deserializeLegacy(WireReader& r);

 private:
  uint16_t owner_ = 0;
  uint16_t group_ = 0;
  uint16_t other_ = 0;
  uint16_t flags_ = 0;
  bool minimal_ = true;
  uint16_t mask_ = 0;
  std::vector<Entry> entries_;
  uint64_t hash_ = 0;
};

}  // namespace lyr
