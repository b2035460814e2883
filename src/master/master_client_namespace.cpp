// MasterClient namespace and attribute operations: statistics, access checks, look-ups,
// links, node creation, renames, removals, data exchange, snapshots, setattr, readDir.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "master/master_client.h"
#include "master/master_client_internal.h"

namespace lyr {

using namespace master_client_detail;

namespace {

// The look-up flags for a symlink mode: none for the master's own setting, else the override
// bit, with the resolve bit for mode 2.
uint8_t lookupFlags(int symlinkMode) {
  if (symlinkMode == kSymlinkModeMasterSetting) {
    return 0;
  }
  // The resolve bit is added only on top of the override bit. kSymlinkModeClient thus yields the
  // override bit alone, kSymlinkModeMaster yields both, and the master's own setting has already
  // returned 0 above.
  uint8_t flags = kLookupOverrideSymlinks;
  if (symlinkMode == kSymlinkModeMaster) {
    flags |= kLookupResolveSymlinks;
  }
  return flags;
}

// The setting is phrased from the client's side: kAlways selects the client mode and kNever the
// master mode. kAuto leaves the switch and ends at the master's own setting, which lookupFlags
// turns into no flags at all.
int configuredSymlinkMode() {
  switch (gConfiguration->clientSymlinks) {
    case ClientSymlinks::kAlways:
      return kSymlinkModeClient;
    case ClientSymlinks::kNever:
      return kSymlinkModeMaster;
    case ClientSymlinks::kAuto:
      break;
  }
  return kSymlinkModeMasterSetting;
}

// Common last step of the calls whose reply holds one node: symlink, link, mknod, mkdir and
// renameLegacy.
NodeInfo nodeOf(const MessageIdInodeAndAttributes& reply) {
  return NodeInfo{reply.inode, reply.attributes};
}

}  // namespace

// The reply is read directly as data with no status branch, so a failure can reach the caller only
// as an exception. No caller identity is sent.
LyrVolumeStats MasterClient::getStatistics() {
  return wrapFailures("getStatistics", [&] {
    return roundTrip(cltoma::fsStats::serialize(kMessageIdPlaceholder), matocl::fsStats::kType,
                     matocl::fsStats::deserialize)
        .stats;
  });
}

// A denial is thrown and not returned, unlike in canUnlink and canRmdir. The mask fills the last
// field of the legacy inode request, the place where readDir puts its flags.
void MasterClient::access(uint32_t inode, uint8_t mask) {
  const LyrStatus status = wrapFailures("access", [&] {
    return roundTrip(serializeLegacyInodeRequest(cltoma::access::kType, kMessageIdPlaceholder,
                                                 inode, callerUid(), callerGid(), mask),
                     matocl::access::kType, matocl::access::deserialize)
        .status;
  });
  throwUnlessOk(status);
}

namespace {

// The master's refusal of a look-up, or its data.
std::variant<LookupResult, LyrStatus> lookupResultOrRefusal(
    StatusOr<matocl::lookupPath::Reply>&& reply) {
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    // kOk without data must not be returned as a refusal, because the caller would read it as
    // success with the result missing. It is raised as an error instead.
    if (status->status == LyrStatus::kOk) throwStatusInsteadOfData(status->status);
    return status->status;
  }
  return std::get<matocl::lookupPath::Reply>(std::move(reply)).result;
}

}  // namespace

// Returns the reply undecided, status or data, because its two users differ: lookupRelativePath
// throws on a status, while lookupPathOrRefusal hands it back as a value.
StatusOr<matocl::lookupPath::Reply> MasterClient::lookupRelativePathReply(
    uint32_t inode, const std::string& path, int symlinkMode, bool caseSensitive) {
  uint8_t flags = lookupFlags(symlinkMode);
  // The flag is sent only to masters that know it. With an older master the request goes out
  // without it, as an ordinary look-up, and no error is raised.
  if (!caseSensitive && getMasterVersion() >= master_versions::kCaseInsensitiveLookup) {
    flags |= kLookupCaseInsensitive;
  }
  return wrapFailures("lookupRelativePath", [&] {
    return roundTrip(cltoma::lookupPath::build(kMessageIdPlaceholder, inode, path, flags,
                                               callerUid(), callerGid()),
                     matocl::lookupPath::kType, matocl::lookupPath::deserialize);
  });
}

