/*
 * Converts the core records to and from their wire forms, field by field in wire order. The top
 * bit of the first attribute byte selects the form, so a file type has only the lower seven bits.
 */
#include "protocol/record_serialization.h"

namespace lyr {

namespace {

constexpr uint8_t kPackedFormBit = 0x80;

// The 34 bytes common to both forms; deserialize() must read them in this same order.
void serializeCommonFields(WireWriter& w, const FileAttributes& a) {
  serializeFields(w, a.mode, a.uid, a.gid, a.atime, a.mtime, a.ctime, a.nlink, a.length);
}

}  // namespace

void deserialize(WireReader& r, FileAttributes& a) {
  // Clears flags left in a reused record, since the legacy form never assigns them.
  a = FileAttributes{};
  uint8_t first = r.u8();
  bool packed = (first & kPackedFormBit) != 0;
  a.type = first & static_cast<uint8_t>(~kPackedFormBit);
  // The && keeps a legacy record from losing four bytes of its common fields to a version read.
  if (packed && r.u32() != kFileAttributesPackVersion) {
    throw IncorrectDeserializationException("wrong version of file attributes pack");
  }
  deserializeFields(r, a.mode, a.uid, a.gid, a.atime, a.mtime, a.ctime, a.nlink, a.length);
  if (packed) a.flags = r.u64();
}

// 1 + 4 + 34 + 8 = 47, which must match what serialize() writes or the packet builder's size
// assertion fails.
uint64_t serializedSize(const FileAttributes&) { return kPackedFileAttributesSize; }

void serialize(WireWriter& w, const FileAttributes& a) {
  w.u8(a.type | kPackedFormBit);
  w.u32(kFileAttributesPackVersion);
  serializeCommonFields(w, a);
  w.u64(a.flags);
}

void serializeLegacyFileAttributes(WireWriter& w, const FileAttributes& a) {
  w.u8(a.type);
  serializeCommonFields(w, a);
}

uint64_t serializedSize(const LyrVersion&) { return 4; }

void serialize(WireWriter& w, const LyrVersion& v) { serializeFields(w, v.major, v.minor, v.micro); }

void deserialize(WireReader& r, LyrVersion& v) { deserializeFields(r, v.major, v.minor, v.micro); }

uint64_t serializedSize(const NetworkAddress&) { return 6; }

void serialize(WireWriter& w, const NetworkAddress& a) { serializeFields(w, a.ip, a.port); }

void deserialize(WireReader& r, NetworkAddress& a) { deserializeFields(r, a.ip, a.port); }

}  // namespace lyr
