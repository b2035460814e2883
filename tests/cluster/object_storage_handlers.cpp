/*
 * Answers the object-storage requests sent to the test master: making, finding and deleting links
 * between files and stored objects, turning a file into a stub, and reading the object and the
 * access data behind a link. Each handler decodes its request into locals, works on the session's
 * ClusterCore and returns one reply carrying the request's message id. Two models hold the state:
 * namespaceModel has attributes, paths and the stub flag, objectStorage has the named links and
 * the link of each file. createLink stores what the other handlers look up, so it has to come
 * before makeStub, which refuses a file without a link. deleteLink removes the file's link and
 * clears the stub flag with it.
 */
#include "tests/cluster/object_storage_handlers.h"

#include "core/file_attributes.h"
#include "protocol/common_replies.h"
#include "protocol/file_messages.h"
#include "protocol/object_storage_messages.h"
#include "protocol/serialization.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/namespace_permissions.h"
#include "tests/cluster/namespace_server_messages.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

using Replies = std::vector<NetworkPacket>;
using server::readVersion0;

// The object of a file whose data lives in the object store: its length is the file's.
Replies readObject(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  // Fills the variables in the order they are listed, so the list must follow the field order of
  // the request. The other handlers decode the same way.
  readVersion0(request, cltoma::readObject::kType, "cltoma::readObject", messageId, inode);
  ClusterCore& core = session.core();
  Replies replies;
  auto link = core.objectStorage.fileLink(inode);
  NsResult<FileAttributes> file = core.namespaceModel.getattr(inode);
  // Two failures share this branch. A missing file reports the status from getattr; a file that
  // exists but has no link reports kInvalidArgument. If both apply, the missing file wins.
  if (!file.ok() || !link) {
    replies.push_back(server::versionedStatus(
        matocl::readObject::kType, messageId,
        file.ok() ? LyrStatus::kInvalidArgument : file.status));
    return replies;
  }
  // The number after the type is the version of the reply: here 1 marks the form with data. The
  // length comes from the namespace model, not from the link, so it follows later changes of the
  // file's length.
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
  // Looks up by link name, not by inode. The name is the one readObject returns, so a client asks
  // for the object first and for the access data second.
  auto access = session.core().objectStorage.access(linkName);
  if (!access) {
    // Version 0 is the failure form: the status as one byte, then two strings, of which the second
    // holds the message. Dropping the empty first string would shift the message into its place.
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

// ---- links of files, as the administration tools make and find them ----
// A client's create request names bucket, object key and region in the first, second and third
// metadata strings; the link takes the bucket's name. A file's link is made and removed by
// those who may write the file; the stub flag needs a link to read the data from.

NetworkPacket detailedStatus(uint32_t type, uint32_t messageId, LyrStatus status,
                             std::string message) {
  // Used for refusals and also by deleteLink for success, with kOk and an empty message. Version 0
  // therefore means "status only" here, not "failed".
  return buildVersionedPacket(type, 0, messageId, DetailedStatus{status, std::move(message), {}});
}

// The file a link request names, if `who` may change its link: kOk, or the refusal.
LyrStatus checkLinkableFile(const NamespaceModel& model, uint32_t inode, const Identity& who) {
  // The order of the checks decides the answer: existence, then type, then permission. A directory
  // gives kInvalidArgument even to a caller who may not write to it.
  NsResult<FileAttributes> file = model.getattr(inode);
  if (!file.ok()) return file.status;
  if (file.value.type != FileAttributes::kTypeFile) return LyrStatus::kInvalidArgument;
  if (!mayAccess(file.value, who, kMayWrite)) return LyrStatus::kPermissionDenied;
  return LyrStatus::kOk;
}

ObjectStorageLinkInfo linkInfo(const NamespaceModel& model, uint32_t inode,
                               const ObjectStorageModel::FileLink& link) {
  const auto& m = link.metadata;
  ObjectStorageLinkInfo info;
  info.path = model.pathOf(inode);
  // The five metadata strings are passed on in the order createLink stored them. ObjectStorageLink
  // takes ownership of the new metadata object.
  info.link = ObjectStorageLink(
      link.linkName, std::make_unique<ObjectStorageLink::AmazonS3Metadata>(m[0], m[1], m[2], m[3], m[4]));
  // The length is read afresh for each reply, while value2 repeats the argument given when the
  // link was made.
  info.value1 = model.getattr(inode).value.length;
  info.value2 = link.argument;
  return info;
}

Replies createLink(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0, inode = 0, uid = 0, gid = 0;
  uint64_t argument = 0;
  std::array<std::string, 5> m;
  readVersion0(request, cltoma::createObjectStorageLink::kType,
               "cltoma::createObjectStorageLink", messageId, inode, uid, gid, argument, m[0], m[1],
               m[2], m[3], m[4]);
  constexpr uint32_t kReply = matocl::createObjectStorageLink::kType;
  ClusterCore& core = session.core();
  Replies replies;
  // The request carries only uid and gid, so the full identity comes from the model. That lets
  // write permission through a supplementary group count as well.
  LyrStatus status = checkLinkableFile(core.namespaceModel, inode, core.namespaceModel.identityFor(uid, gid));
  if (status != LyrStatus::kOk) {
    replies.push_back(detailedStatus(kReply, messageId, status, "cannot link this file"));
    return replies;
  }
  // Bucket and key are required; an empty region or an empty fourth or fifth string is accepted.
  // All refusals come before the first change, so a refused request leaves both models as they
  // were.
  if (m[0].empty() || m[1].empty()) {
    replies.push_back(detailedStatus(kReply, messageId, LyrStatus::kInvalidArgument,
                                     "a bucket and an object key are required"));
    return replies;
  }
  // The first string serves as link name and as bucket. With bucket "photos", key "a/1.jpg" and
  // region "north", the named link is "photos" and the file's link holds "photos" and "a/1.jpg".
  // readObject then returns that key and link name, and linkAccess looks up "photos". Files in the
  // same bucket share one link name.
  core.objectStorage.addLink(m[0], m[0], m[2]);
  ObjectStorageModel::FileLink link{m[0], m[1], m, argument};
  core.objectStorage.linkFile(inode, link);
  replies.push_back(buildVersionedPacket(kReply, 1, messageId, linkInfo(core.namespaceModel, inode, link)));
  return replies;
}

Replies getLink(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0, inode = 0, uid = 0, gid = 0;
  readVersion0(request, cltoma::getObjectStorageLink::kType, "cltoma::getObjectStorageLink",
               messageId, inode, uid, gid);
  constexpr uint32_t kReply = matocl::getObjectStorageLink::kType;
  ClusterCore& core = session.core();
  Replies replies;
  auto link = core.objectStorage.fileLink(inode);
  // Only the file's own link is looked up, so a file that was never linked and one whose link was
  // deleted get the same answer.
  if (!link) {
    replies.push_back(detailedStatus(kReply, messageId, LyrStatus::kNoSuchFileOrDirectory,
                                     "the file has no object-storage link"));
    return replies;
  }
  replies.push_back(buildVersionedPacket(kReply, 1, messageId, linkInfo(core.namespaceModel, inode, *link)));
  return replies;
}

Replies deleteLink(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0, inode = 0, uid = 0, gid = 0;
  uint64_t argument = 0;
  readVersion0(request, cltoma::deleteObjectStorageLink::kType,
               "cltoma::deleteObjectStorageLink", messageId, inode, uid, gid, argument);
  constexpr uint32_t kReply = matocl::deleteObjectStorageLink::kType;
  ClusterCore& core = session.core();
  Replies replies;
  LyrStatus status = checkLinkableFile(core.namespaceModel, inode, core.namespaceModel.identityFor(uid, gid));
  // Looked at only once the caller has passed the checks, so someone who may not write the file
  // gets kPermissionDenied whether or not a link exists.
  if (status == LyrStatus::kOk && !core.objectStorage.fileLink(inode)) {
    status = LyrStatus::kNoSuchFileOrDirectory;
  }
  if (status == LyrStatus::kOk) {
    // Without its link a stub would have no data to read: it becomes an ordinary file again.
    core.objectStorage.unlinkFile(inode);
    core.namespaceModel.setObjectStorageStub(inode, false);
  }
  replies.push_back(detailedStatus(kReply, messageId, status, status == LyrStatus::kOk ? "" : "cannot delete the link"));
  return replies;
}

// Criteria: "bucket", "key" and "region" must equal the link's; an unknown criterion is refused.
Replies findLinks(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0, inode = 0, uid = 0, gid = 0;
  uint64_t argument = 0;
  std::map<std::string, std::string> criteria;
  readVersion0(request, cltoma::findObjectStorageLinks::kType, "cltoma::findObjectStorageLinks",
               messageId, inode, uid, gid, argument, criteria);
  constexpr uint32_t kReply = matocl::findObjectStorageLinks::kType;
  // Maps each criterion to its index in the metadata strings, and must match the order in which
  // createLink receives them: bucket 0, key 1, region 2.
  static const std::map<std::string, size_t> kFields{{"bucket", 0}, {"key", 1}, {"region", 2}};
  ClusterCore& core = session.core();
  Replies replies;
  // All names are checked before the search starts. This is what keeps kFields.at() below from
  // throwing, and it refuses an unknown criterion even when no file would have matched.
  for (const auto& [name, value] : criteria) {
    if (!kFields.contains(name)) {
      replies.push_back(detailedStatus(kReply, messageId, LyrStatus::kInvalidArgument,
                                       "unknown criterion " + name));
      return replies;
    }
  }
  NsResult<FileAttributes> directory = core.namespaceModel.getattr(inode);
  LyrStatus status = directory.status;
  if (status == LyrStatus::kOk && directory.value.type != FileAttributes::kTypeDirectory) {
    status = LyrStatus::kNotADirectory;
  }
  if (status != LyrStatus::kOk) {
    replies.push_back(detailedStatus(kReply, messageId, status, "cannot search there"));
    return replies;
  }
  std::string prefix = core.namespaceModel.pathOf(inode);
  // The closing slash keeps the match to whole path components: "/data" becomes "/data/", which
  // accepts "/data/x/f" but not "/database/f". A path that already ends in a slash, such as "/",
  // stays as it is.
  if (prefix.back() != '/') prefix += '/';
  std::vector<ObjectStorageLinkInfo> found;
  for (const auto& [file, link] : core.objectStorage.fileLinks()) {
    std::string path = core.namespaceModel.pathOf(file);
    // A prefix test finds files at any depth below the directory, not just its direct entries. A
    // file with an empty path never matches, since the prefix ends in a slash.
    if (!path.starts_with(prefix)) continue;
    bool matches = true;
    // All criteria must hold, compared as exact strings. With bucket "photos" and region "north",
    // a link to "photos" in "south" is left out. Without criteria, each linked file below the
    // directory is returned.
    for (const auto& [name, value] : criteria) matches = matches && link.metadata[kFields.at(name)] == value;
    if (matches) found.push_back(linkInfo(core.namespaceModel, file, link));
  }
  // Finding nothing is a success too: the reply is version 1 with an empty list.
  replies.push_back(buildVersionedPacket(kReply, 1, messageId, found));
  return replies;
}

Replies makeStub(ServerSession& session, const NetworkPacket& request) {
  uint32_t messageId = 0, inode = 0, uid = 0, gid = 0;
  uint64_t argument = 0;
  readVersion0(request, cltoma::makeObjectStorageStub::kType, "cltoma::makeObjectStorageStub",
               messageId, inode, uid, gid, argument);
  ClusterCore& core = session.core();
  LyrStatus status = checkLinkableFile(core.namespaceModel, inode, core.namespaceModel.identityFor(uid, gid));
  // A missing link is kInvalidArgument here but kNoSuchFileOrDirectory in deleteLink: there the
  // link is what the request names, here it is a condition on the file.
  if (status == LyrStatus::kOk && !core.objectStorage.fileLink(inode)) {
    status = LyrStatus::kInvalidArgument;  // nothing to hold its data
  }
  // The model may still refuse, so its status replaces the kOk and goes to the client.
  if (status == LyrStatus::kOk) status = core.namespaceModel.setObjectStorageStub(inode, true);
  Replies replies;
  replies.push_back(server::versionedStatus(matocl::makeObjectStorageStub::kType, messageId, status));
  return replies;
}

}  // namespace

// A handler is reached only through its entry here, under the type it also passes to readVersion0.
// All are registered with kOnMaster.
void addObjectStorageHandlers(MasterDispatch& dispatch) {
  dispatch.add(cltoma::readObject::kType, kOnMaster, readObject);
  dispatch.add(cltoma::getObjectStorageLinkAccess::kType, kOnMaster, linkAccess);
  dispatch.add(cltoma::createObjectStorageLink::kType, kOnMaster, createLink);
  dispatch.add(cltoma::getObjectStorageLink::kType, kOnMaster, getLink);
  dispatch.add(cltoma::deleteObjectStorageLink::kType, kOnMaster, deleteLink);
  dispatch.add(cltoma::findObjectStorageLinks::kType, kOnMaster, findLinks);
  dispatch.add(cltoma::makeObjectStorageStub::kType, kOnMaster, makeStub);
}

}  // namespace lyr::test
