// Shared by the protocol fuzz targets: runs one reader over fuzzer bytes and lets only the
// decoder's own exceptions pass. Anything else (another exception, a crash, a leak, an
// allocation past the fuzzer's limit) ends the run as a finding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/exception.h"
#include "protocol/packet.h"

namespace lyr::fuzz {

template <class Reader>
void expectOnlyDecoderErrors(Reader&& reader) {
  try {
    reader();
  } catch (const IncorrectDeserializationException&) {
    // A malformed input refused: the expected outcome.
  }
}

// A packet of `type` whose payload is `payload`, with a consistent length field.
inline std::vector<uint8_t> framed(uint32_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet;
  WireWriter w(packet);
  w.u32(type);
  w.u32(static_cast<uint32_t>(payload.size()));
  w.raw(payload);
  return packet;
}

}  // namespace lyr::fuzz
