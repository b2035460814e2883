#include "tests/cluster/object_storage_handlers.h"

#include "protocol/file_messages.h"
#include "protocol/object_storage_messages.h"
#include "protocol/serialization.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/namespace_server_messages.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

using Replies = std::vector<NetworkPacket>;

template <class... Fields>
void readVersion0(const NetworkPacket& packet, uint32_t type, const char* name,
                  Fields&... fields) {
  verifyPacketType(packet.bytes(), type, name);
  verifyPacketVersion(packet.bytes(), 0);
  WireReader r = openPayload(packet.bytes());
  deserializeFields(r, fields...);
  r.expectEnd();
}

// The object of a file whose data lives in the object store: its length is the file's.
Replies readObject(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  readVersion0(request, cltoma::readObject::kType, "cltoma::readObject", messageId, inode);
  ClusterCore& core = session.core();
  Replies replies;
  auto link = core.objectStorage.fileLink(inode);
  NsResult<FileAttributes> file = core.namespaceModel.getattr(inode);
  if (!file.ok() || !link) {
    replies.push_back(server::versionedStatus(
        matocl::readObject::kType, messageId,
        file.ok() ? LyrStatus::kInvalidArgument : file.status));
    return replies;
  }
  replies.push_back(buildVersionedPacket(matocl::readObject::kType, 1, messageId,
                                         file.value.length, link->objectKey, link->linkName));
  return replies;
}

Replies linkAccess(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0;
  std::string linkName;
  readVersion0(request, cltoma::getObjectStorageLinkAccess::kType,
               "cltoma::getObjectStorageLinkAccess", messageId, linkName);
  Replies replies;
  auto access = session.core().objectStorage.access(linkName);
  if (!access) {
    replies.push_back(buildVersionedPacket(matocl::getObjectStorageLinkAccess::kType, 0,
                                           messageId, static_cast<uint8_t>(LyrStatus::kNoSuchFileOrDirectory),
                                           std::string(), std::string("no such link")));
    return replies;
  }
  replies.push_back(buildVersionedPacket(
      matocl::getObjectStorageLinkAccess::kType, 1, messageId, access->bucket, access->region,
      access->accessKeyId, access->secretAccessKey, access->sessionToken,
      static_cast<uint64_t>(access->expiration)));
  return replies;
}

}  // namespace

void addObjectStorageHandlers(MasterDispatch& dispatch) {
  dispatch.add(cltoma::readObject::kType, kOnMaster, readObject);
  dispatch.add(cltoma::getObjectStorageLinkAccess::kType, kOnMaster, linkAccess);
}

}  // namespace lyr::test
