// Client-master messages that read and set the flags and the special ids of a subtree on
// behalf of local tools. The u32 argument and the two u64 flag words come from the tool and
// are passed through unchanged. Stateless: any thread. Readers throw
// IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/exception.h"
#include "protocol/common_replies.h"
#include "protocol/packet.h"

namespace lyr {

// Wire values: never renumber. The only role there is.
enum class SpecialIdRole : uint8_t { kDefault = 0 };

LYR_DEFINE_EXCEPTION(SpecialIdRoleOutOfRangeException, EnumClassOutOfRangeException);

template <>
struct WireEnum<SpecialIdRole> {
  static constexpr const char* kName = "SpecialIdRole";
  static constexpr uint8_t kMax = 0;
  using OutOfRangeException = SpecialIdRoleOutOfRangeException;
};

namespace cltoma {

namespace subtreeSetSpecialIds {
inline constexpr uint32_t kType = 4596;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint32_t argument, SpecialIdRole role, const std::vector<uint32_t>& ids);
}  // namespace subtreeSetSpecialIds

namespace subtreeGetSpecialIds {
inline constexpr uint32_t kType = 4598;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint32_t argument, SpecialIdRole role);
}  // namespace subtreeGetSpecialIds

namespace subtreeSetFlags {
inline constexpr uint32_t kType = 4638;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t flags1, uint64_t flags2);
}  // namespace subtreeSetFlags

namespace subtreeGetFlags {
inline constexpr uint32_t kType = 4640;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid);
}  // namespace subtreeGetFlags

}  // namespace cltoma

namespace matocl {

namespace subtreeSetSpecialIds {
inline constexpr uint32_t kType = 4597;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace subtreeSetSpecialIds

// Version 0: the status form; version 1: the ids.
namespace subtreeGetSpecialIds {
inline constexpr uint32_t kType = 4599;
struct Reply {
  uint32_t messageId = 0;
  std::vector<uint32_t> ids;
};
MessageIdAndStatus deserializeStatus(std::span<const uint8_t> packet);
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace subtreeGetSpecialIds

namespace subtreeSetFlags {
inline constexpr uint32_t kType = 4639;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace subtreeSetFlags

// Version 0: the status form; version 1: the flags.
namespace subtreeGetFlags {
inline constexpr uint32_t kType = 4641;
struct Reply {
  uint32_t messageId = 0;
  uint64_t flags = 0;
};
MessageIdAndStatus deserializeStatus(std::span<const uint8_t> packet);
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace subtreeGetFlags

}  // namespace matocl

}  // namespace lyr
