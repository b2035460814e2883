/*
 * Writes a length prefix as wide as L and then the raw bytes, reads that form back, and
 * instantiates both widths here because the header only declares these bodies.
 */
#include "protocol/pelmora_string.h"

#include "core/logging.h"
#include "protocol/wire_limits.h"
#include "protocol/wire_reader.h"
#include "protocol/wire_writer.h"

namespace lyr {

template <class L>
void PelmoraString<L>::serialize(WireWriter& w) const {
  LYR_ASSERT(length() <= maxLength());
  if constexpr (sizeof(L) == 1) {
    w.u8(static_cast<uint8_t>(length()));
  } else {
    w.u32(static_cast<uint32_t>(length()));
  }
  w.raw({reinterpret_cast<const uint8_t*>(data()), length()});
}

template <class L>
void PelmoraString<L>::deserialize(WireReader& r) {
  uint64_t length = sizeof(L) == 1 ? r.u8() : r.u32();
  // A prefix of 5 with 3 bytes left throws here, before assign(), so the old contents survive.
  if (length > r.bytesLeft()) {
    throw IncorrectDeserializationException(wire_text::kPelmoraStringTooShort);
  }
  auto bytes = r.take(length);
  assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template class PelmoraString<uint8_t>;
template class PelmoraString<uint32_t>;

}  // namespace lyr
