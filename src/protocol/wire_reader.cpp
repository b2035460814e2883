/*
 * Holds the reader's out-of-line parts: the size limit at the start, the leftover check at the end
 * and the shared throw.
 */
#include "protocol/wire_reader.h"

#include "protocol/wire_limits.h"

namespace lyr {

WireReader WireReader::forPayload(std::span<const uint8_t> payload) {
  // A body of exactly 512 MiB still passes.
  if (payload.size() > kMaxPayloadSize) {
    throw IncorrectDeserializationException(wire_text::kTooMuchData);
  }
  return WireReader(payload);
}

void WireReader::expectEnd() const {
  if (bytesLeft() != 0) throw IncorrectDeserializationException(wire_text::kBufferTooLong);
}

void WireReader::throwUnexpectedEnd() {
  throw IncorrectDeserializationException(wire_text::kUnexpectedEnd);
}

}  // namespace lyr
