// Feeds arbitrary bytes to every reader of the extended-attribute, ACL and permission replies,
// the namespace and attribute replies and the file, chunk and truncation replies, and to the
// records they carry (ACL blocks, permission changes, chunk locations, open-inode entries).
// Input: one selector byte, then the payload; the packet is framed with the selected reader's
// type so that the fuzzer reaches the fields. The whole input is also read as a packet as it is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "fuzz/protocol_fuzz_support.h"
#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/xattr_acl_messages.h"

namespace {

using lyr::NetworkPacket;
using lyr::WireReader;
using lyr::fuzz::expectOnlyDecoderErrors;
using Reader = std::function<void(const NetworkPacket&)>;

struct Target {
  uint32_t type;
  Reader read;
};

// Whatever a chunk reply accepts must be safe for the read path to use.
void useLocations(const std::vector<lyr::ChunkPartWithAddress>& locations) {
  for (const auto& location : locations) {
    location.chunkPart.toString();
    location.chunkPart.getNumberOfBlocks(1024);
    location.chunkPart.getLength(64u << 20);
    location.address.toString();
  }
}

// Reads a record over the payload alone, as a payload reader would.
template <class Record>
Reader payloadRecord() {
  return [](const NetworkPacket& p) {
    WireReader r = WireReader::forPayload(p.bytes().subspan(std::min<size_t>(8, p.size())));
    Record record{};
    deserialize(r, record);
    r.expectEnd();
  };
}

namespace m = lyr::matocl;

const Target kTargets[] = {
    // extended attributes, ACLs and permissions
    {m::getxattr::kType, [](auto& p) { m::getxattr::deserializeValue(p); }},
    {m::getxattr::kType, [](auto& p) { m::getxattr::deserializeLength(p); }},
    {m::setxattr::kType, [](auto& p) { m::setxattr::deserialize(p); }},
    {m::setAcl::kType, [](auto& p) { m::setAcl::deserialize(p); }},
    {m::getAcl::kType, [](auto& p) { m::getAcl::deserialize(p); }},
    {m::deleteAcl::kType, [](auto& p) { m::deleteAcl::deserialize(p); }},
    {m::getPermissions::kType, [](auto& p) { m::getPermissions::deserialize(p); }},
    {m::setPermissions::kType, [](auto& p) { m::setPermissions::deserialize(p); }},
    {0, payloadRecord<lyr::PermissionsChange>()},
    {0,
     [](const NetworkPacket& p) {
       WireReader r(p.bytes().subspan(std::min<size_t>(8, p.size())));
       lyr::LyrAcl acl;
       acl.deserialize(r);
     }},
    // namespace and attributes
    {m::fsStats::kType, [](auto& p) { m::fsStats::deserialize(p); }},
    {m::access::kType, [](auto& p) { m::access::deserialize(p); }},
    {m::setattr::kType, [](auto& p) { m::setattr::deserialize(p); }},
    {m::readlink::kType, [](auto& p) { m::readlink::deserialize(p); }},
    {m::symlink::kType, [](auto& p) { m::symlink::deserialize(p); }},
    {m::unlinkLegacy::kType, [](auto& p) { m::unlinkLegacy::deserialize(p); }},
    {m::rmdirLegacy::kType, [](auto& p) { m::rmdirLegacy::deserialize(p); }},
    {m::renameLegacy::kType, [](auto& p) { m::renameLegacy::deserialize(p); }},
    {m::link::kType, [](auto& p) { m::link::deserialize(p); }},
    {m::getDir::kType, [](auto& p) { m::getDir::deserialize(p); }},
    {m::makeSnapshot::kType, [](auto& p) { m::makeSnapshot::deserialize(p); }},
    {m::lookupPath::kType, [](auto& p) { m::lookupPath::deserialize(p); }},
    {m::mknod::kType, [](auto& p) { m::mknod::deserialize(p); }},
    {m::mkdir::kType, [](auto& p) { m::mkdir::deserialize(p); }},
    {m::canUnlink::kType, [](auto& p) { m::canUnlink::deserialize(p); }},
    {m::canRmdir::kType, [](auto& p) { m::canRmdir::deserialize(p); }},
    {m::unlink::kType, [](auto& p) { m::unlink::deserialize(p); }},
    {m::rmdir::kType, [](auto& p) { m::rmdir::deserialize(p); }},
    {m::rename::kType, [](auto& p) { m::rename::deserialize(p); }},
    {m::exchangeData::kType, [](auto& p) { m::exchangeData::deserialize(p); }},
    // files, chunks and truncation
    {m::open::kType, [](auto& p) { m::open::deserialize(p); }},
    {m::sharingOpen::kType, [](auto& p) { m::sharingOpen::deserialize(p); }},
    {m::release::kType, [](auto& p) { m::release::deserialize(p); }},
    {m::updateAccess::kType, [](auto& p) { m::updateAccess::deserialize(p); }},
    {m::readChunk::kType,
     [](auto& p) {
       auto reply = m::readChunk::deserialize(p);
       if (auto* data = std::get_if<m::readChunk::Reply>(&reply))
         useLocations(data->info.locations);
     }},
    {m::writeChunk::kType,
     [](auto& p) {
       auto reply = m::writeChunk::deserialize(p);
       if (auto* data = std::get_if<m::writeChunk::Reply>(&reply))
         useLocations(data->info.locations);
     }},
    {m::writeChunkEnd::kType, [](auto& p) { m::writeChunkEnd::deserialize(p); }},
    {m::truncate::kType, [](auto& p) { m::truncate::deserialize(p); }},
    {m::truncateEnd::kType, [](auto& p) { m::truncateEnd::deserialize(p); }},
    {m::readObject::kType, [](auto& p) { m::readObject::deserialize(p); }},
    {0, payloadRecord<std::vector<lyr::ReservedInode>>()},
};
constexpr size_t kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (input.empty()) return 0;
  const Target& target = kTargets[input[0] % kTargetCount];
  NetworkPacket framed(lyr::fuzz::framed(target.type, input.subspan(1)));
  expectOnlyDecoderErrors([&] { target.read(framed); });
  NetworkPacket raw(std::vector<uint8_t>(input.begin(), input.end()));
  expectOnlyDecoderErrors([&] { target.read(raw); });
  return 0;
}