// Each status in the reply becomes an exception here. Callers that expect refusals, such as a
// missing path, can use lookupPathOrRefusal.
LookupResult MasterClient::lookupRelativePath(uint32_t inode, const std::string& path,
                                              int symlinkMode, bool caseSensitive) {
  return dataOrThrow(lookupRelativePathReply(inode, path, symlinkMode, caseSensitive)).result;
}

// Resolves the configured subfolder to its inode over the socket passed in, for use by
// subscribeForChangesInRoot. It starts at inode 1 and not at rootInode_, and asks as uid 0 and gid
// 0 and not as the caller.
uint32_t MasterClient::lookupRelativePath(Socket& socket) {
  auto reply = wrapFailures("lookupRelativePath", [&] {
    constexpr uint32_t kRootInode = 1;
    NetworkPacket request =
        cltoma::lookupPath::build(kMessageIdPlaceholder, kRootInode, gConfiguration->subfolder,
                                  lookupFlags(kSymlinkModeMaster), 0, 0);
    // exchangeSynchronously takes the place of roundTrip, so the request and its reply use this
    // socket and the wait is bounded by requestTimeoutUs.
    NetworkPacket packet = connection_->exchangeSynchronously(
        socket, std::move(request), matocl::lookupPath::kType, requestTimeoutUs());
    return matocl::lookupPath::deserialize(packet);
  });
  return dataOrThrow(std::move(reply)).result.inode;
}

LookupResult MasterClient::lookupPathWithSymlinkMode(const std::string& path, int symlinkMode) {
  // The wait has to stay ahead of the load of rootInode_ and of the version check in
  // lookupRelativePath, since both depend on what the session brings.
  connection_->waitForSession(requestTimeoutUs());
  return lookupRelativePath(rootInode_.load(), path, symlinkMode,
                            !gConfiguration->caseInsensitiveLookup);
}

// Chooses who applies the symlink setting. With kNever configured, a master below the gate gets
// the override and resolve bits, while a newer one gets flags 0 and uses its own setting. Callers
// also rely on the session wait inside.
int MasterClient::lookupPathSymlinkMode() {
  connection_->waitForSession(requestTimeoutUs());
  // Read after the wait: before the first session the version is not known yet.
  return getMasterVersion() < master_versions::kMasterResolvesLookupSymlinks
             ? configuredSymlinkMode()
             : kSymlinkModeMasterSetting;
}

LookupResult MasterClient::lookupPath(const std::string& path) {
  // This call also waits for the session, so it must finish before rootInode_ is loaded. Folding
  // it into the argument list below would lose that guarantee, because C++ does not fix the order
  // in which arguments are evaluated.
  const int symlinkMode = lookupPathSymlinkMode();
  return lookupRelativePath(rootInode_.load(), path, symlinkMode,
                            !gConfiguration->caseInsensitiveLookup);
}

// Like lookupPath, but a status from the master comes back as the second alternative. Failures of
// the exchange itself are still thrown, so callers need to handle both.
std::variant<LookupResult, LyrStatus> MasterClient::lookupPathOrRefusal(const std::string& path) {
  // Kept as its own statement for the same reason as in lookupPath: the session wait inside must
  // come before the load of rootInode_.
  const int symlinkMode = lookupPathSymlinkMode();
  return lookupResultOrRefusal(lookupRelativePathReply(rootInode_.load(), path, symlinkMode,
                                                       !gConfiguration->caseInsensitiveLookup));
}

// Returns the target as the reply carries it; nothing is resolved or checked here. The request
// names only the inode, without uid or gid.
std::string MasterClient::readlink(uint32_t inode) {
  auto reply = wrapFailures("readlink", [&] {
    return roundTrip(cltoma::readlink::serialize(kMessageIdPlaceholder, inode),
                     matocl::readlink::kType, matocl::readlink::deserialize);
  });
  return dataOrThrow(std::move(reply)).path;
}

NodeInfo MasterClient::symlink(uint32_t parent, const std::string& name,
                               const std::string& target) {
  // The check runs before the request is built, so a name it rejects causes no traffic. It covers
  // the new entry's name only; the target is passed on unchecked.
  checkNameLength(name);
  auto reply = wrapFailures("symlink", [&] {
    return roundTrip(cltoma::symlink::serialize(kMessageIdPlaceholder, parent, name, target,
                                                callerUid(), callerGid()),
                     matocl::symlink::kType, matocl::symlink::deserialize);
  });
  return nodeOf(dataOrThrow(std::move(reply)));
}

