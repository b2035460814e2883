// Helpers for the message tests: the one-byte faults every golden reply must survive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/exception.h"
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

}  // namespace lyr::test
