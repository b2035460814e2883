// The wire backend of the comparison clients.
#include "tests/cluster/namespace_wire_backend.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/xattr_acl_messages.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/test_cluster.h"
#include "tests/cluster/wire_test_client.h"

namespace lyr::test {

namespace {

// The data of a reply that has a status form, or its status.
template <class Data, class Convert>
auto fromReply(const StatusOr<Data>& reply, Convert convert)
    -> NsResult<decltype(convert(std::declval<const Data&>()))> {
  // A status reply ends up in NsResult's failure constructor, so convert never sees one. The
  // result type follows from what convert returns: a lambda returning a string gives
  // NsResult<std::string>, one returning true gives NsResult<bool>.
  if (const auto* status = std::get_if<MessageIdAndStatus>(&reply)) return status->status;
  return convert(std::get<Data>(reply));
}

NodeEntry toNode(const MessageIdInodeAndAttributes& reply) {
  return NodeEntry{reply.inode, reply.attributes};
}

// The methods build each request with kMessageIdPlaceholder as its id, and exchange() puts the
// real id in just before sending. A new method has to do the same and go through exchange(),
// otherwise it skips both the id check and the update of the caller's groups.
class WireBackend : public NamespaceBackend {
 public:
  // The cluster is held by reference, not owned. The address of server 0 is read once, here, for
  // the one connection that serves all calls.
  explicit WireBackend(TestCluster& cluster)
      : cluster_(cluster), client_(cluster.serverAddress(0)) {}