NodeInfo MasterClient::link(uint32_t newParent, const std::string& newName, uint32_t inode) {
  checkNameLength(newName);
  auto reply = wrapFailures("link", [&] {
    // The message wants the existing inode first and the new parent second, while the method takes
    // the parent first. Both are uint32_t, so a swap would compile and link the wrong node.
    return roundTrip(cltoma::link::serialize(kMessageIdPlaceholder, inode, newParent, newName,
                                             callerUid(), callerGid()),
                     matocl::link::kType, matocl::link::deserialize);
  });
  return nodeOf(dataOrThrow(std::move(reply)));
}

// Mode and umask are sent as separate fields and are not combined here. The message takes the node
// type ahead of the mode, the reverse of the parameter order, and integer conversions would hide a
// mix-up.
NodeInfo MasterClient::mknod(uint32_t parent, const std::string& name, uint16_t mode,
                             uint16_t umask, uint8_t nodeType, uint32_t rdev) {
  checkNameLength(name);
  auto reply = wrapFailures("mknod", [&] {
    return roundTrip(cltoma::mknod::serialize(kMessageIdPlaceholder, parent, name, nodeType, mode,
                                              umask, callerUid(), callerGid(), rdev),
                     matocl::mknod::kType, matocl::mknod::deserialize);
  });
  return nodeOf(dataOrThrow(std::move(reply)));
}

// As in mknod, the umask is passed on unapplied. copySetGid goes into the request unchanged and
// has no effect on this side.
NodeInfo MasterClient::mkdir(uint32_t parent, const std::string& name, uint16_t mode,
                             uint16_t umask, bool copySetGid) {
  checkNameLength(name);
  auto reply = wrapFailures("mkdir", [&] {
    return roundTrip(cltoma::mkdir::serialize(kMessageIdPlaceholder, parent, name, mode, umask,
                                              callerUid(), callerGid(), copySetGid),
                     matocl::mkdir::kType, matocl::mkdir::deserialize);
  });
  return nodeOf(dataOrThrow(std::move(reply)));
}

// Does no length checks of its own and expects rename to have checked both names. Its reply
// describes the moved node only, so there are no parent attributes to hand on.
NodeInfo MasterClient::renameLegacy(uint32_t sourceParent, const std::string& sourceName,
                                    uint32_t destinationParent,
                                    const std::string& destinationName) {
  auto reply = wrapFailures("renameLegacy", [&] {
    return roundTrip(cltoma::renameLegacy::serialize(kMessageIdPlaceholder, sourceParent,
                                                     sourceName, destinationParent, destinationName,
                                                     callerUid(), callerGid()),
                     matocl::renameLegacy::kType, matocl::renameLegacy::deserialize);
  });
  return nodeOf(dataOrThrow(std::move(reply)));
}

// The two parent attribute outputs may be used only when parentAttributesValid is true on return.
// Otherwise they still hold whatever the caller had put in them.
NodeInfo MasterClient::rename(uint32_t sourceParent, const std::string& sourceName,
                              uint32_t destinationParent, const std::string& destinationName,
                              FileAttributes& sourceParentAttributes,
                              FileAttributes& destinationParentAttributes,
                              bool& parentAttributesValid) {
  // Cleared before the first step that can throw, so a failed check, a refusal and the legacy path
  // all leave it false.
  parentAttributesValid = false;
  checkNameLength(destinationName);
  // Masters below the gate get the legacy message, and only on this path is the source name
  // checked for length too. The destination name has been checked for both paths already.
  if (getMasterVersion() < master_versions::kVersionedRename) {
    checkNameLength(sourceName);
    return renameLegacy(sourceParent, sourceName, destinationParent, destinationName);
  }
  auto reply = wrapFailures("rename", [&] {
    return roundTrip(
        cltoma::rename::serialize(kMessageIdPlaceholder, sourceParent, sourceName,
                                  destinationParent, destinationName, callerUid(), callerGid()),
        matocl::rename::kType, matocl::rename::deserialize);
  });
  // A status reply throws here, before either output is written, so a refused rename leaves the
  // caller's attributes untouched.
  matocl::rename::Reply moved = dataOrThrow(std::move(reply));
  sourceParentAttributes = moved.sourceParent;
  destinationParentAttributes = moved.destinationParent;
  // Set last, once both attribute sets are in place.
  parentAttributesValid = true;
  return moved.node;
}

