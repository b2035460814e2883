// Wire forms of the core records that many messages carry: FileAttributes (35-byte legacy form
// or 47-byte packed form, told apart by the top bit of the first byte), LyrVersion (u16 major,
// u8 minor, u8 micro) and NetworkAddress (u32 IPv4, u16 port). Stateless; readers throw
// IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/file_attributes.h"
#include "core/lyr_version.h"
#include "core/network_address.h"
#include "protocol/serialization.h"

namespace lyr {

inline constexpr uint64_t kLegacyFileAttributesSize = 35;
inline constexpr uint64_t kPackedFileAttributesSize = 47;
// The only pack version of the packed form.
inline constexpr uint32_t kFileAttributesPackVersion = 1;

// Reads either form; flags stay 0 when the 35-byte form was read.
void deserialize(WireReader& r, FileAttributes& attributes);
// Writes the packed form, which carries every field.
uint64_t serializedSize(const FileAttributes& attributes);
void serialize(WireWriter& w, const FileAttributes& attributes);
// Writes the 35-byte form, without flags.
void serializeLegacyFileAttributes(WireWriter& w, const FileAttributes& attributes);
constexpr uint64_t minWireSize(std::type_identity<FileAttributes>) {
  return kLegacyFileAttributesSize;
}

uint64_t serializedSize(const LyrVersion& version);
void serialize(WireWriter& w, const LyrVersion& version);
void deserialize(WireReader& r, LyrVersion& version);
constexpr uint64_t minWireSize(std::type_identity<LyrVersion>) { return 4; }

uint64_t serializedSize(const NetworkAddress& address);
void serialize(WireWriter& w, const NetworkAddress& address);
void deserialize(WireReader& r, NetworkAddress& address);
constexpr uint64_t minWireSize(std::type_identity<NetworkAddress>) { return 6; }

}  // namespace lyr