  NsResult<LookupPathResult> lookupPath(const Identity& who, uint32_t start,
                                        const std::string& path) override {
    // Both symlink flags are sent, so the request states its link handling explicitly. The caller
    // travels as uid and gid at the end of the request; exchange() takes the same identity again
    // for its groups.
    auto reply = matocl::lookupPath::deserialize(exchange(
        who, cltoma::lookupPath::build(kMessageIdPlaceholder, start, path,
                                       kLookupOverrideSymlinks | kLookupResolveSymlinks, who.uid,
                                       who.gid)));
    return fromReply(reply, [](const matocl::lookupPath::Reply& r) {
      return LookupPathResult{r.result.inode, r.result.attributes, r.result.name};
    });
  }
  NsResult<std::string> readlink(const Identity& who, uint32_t inode) override {
    auto reply = matocl::readlink::deserialize(
        exchange(who, cltoma::readlink::serialize(kMessageIdPlaceholder, inode)));
    return fromReply(reply, [](const matocl::readlink::PathReply& r) { return r.path; });
  }
  NsResult<NodeEntry> mknod(const Identity& who, uint32_t parent, const std::string& name,
                            uint8_t type, uint16_t mode, uint16_t umask, uint32_t rdev) override {
    // A name over the limit is answered here: no request goes out and no message id is used up. A
    // name of exactly kMaxNameLength bytes is sent, and so is an empty one, which leaves the
    // answer to the master.
    if (name.size() > NamespaceModel::kMaxNameLength) return LyrStatus::kNameTooLong;
    return fromReply(matocl::mknod::deserialize(exchange(
                         who, cltoma::mknod::serialize(kMessageIdPlaceholder, parent, name, type,
                                                       mode, umask, who.uid, who.gid, rdev))),
                     toNode);
  }
  NsResult<NodeEntry> mkdir(const Identity& who, uint32_t parent, const std::string& name,
                            uint16_t mode, uint16_t umask) override {
    // The same local limit as in mknod, so that an overlong name gets the same status from each
    // call that makes an entry.
    if (name.size() > NamespaceModel::kMaxNameLength) return LyrStatus::kNameTooLong;
    return fromReply(matocl::mkdir::deserialize(exchange(
                         who, cltoma::mkdir::serialize(kMessageIdPlaceholder, parent, name, mode,
                                                       umask, who.uid, who.gid, true))),
                     toNode);
  }
  NsResult<NodeEntry> symlink(const Identity& who, uint32_t parent, const std::string& name,
                              const std::string& target) override {
    // Only the entry's name is measured here; the target goes into the request whatever its
    // length.
    if (name.size() > NamespaceModel::kMaxNameLength) return LyrStatus::kNameTooLong;
    return fromReply(matocl::symlink::deserialize(exchange(
                         who, cltoma::symlink::serialize(kMessageIdPlaceholder, parent, name,
                                                         target, who.uid, who.gid))),
                     toNode);
  }
  NsResult<NodeEntry> link(const Identity& who, uint32_t inode, uint32_t parent,
                           const std::string& name) override {
    // The length check comes first, so an overlong name gives kNameTooLong even when the inode or
    // the parent does not exist.
    if (name.size() > NamespaceModel::kMaxNameLength) return LyrStatus::kNameTooLong;
    return fromReply(matocl::link::deserialize(exchange(
                         who, cltoma::link::serialize(kMessageIdPlaceholder, inode, parent, name,
                                                      who.uid, who.gid))),
                     toNode);
  }
  LyrStatus unlink(const Identity& who, uint32_t parent, const std::string& name) override {
    // unlink and rmdir share one request layout and differ in the type passed to the builder.
    // Neither checks the name's length first, unlike the calls that make entries.
    auto reply = matocl::unlink::deserialize(exchange(
        who, buildRemoveRequest(cltoma::unlink::kType, kMessageIdPlaceholder, parent, name,
                                who.uid, who.gid)));
    // The attributes in a successful reply are dropped. The lambda's true only gives fromReply a
    // value to wrap; what counts is the status, which is kOk for a data reply and the master's
    // status otherwise.
    return fromReply(reply, [](const MessageIdAndAttributes&) { return true; }).status;
  }
  LyrStatus rmdir(const Identity& who, uint32_t parent, const std::string& name) override {
    auto reply = matocl::rmdir::deserialize(exchange(
        who, buildRemoveRequest(cltoma::rmdir::kType, kMessageIdPlaceholder, parent, name,
                                who.uid, who.gid)));
    return fromReply(reply, [](const MessageIdAndAttributes&) { return true; }).status;
  }
  LyrStatus rename(const Identity& who, uint32_t sourceParent, const std::string& source,
                   uint32_t destinationParent, const std::string& destination) override {
    // Neither name is checked for length before sending. The order is source parent and name, then
    // destination parent and name; two swapped parents would still compile, as both are uint32_t.
    auto reply = matocl::rename::deserialize(
        exchange(who, cltoma::rename::serialize(kMessageIdPlaceholder, sourceParent, source,
                                                destinationParent, destination, who.uid,
                                                who.gid)));
    return fromReply(reply, [](const matocl::rename::Reply&) { return true; }).status;
  }
  NsResult<FileAttributes> setattr(const Identity& who, uint32_t inode, uint8_t setMask,
                                   uint16_t mode, uint32_t uid, uint32_t gid, uint32_t atime,
                                   uint32_t mtime) override {
    // The caller's uid and gid come before the set mask, the new owner's after the mode. All
    // values are sent whatever the mask says: with kSetMode | kSetUid (0x02 | 0x04 = 0x06) the gid
    // and both times still travel, but their bits are clear.
    auto reply = matocl::setattr::deserialize(exchange(
        who, cltoma::setattr::serialize(kMessageIdPlaceholder, inode, who.uid, who.gid, setMask,
                                        mode, uid, gid, atime, mtime, SugidClearMode::kDefault)));
    return fromReply(reply, [](const MessageIdAndAttributes& r) { return r.attributes; });
  }
  LyrStatus access(const Identity& who, uint32_t inode, uint8_t mask) override {
    // This reply has no data form, so its status is returned directly without fromReply. The mask
    // is a sum of the kMay bits: 6 asks for read (4) and write (2) together.
    return matocl::access::deserialize(
               exchange(who, serializeLegacyInodeRequest(cltoma::access::kType,
                                                         kMessageIdPlaceholder, inode, who.uid,
                                                         who.gid, mask)))
        .status;
  }
  NsResult<std::vector<DirectoryListingEntry>> readdir(const Identity& who,
                                                       uint32_t inode) override {
    auto reply = matocl::getDir::deserialize(
        exchange(who, serializeLegacyInodeRequest(cltoma::getDir::kType, kMessageIdPlaceholder,
                                                  inode, who.uid, who.gid,
                                                  cltoma::getDir::kFlags)));
    return fromReply(reply, [](const matocl::getDir::EntriesReply& r) {
      std::vector<DirectoryListingEntry> entries;
      // Entries keep the order of the reply; nothing is sorted or filtered here, so a comparison
      // that needs a fixed order has to sort for itself.
      for (const DirectoryEntry& e : r.entries) entries.push_back({e.name, e.inode, e.attributes});
      return entries;
    });
  }
  NsResult<std::string> getxattr(const Identity& who, uint32_t inode,
                                 const std::string& name) override {
    // An empty name and an overlong one get the same status, kResultTooLarge, and not the
    // kNameTooLong that mknod gives for a long file name. setxattr below uses the same rule, so
    // the two must change together.
    if (name.empty() || name.size() > NamespaceModel::kMaxNameLength) {
      return LyrStatus::kResultTooLarge;
    }
    // kReplyValue asks for the value itself, which is why the reply is read with deserializeValue.
    auto reply = matocl::getxattr::deserializeValue(
        exchange(who, cltoma::getxattr::serialize(kMessageIdPlaceholder, inode, 0, who.uid,
                                                  who.gid, name,
                                                  cltoma::getxattr::kReplyValue)));
    return fromReply(reply, [](const matocl::getxattr::ValueReply& r) { return r.value; });
  }
  LyrStatus setxattr(const Identity& who, uint32_t inode, const std::string& name,
                     const std::string& value, XattrSetMode mode) override {
    // What a client refuses before it sends anything.
    if (name.empty() || name.size() > NamespaceModel::kMaxNameLength) {
      return LyrStatus::kResultTooLarge;
    }
    // The name is judged before the value, so a call with both wrong reports the name. A value of
    // exactly kMaxXattrValue bytes is still sent. The check holds for each mode, kRemove included.
    if (value.size() > NamespaceModel::kMaxXattrValue) return LyrStatus::kValueTooBig;
    // The cast carries the number across unchanged: kReplace is sent as 2 and kRemove as 3. Both
    // enumerations must therefore number their modes alike, and the compiler will not notice if
    // one of them is renumbered.
    return matocl::setxattr::deserialize(
               exchange(who, cltoma::setxattr::serialize(kMessageIdPlaceholder, inode, 0,
                                                         who.uid, who.gid, name, value,
                                                         static_cast<SetxattrMode>(mode))))
        .status;
  }
  LyrStatus openAndRelease(const Identity& who, uint32_t inode, uint8_t flags) override {
    // Two requests on the same connection, each with its own id: if the open is sent as message 7,
    // the release is message 8.
    auto opened = matocl::open::deserialize(exchange(
        who, cltoma::open::serialize(kMessageIdPlaceholder, inode, who.uid, who.gid, flags)));
    // A refused open leaves nothing to release, so its status is the answer. After a successful
    // open the result is the status of the release.
    if (const auto* status = std::get_if<MessageIdAndStatus>(&opened)) return status->status;
    return matocl::release::deserialize(
               exchange(who, cltoma::release::serialize(kMessageIdPlaceholder, inode)))
        .status;
  }

