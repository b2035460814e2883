// Client-master messages of the quota query: the quota of the owner (group or project) of an
// inode. Stateless: any thread. Readers throw IncorrectDeserializationException or
// QuotaOwnerTypeOutOfRangeException.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/exception.h"
#include "protocol/common_replies.h"
#include "protocol/packet.h"

namespace lyr {

// Wire values: never renumber. The client asks for kGroup and kProject.
enum class QuotaOwnerType : uint8_t { kUser = 0, kGroup = 1, kProject = 2 };

LYR_DEFINE_EXCEPTION(QuotaOwnerTypeOutOfRangeException, EnumClassOutOfRangeException);

template <>
struct WireEnum<QuotaOwnerType> {
  static constexpr const char* kName = "QuotaOwnerType";
  static constexpr uint8_t kMax = 2;
  using OutOfRangeException = QuotaOwnerTypeOutOfRangeException;
};

// One quota entry (53 bytes on the wire). Values 1 to 4 are carried uninterpreted.
struct QuotaInformation {
  static constexpr uint64_t kMinWireSize = 1 + 4 + 6 * 8;

  QuotaOwnerType ownerType = QuotaOwnerType::kUser;
  uint32_t ownerId = 0;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  uint64_t value3 = 0;
  uint64_t value4 = 0;
  uint64_t sizeLimit = 0;  // bytes; 0 means no limit
  uint64_t sizeUsed = 0;   // bytes

  bool operator==(const QuotaInformation&) const = default;
};

// The owner type byte is checked before the rest of the entry is read.
void deserialize(WireReader& r, QuotaInformation& quota);

namespace cltoma::getQuota {
inline constexpr uint32_t kType = 1541;
inline constexpr uint32_t kVersion = 2;
NetworkPacket serialize(uint32_t messageId, uint32_t uid, uint32_t gid, uint32_t inode,
                        QuotaOwnerType ownerType);
}  // namespace cltoma::getQuota

// Version 0: the status form; version 1: the entries.
namespace matocl::getQuota {
inline constexpr uint32_t kType = 1542;
struct Reply {
  uint32_t messageId = 0;
  std::vector<QuotaInformation> entries;
};
MessageIdAndStatus deserializeStatus(std::span<const uint8_t> packet);
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::getQuota

}  // namespace lyr