namespace {

// What unlink and rmdir share: the legacy message below the versioned-removal gate, else the
// versioned one, whose data form carries the parent's attributes.
struct RemoveMessages {
  // Passed to wrapFailures as the operation name, so that both operations can share one body and
  // still be told apart in failures.
  const char* operation;
  uint32_t legacyRequest;
  uint32_t legacyReply;
  // The legacy reader yields nothing but a status, so a removal over this message can never report
  // parent attributes.
  MessageIdAndStatus (*readLegacy)(const NetworkPacket&);
  uint32_t request;
  uint32_t reply;
  // The versioned reader yields either a status or the parent's attributes; removeNode accepts
  // both as possible success.
  StatusOr<MessageIdAndAttributes> (*read)(const NetworkPacket&);
};

// The initializers follow the field order of the struct. The four message types are plain uint32_t
// values, so exchanging a request with a reply, or a legacy type with a versioned one, would still
// compile.
const RemoveMessages kUnlinkMessages{"unlink",
                                     cltoma::unlinkLegacy::kType,
                                     matocl::unlinkLegacy::kType,
                                     matocl::unlinkLegacy::deserialize,
                                     cltoma::unlink::kType,
                                     matocl::unlink::kType,
                                     matocl::unlink::deserialize};
const RemoveMessages kRmdirMessages{"rmdir",
                                    cltoma::rmdirLegacy::kType,
                                    matocl::rmdirLegacy::kType,
                                    matocl::rmdirLegacy::deserialize,
                                    cltoma::rmdir::kType,
                                    matocl::rmdir::kType,
                                    matocl::rmdir::deserialize};

}  // namespace

// Differs from rmdir only in the flag that selects the message table; the contract for the two
// outputs is the one kept by removeNode.
void MasterClient::unlink(uint32_t parent, const std::string& name,
                          FileAttributes& parentAttributes, bool& parentAttributesValid) {
  removeNode(false, parent, name, parentAttributes, parentAttributesValid);
}

void MasterClient::rmdir(uint32_t parent, const std::string& name, FileAttributes& parentAttributes,
                         bool& parentAttributesValid) {
  removeNode(true, parent, name, parentAttributes, parentAttributesValid);
}

// Common body of unlink and rmdir. It selects a message table, then the legacy or versioned
// exchange by master version. Returning normally means that the entry was removed; whether the
// parent's attributes came along is told separately by parentAttributesValid.
void MasterClient::removeNode(bool directory, uint32_t parent, const std::string& name,
                              FileAttributes& parentAttributes, bool& parentAttributesValid) {
  const RemoveMessages& messages = directory ? kRmdirMessages : kUnlinkMessages;
  // Cleared ahead of everything that can throw, so that a true value from an earlier call cannot
  // survive a failure or a legacy removal.
  parentAttributesValid = false;
  if (getMasterVersion() < master_versions::kVersionedRemove) {
    // The name length is checked only for the legacy message; on the versioned path the name goes
    // to buildRemoveRequest without this check.
    checkNameLength(name);
    const LyrStatus status = wrapFailures(messages.operation, [&] {
      return roundTrip(serializeLegacyRemoveRequest(messages.legacyRequest, kMessageIdPlaceholder,
                                                    parent, name, callerUid(), callerGid()),
                       messages.legacyReply, messages.readLegacy)
          .status;
    });
    // Success on this path returns with the flag still false, so the caller must get the parent's
    // attributes in some other way if it needs them.
    throwUnlessOk(status);
    return;
  }
  auto reply = wrapFailures(messages.operation, [&] {
    return roundTrip(buildRemoveRequest(messages.request, kMessageIdPlaceholder, parent, name,
                                        callerUid(), callerGid()),
                     messages.reply, messages.read);
  });
  // A status reply is not always a refusal: kOk here means that the entry is gone but no
  // attributes were sent. That case returns normally with the flag false, which dataOrThrow would
  // not allow.
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    throwUnlessOk(status->status);
    return;
  }
  // Only the data form reaches this line, and it implies success, so the attributes are stored
  // before the flag vouches for them.
  parentAttributes = std::get<MessageIdAndAttributes>(reply).attributes;
  parentAttributesValid = true;
}