 private:
  // Sends the request under a fresh message id and checks that the reply carries it.
  NetworkPacket exchange(const Identity& who, NetworkPacket request) {
    // Must happen before the request is sent, because the master judges it by the groups stored
    // for this uid. They are stored anew each time, so two identities with the same uid but
    // different groups can take turns on one backend.
    cluster_.core().namespaceModel.setSupplementaryGroups(who.uid, who.groups);
    // The id is taken before sending, so an exchange that throws still uses up its number and a
    // later request cannot be mistaken for it.
    uint32_t id = nextMessageId_++;
    // The request was passed by value, so only this copy gets the real id in place of the
    // placeholder.
    request.setMessageId(kMessageIdPlaceholder, id);
    NetworkPacket reply = client_.exchange(request);
    // Replies are matched strictly one to one. If message 5 were answered with id 6, the call
    // throws instead of handing the caller the result of another operation.
    if (reply.getMessageId() != id) {
      throw std::runtime_error("reply to message " + std::to_string(id) + " carries id " +
                               std::to_string(reply.getMessageId()));
    }
    return reply;
  }

  TestCluster& cluster_;
  WireTestClient client_;
  uint32_t nextMessageId_ = 1;
};

}  // namespace

std::unique_ptr<NamespaceBackend> makeWireBackend(TestCluster& cluster) {
  return std::make_unique<WireBackend>(cluster);
}

std::unique_ptr<CompareClient> makeClusterCompareClient() {
  auto cluster = std::make_shared<TestCluster>();
  // The backend keeps only a reference to the cluster. The shared pointer is therefore handed to
  // the client along with it; without that, the cluster would be destroyed when this function
  // returns.
  auto backend = makeWireBackend(*cluster);
  return std::make_unique<CompareClient>(std::move(backend), cluster);
}

}  // namespace lyr::test
