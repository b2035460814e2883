/*
 * Builds the requests for object storage links and reads the master's replies. A request is its
 * type, a version word and its fields in wire order, starting with the message id that the reply
 * readers return as well. Where a reply has both a status form and a data form, the caller has to
 * choose the matching reader, since each form has its own version. The data readers share one
 * sequence: check and open the packet, read the fields, then insist that nothing is left over.
 */
#include "protocol/object_storage_messages.h"

namespace lyr {

namespace {

constexpr uint32_t kRequestVersion = 0;
// Version of the data form of a reply; version 0 is taken by the detailed status form, so the two
// must stay different.
constexpr uint32_t kDataVersion = 1;

// Shared by the create and get replies, which have the same data form. The name is used only for
// error text.
matocl::MessageIdAndLinkInfo readLinkInfo(std::span<const uint8_t> packet, uint32_t type,
                                          std::string_view name) {
  WireReader r = openReply(packet, type, name, kDataVersion);
  matocl::MessageIdAndLinkInfo reply;
  deserializeFields(r, reply.messageId, reply.info);
  // Bytes left after the last field mean that the packet does not have the expected layout, so it
  // is refused instead of being half read.
  r.expectEnd();
  return reply;
}

}  // namespace

// Has to list the same fields as serialize and deserialize below. With all strings empty the size
// is 5 + 31 + 2 * 8 = 52, the record's kMinWireSize.
uint64_t serializedSize(const ObjectStorageLinkInfo& info) {
  return serializedSizeOf(info.path, info.link, info.value1, info.value2);
}

void serialize(WireWriter& w, const ObjectStorageLinkInfo& info) {
  serializeFields(w, info.path, info.link, info.value1, info.value2);
}

// Also reads the elements of the link vector in a findObjectStorageLinks reply. An exception from
// the link itself passes through to the caller.
void deserialize(WireReader& r, ObjectStorageLinkInfo& info) {
  deserializeFields(r, info.path, info.link, info.value1, info.value2);
}

namespace cltoma {

NetworkPacket createObjectStorageLink::serialize(
    uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid, uint64_t argument,
    const ObjectStorageLink::AmazonS3Metadata& metadata) {
  // The strings go out in the order 1 to 5, unlike the text form, which puts 4 before 3.
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, argument,
                              metadata.parameter1(), metadata.parameter2(),
                              metadata.parameter3(), metadata.parameter4(),
                              metadata.parameter5());
}

NetworkPacket getObjectStorageLink::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                              uint32_t gid) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid);
}

NetworkPacket deleteObjectStorageLink::serialize(uint32_t messageId, uint32_t inode,
                                                 uint32_t uid, uint32_t gid, uint64_t argument) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, argument);
}

NetworkPacket findObjectStorageLinks::serialize(
    uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid, uint64_t argument,
    const std::map<std::string, std::string>& criteria) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, argument,
                              criteria);
}

NetworkPacket makeObjectStorageStub::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                               uint32_t gid) {
  // The message has a u64 after the gid that callers cannot set. The explicit type gives it the
  // same width as the argument of the other requests; a bare 0 would be an int.
  constexpr uint64_t kArgument = 0;
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, kArgument);
}

NetworkPacket getObjectStorageLinkAccess::serialize(uint32_t messageId,
                                                    const std::string& linkKey) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, linkKey);
}

}  // namespace cltoma

namespace matocl {

MessageIdAndDetailedStatus createObjectStorageLink::deserializeDetailedStatus(
    std::span<const uint8_t> packet) {
  // kType is found in the matocl namespace of this function, so it is the reply type 4625 and not
  // the request type 4624.
  return readDetailedStatusForm(packet, kType, "matocl::createObjectStorageLink");
}

MessageIdAndLinkInfo createObjectStorageLink::deserialize(std::span<const uint8_t> packet) {
  return readLinkInfo(packet, kType, "matocl::createObjectStorageLink");
}

MessageIdAndDetailedStatus getObjectStorageLink::deserializeDetailedStatus(
    std::span<const uint8_t> packet) {
  return readDetailedStatusForm(packet, kType, "matocl::getObjectStorageLink");
}

MessageIdAndLinkInfo getObjectStorageLink::deserialize(std::span<const uint8_t> packet) {
  return readLinkInfo(packet, kType, "matocl::getObjectStorageLink");
}

MessageIdAndDetailedStatus deleteObjectStorageLink::deserializeDetailedStatus(
    std::span<const uint8_t> packet) {
  // Success and failure both arrive in this form, so the caller has to look at the status; a
  // normal return does not mean that the link is gone.
  return readDetailedStatusForm(packet, kType, "matocl::deleteObjectStorageLink");
}

MessageIdAndDetailedStatus findObjectStorageLinks::deserializeDetailedStatus(
    std::span<const uint8_t> packet) {
  return readDetailedStatusForm(packet, kType, "matocl::findObjectStorageLinks");
}

findObjectStorageLinks::Reply findObjectStorageLinks::deserialize(
    std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::findObjectStorageLinks", kDataVersion);
  Reply reply;
  // The links are read into a local reply, so one bad link makes the whole call throw and no
  // partial list gets out.
  deserializeFields(r, reply.messageId, reply.links);
  r.expectEnd();
  return reply;
}

MessageIdAndStatus makeObjectStorageStub::deserialize(std::span<const uint8_t> packet) {
  // Reads the plain status form, not the detailed one that the other replies here use.
  return readStatusForm(packet, kType, "matocl::makeObjectStorageStub");
}

MessageIdAndDetailedStatus getObjectStorageLinkAccess::deserializeDetailedStatus(
    std::span<const uint8_t> packet) {
  return readDetailedStatusForm(packet, kType, "matocl::getObjectStorageLinkAccess");
}

getObjectStorageLinkAccess::Reply getObjectStorageLinkAccess::deserialize(
    std::span<const uint8_t> packet) {
  // Given a version 0 reply, this throws on the version check; such a packet belongs to
  // deserializeDetailedStatus.
  WireReader r =
      openReply(packet, kType, "matocl::getObjectStorageLinkAccess", kDataVersion);
  Reply reply;
  deserializeFields(r, reply.messageId, reply.access);
  r.expectEnd();
  return reply;
}

}  // namespace matocl

}  // namespace lyr
