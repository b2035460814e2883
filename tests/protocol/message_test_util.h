// Helpers for the message-table tests: text pieces of hand-written packets, a check that a
// reader refuses every proper prefix of a golden reply, and a table of malformed replies.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/exception.h"
#include "protocol/packet.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test {

// The bytes of a text, without length or terminator.
inline std::vector<uint8_t> ascii(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Hex pieces and text pieces in order: packet({hexBytes("00 01"), ascii("ab")}).
inline NetworkPacket packet(std::initializer_list<std::vector<uint8_t>> parts) {
  return NetworkPacket(concat(parts));
}

using PacketReader = std::function<void(const NetworkPacket&)>;

// Every proper prefix of `golden` (the header's length field left as it is) is refused with
// IncorrectDeserializationException and nothing else.
inline void expectEveryPrefixRefused(const std::vector<uint8_t>& golden, const PacketReader& read) {
  for (size_t size = 0; size < golden.size(); ++size) {
    SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
    NetworkPacket prefix(std::vector<uint8_t>(golden.begin(), golden.begin() + size));
    EXPECT_THROW(read(prefix), IncorrectDeserializationException);
  }
}

// A malformed reply and the text its reader refuses it with.
struct MalformedReply {
  const char* name;
  std::vector<uint8_t> bytes;
  PacketReader read;
  const char* text;
};

// Each reply is refused with IncorrectDeserializationException carrying its text.
inline void expectMalformedRepliesRefused(std::span<const MalformedReply> cases) {
  for (const MalformedReply& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(NetworkPacket(c.bytes)); },
                                                           c.text);
  }
}

}  // namespace lyr::test
