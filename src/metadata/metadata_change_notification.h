// A metadata change the master pushes to subscribed clients (matocl::metadataChanged), and the
// reader of its packet in the four versions the master sends. Plain values and stateless
// functions: any thread. The reader throws IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lyr {

struct MetadataChangeNotification {
  uint32_t id = 0;
  std::string directory;    // versions 2 and 3
  std::string path;         // versions 1 to 3
  uint16_t flags = 0;       // the change bits of metadata_event
  uint32_t extraFlags = 0;  // version 3

  // Bit of extraFlags: the receiver keeps its caches as they are.
  static constexpr uint32_t kKeepCaches = 0x1;

  bool operator==(const MetadataChangeNotification&) const = default;
};

namespace matocl::metadataChanged {
inline constexpr uint32_t kType = 4558;
// Versions 0 (id, flags), 1 (id, path, flags), 2 (id, path, directory, flags) and 3 (id, path,
// directory, flags, extraFlags), nothing after the last field. A packet of any other version
// reads as the empty notification.
MetadataChangeNotification deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::metadataChanged

}  // namespace lyr
