// Client-master messages of the quality-of-service bandwidth requests: the client asks for
// bytes of a storage node group and the master answers with a BandwidthGrant. Stateless: any
// thread. Readers throw IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace lyr {

struct BandwidthGrant {
  uint64_t reserved = 0;      // read and ignored
  uint64_t grantedBytes = 0;  // may be less than asked for
  uint64_t validityUs = 0;    // the granted bytes expire this long after the grant arrives
  uint64_t rateWindowUs = 0;  // window over which the transfer rate is averaged
  uint64_t retryDelayUs = 0;  // after a partial grant, the earliest next request

  bool operator==(const BandwidthGrant&) const = default;
};

namespace cltoma::iolimit {
inline constexpr uint32_t kType = 1529;
inline constexpr uint32_t kVersion = 1;
NetworkPacket serialize(uint32_t messageId, uint32_t uid, uint32_t gid, const std::string& group,
                        uint64_t size);
}  // namespace cltoma::iolimit

// The reply has one form, version 1; any other version is refused.
namespace matocl::iolimit {
inline constexpr uint32_t kType = 1530;
inline constexpr uint32_t kVersion = 1;
struct Reply {
  uint32_t messageId = 0;
  BandwidthGrant grant;
};
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::iolimit

// The limited storage node groups, pushed by the master without a request. Version 1 carries
// the configuration; a packet of any other version stands for an empty one (no group limited).
namespace matocl::iolimitsConfig {
inline constexpr uint32_t kType = 1528;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kPerUidFlag = 0x1;  // limits apply per user
struct Config {
  uint64_t flags = 0;
  std::vector<std::string> groups;
  bool operator==(const Config&) const = default;
};
Config deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::iolimitsConfig

}  // namespace lyr