// The master's verdict is returned whatever it is, so a refusal is an ordinary result here and the
// caller must compare it with kOk. The request has the layout of a versioned unlink and differs
// only in its type, so nothing is removed.
LyrStatus MasterClient::canUnlink(uint32_t parent, const std::string& name) {
  return wrapFailures("canUnlink", [&] {
    return roundTrip(buildRemoveRequest(cltoma::canUnlink::kType, kMessageIdPlaceholder, parent,
                                        name, callerUid(), callerGid()),
                     matocl::canUnlink::kType, matocl::canUnlink::deserialize)
        .status;
  });
}

// The directory counterpart of canUnlink, with the same contract: refusals are returned and only a
// failed exchange throws. Neither method looks at the master's version first.
LyrStatus MasterClient::canRmdir(uint32_t parent, const std::string& name) {
  return wrapFailures("canRmdir", [&] {
    return roundTrip(buildRemoveRequest(cltoma::canRmdir::kType, kMessageIdPlaceholder, parent,
                                        name, callerUid(), callerGid()),
                     matocl::canRmdir::kType, matocl::canRmdir::deserialize)
        .status;
  });
}

// Both inodes go into one request, so the client never sees a half-done exchange as a separate
// step. A refusal is thrown after the wrapper has returned.
void MasterClient::exchangeData(uint32_t firstInode, uint32_t secondInode) {
  const LyrStatus status = wrapFailures("exchangeData", [&] {
    return roundTrip(cltoma::exchangeData::serialize(kMessageIdPlaceholder, firstInode, secondInode,
                                                     callerUid(), callerGid()),
                     matocl::exchangeData::kType, matocl::exchangeData::deserialize)
        .status;
  });
  throwUnlessOk(status);
}

void MasterClient::makeSnapshot(uint32_t destinationParent, const std::string& destinationName,
                                uint32_t sourceInode, uint8_t flag) {
  checkNameLength(destinationName);
  const LyrStatus status = wrapFailures("makeSnapshot", [&] {
    // The message takes the source inode before the destination parent, while the method lists the
    // destination first. Both are uint32_t, so the compiler would not notice a swap.
    return roundTrip(cltoma::makeSnapshot::serialize(kMessageIdPlaceholder, sourceInode,
                                                     destinationParent, destinationName,
                                                     callerUid(), callerGid(), flag),
                     matocl::makeSnapshot::kType, matocl::makeSnapshot::deserialize)
        .status;
  });
  throwUnlessOk(status);
}

// Two identities are involved: callerUid and callerGid say who is asking, while uid and gid are
// the values to set. All fields are sent on every call together with setMask, which is passed on
// as given. The attributes returned come from the master's reply.
FileAttributes MasterClient::setattr(uint32_t inode, uint8_t setMask, uint16_t mode, uint32_t uid,
                                     uint32_t gid, uint32_t atime, uint32_t mtime,
                                     SugidClearMode sugidClearMode) {
  auto reply = wrapFailures("setattr", [&] {
    return roundTrip(
        cltoma::setattr::serialize(kMessageIdPlaceholder, inode, callerUid(), callerGid(), setMask,
                                   mode, uid, gid, atime, mtime, sugidClearMode),
        matocl::setattr::kType, matocl::setattr::deserialize);
  });
  return dataOrThrow(std::move(reply)).attributes;
}

// One request and one reply cover the whole listing; there is no paging or continuation here. A
// refusal throws, so an empty vector means that the reply held no entries.
std::vector<DirectoryEntry> MasterClient::readDir(uint32_t inode) {
  auto reply = wrapFailures("readDir", [&] {
    return roundTrip(
        serializeLegacyInodeRequest(cltoma::getDir::kType, kMessageIdPlaceholder, inode,
                                    callerUid(), callerGid(), cltoma::getDir::kFlags),
        matocl::getDir::kType, matocl::getDir::deserialize);
  });
  return dataOrThrow(std::move(reply)).entries;
}

}  // namespace lyr
