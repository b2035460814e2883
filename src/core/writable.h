// Writable: anything a packet writer can send as raw bytes in place (whole packets, data cache
// blocks). The bytes stay valid and unchanged while the writer holds its shared reference.
#pragma once

#include <cstdint>

namespace lyr {

class Writable {
 public:
  virtual ~Writable() = default;
  // The first byte to send.
  virtual const uint8_t* data() const = 0;
  // The number of bytes to send.
  virtual uint32_t size() const = 0;
};

}  // namespace lyr
