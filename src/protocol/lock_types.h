// Lock enumerations that travel in the lock messages and notices, and LockedRange, the
// byte-range lock record the client reports to the master (memory order start, end, flags;
// wire order flags, start, end). Values; any thread. Building a LockedRange from a lock with
// start >= end stops the process; the wire reader takes ranges as received.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/exception.h"
#include "protocol/serialization.h"

namespace lyr {

// Wire values: never renumber.
enum class FileLockMode : uint8_t { kExclusive = 0, kShared = 1 };
enum class BlockingMode : uint8_t { kBlocking = 0, kNonBlocking = 1 };
enum class LockSemantics : uint32_t { kWindows = 0, kPosix = 1 };
// Carried by the pushed mandatory-lock change notice: only kConfirm asks the client to
// acknowledge the change; 0 and 2 ask for nothing.
enum class ConfirmationMode : uint8_t { kNone = 0, kConfirm = 1, kInformOnly = 2 };

LYR_DEFINE_EXCEPTION(ConfirmationModeOutOfRangeException, EnumClassOutOfRangeException);

template <>
struct WireEnum<ConfirmationMode> {
  static constexpr const char* kName = "ConfirmationMode";
  static constexpr uint8_t kMax = 2;
  using OutOfRangeException = ConfirmationModeOutOfRangeException;
};

struct LockedRange {
  // Flag bits: wire values, never renumber.
  static constexpr uint32_t kShared = 0x1;
  static constexpr uint32_t kNonPosixSemantics = 0x2;
  static constexpr uint32_t kMandatory = 0x4;
  static constexpr uint64_t kWireSize = 20;
  static constexpr uint64_t kMinWireSize = kWireSize;

  LockedRange() = default;
  // The range of a lock held or requested by this client; start must be below end.
  LockedRange(uint64_t start, uint64_t end, FileLockMode mode, LockSemantics semantics,
              bool mandatory);
  // A range exactly as given, flags included (records received from the master).
  static LockedRange fromFields(uint64_t start, uint64_t end, uint32_t flags);

  bool isShared() const { return (flags & kShared) != 0; }
  bool isMandatory() const { return (flags & kMandatory) != 0; }

  bool operator==(const LockedRange&) const = default;

  uint64_t start = 0;
  uint64_t end = 0;  // first byte after the range
  uint32_t flags = 0;
};

uint64_t serializedSize(const LockedRange& range);
void serialize(WireWriter& w, const LockedRange& range);
void deserialize(WireReader& r, LockedRange& range);

}  // namespace lyr
