// The status forms of a reply read together with the reply's type check, for the message
// readers that name their reply ("matocl::getQuota"). Stateless; any thread. Throw
// IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/common_replies.h"
#include "protocol/packet.h"

namespace lyr {

struct MessageIdAndDetailedStatus {
  uint32_t messageId = 0;
  DetailedStatus status;
};

// Type check, then the status form of the type's family: legacy (message id, status; a
// 5-byte payload) or versioned (version 0, message id, status; a 9-byte payload).
MessageIdAndStatus readStatusForm(std::span<const uint8_t> packet, uint32_t expectedType,
                                  std::string_view messageName);
// Type check, then version 0, message id and a DetailedStatus, nothing after it.
MessageIdAndDetailedStatus readDetailedStatusForm(std::span<const uint8_t> packet,
                                                  uint32_t expectedType,
                                                  std::string_view messageName);

}  // namespace lyr
