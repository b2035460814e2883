// Helpers for the message tests: the one-byte faults every golden reply must survive, and the
// table of status-form replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/exception.h"
#include "protocol/common_replies.h"
#include "protocol/wire_limits.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test {

using PacketReaderFn = std::function<void(std::span<const uint8_t>)>;

// Every strict prefix of a valid reply ends inside a field; one byte more is left over.
inline void expectPrefixesAndTrailingByteRefused(const std::vector<uint8_t>& golden,
                                                 const PacketReaderFn& read) {
  for (size_t length = 0; length < golden.size(); ++length) {
    SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
    std::vector<uint8_t> prefix(golden.begin(), golden.begin() + length);
    expectThrowWithText<IncorrectDeserializationException>([&] { read(prefix); },
                                                          wire_text::kUnexpectedEnd);
  }
  SCOPED_TRACE("one trailing byte");
  std::vector<uint8_t> longer = golden;
  longer.push_back(0);
  expectThrowWithText<IncorrectDeserializationException>([&] { read(longer); },
                                                        wire_text::kBufferTooLong);
}

// A status-form reply: its reader, golden bytes, and the message id and status they carry.
struct StatusReplyCase {
  const char* name;
  MessageIdAndStatus (*read)(std::span<const uint8_t>);
  const char* hex;
  uint32_t messageId;
  LyrStatus status;
};

// Each reply decodes to its message id and status, and its prefixes and one byte more are
// refused.
inline void expectStatusRepliesDecode(std::span<const StatusReplyCase> cases) {
  for (const StatusReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = hexBytes(c.hex);
    const MessageIdAndStatus reply = c.read(bytes);
    EXPECT_EQ(reply.messageId, c.messageId);
    EXPECT_EQ(reply.status, c.status);
    expectPrefixesAndTrailingByteRefused(bytes, [&](auto packet) { c.read(packet); });
  }
}

}  // namespace lyr::test
