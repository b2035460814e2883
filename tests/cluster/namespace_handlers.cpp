// One handler per request type; the request codecs are in namespace_server_messages.h.
#include "tests/cluster/namespace_handlers.h"

#include <algorithm>
#include <utility>

#include "tests/cluster/chunk_space.h"
#include "tests/cluster/lock_server_messages.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/namespace_server_messages.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

using namespace server;  // NOLINT: the message codecs of this file's own family

// Lookup-path flag bits.
constexpr uint8_t kLookupResolve = 0x01;
// Handed to the model's lookup as a plain yes or no; unlike kLookupResolve it counts without
// kLookupOverride.
constexpr uint8_t kLookupCaseInsensitive = 0x02;
// Makes the kLookupResolve bit count. Without it a final decision on links is not read from the
// flags and the lookup resolves them, whatever kLookupResolve says.
constexpr uint8_t kLookupOverride = 0x04;
// getxattr reply modes.
constexpr uint8_t kReplyLength = 1;

using Handler = NetworkPacket (*)(NamespaceModel& model, ServerSession& session,
                                  const NetworkPacket& request);

// Registers a handler that gives exactly one reply, wrapped here in the list the dispatch expects.
// The handler works on the model of the session's own core, looked up again for each request, so
// the dispatch keeps no reference to a model and can be filled before one is at hand.
void add(MasterDispatch& dispatch, uint32_t type, Handler handler) {
  dispatch.add(type, kOnMaster, [handler](ServerSession& session, const NetworkPacket& request) {
    std::vector<NetworkPacket> replies;
    replies.push_back(handler(session.core().namespaceModel, session, request));
    return replies;
  });
}

// An open: when it succeeds and the file has mandatory range locks, their announcement follows
// the reply.
void addOpen(MasterDispatch& dispatch, uint32_t type, Handler handler,
             uint32_t (*inodeOf)(const NetworkPacket&)) {
  // Captures by value: the lambda is stored in the dispatch and runs after this function has
  // returned, when its parameters are gone.
  dispatch.add(type, kOnMaster, [=](ServerSession& session, const NetworkPacket& request) {
    std::vector<NetworkPacket> replies;
    replies.push_back(handler(session.core().namespaceModel, session, request));
    // Refers into `replies`, so it is good only until the next push_back, which may move the
    // elements. `opened` is therefore worked out first and `reply` is not touched after the
    // announcement is added.
    const NetworkPacket& reply = replies.back();
    // Success is read from the reply itself, since the handler returns nothing else. In the
    // versioned form version 0 is a bare status and any other version carries data. In the legacy
    // form length decides: a reply of length 5 counts as a status, one of 6 or more as an opened
    // file.
    bool opened = PacketHeader::isVersionedType(type)
                      ? deserializePacketVersion(reply.bytes()) != 0
                      : reply.header().length > 5;
    // Asked for after the handler has run, so the locks are looked up for a file this session has
    // already opened. A refused open skips this and does not decode the request a second time.
    if (opened) {
      auto announcement =
          session.core().locks.mandatoryAnnouncement(session.sessionId(), inodeOf(request));
      if (announcement) replies.push_back(std::move(announcement->packet));
    }
    return replies;
  });
}

// A one-way report: nothing is answered.
void addOneWay(MasterDispatch& dispatch, uint32_t type,
               void (*handler)(NamespaceModel&, ServerSession&, const NetworkPacket&)) {
  // The handler returns void and the list stays empty, so a failure inside it can reach the client
  // only as a packet posted separately, as tellSharingRefusals does.
  dispatch.add(type, kOnMaster, [handler](ServerSession& session, const NetworkPacket& request) {
    handler(session.core().namespaceModel, session, request);
    return std::vector<NetworkPacket>{};
  });
}

// A reply's type is the request's plus one. Handlers that serve several request types, or that use
// nodeOrStatus, take it from here; the others spell out the same sum with their own constant and
// so fit only the one type they are registered for.
uint32_t replyType(const NetworkPacket& request) { return request.header().type + 1; }

// A reply whose data form carries the node created or moved: [version 1], id, inode, attrs.
NetworkPacket nodeOrStatus(const NetworkPacket& request, uint32_t messageId,
                           const NsResult<NodeEntry>& result) {
  // The reply type picks the status form, so one helper serves both versioned and legacy requests.
  // On success nodeReply is given the type and no separate choice is made here.
  uint32_t type = replyType(request);
  if (!result.ok()) {
    return PacketHeader::isVersionedType(type) ? versionedStatus(type, messageId, result.status)
                                               : legacyStatus(type, messageId, result.status);
  }
  return nodeReply(type, messageId, result.value.inode, result.value.attributes);
}

// ---- namespace and attributes ----

NetworkPacket fsStats(NamespaceModel& model, ServerSession& session, const NetworkPacket& request) {
  // The request supplies just the message id. The figures start from the model's statistics and
  // pass through withStoreSpace, which gets the whole core because the model alone does not supply
  // them all.
  return fsStatsReply(readFsStats(request).messageId,
                      withStoreSpace(session.core(), model.statistics()));
}

NetworkPacket access(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  InodeRequest q = readInodeRequest(request);
  // `q.byte` is the access mask here; open reads the same request layout and takes its flags from
  // that byte. The model's status is the whole answer, granted or refused.
  return legacyStatus(kAccess + 1, q.messageId,
                      model.access(model.identityFor(q.uid, q.gid), q.inode, q.byte));
}

NetworkPacket setattr(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SetattrRequest q = readSetattr(request);
  // Two sets of ids travel in this request: uid and gid say who asks, attrUid and attrGid are the
  // values to set. All values are passed on, with setMask beside them to tell the model which ones
  // to apply.
  auto result = model.setattr(model.identityFor(q.uid, q.gid), q.inode, q.setMask, q.mode,
                              q.attrUid, q.attrGid, q.atime, q.mtime);
  if (!result.ok()) return legacyStatus(kSetattr + 1, q.messageId, result.status);
  return attributesReply(kSetattr + 1, q.messageId, result.value);
}

NetworkPacket readlink(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  IdRequest q = readReadlink(request);
  // No identity goes to the model, so the answer does not depend on who asks.
  auto result = model.readlink(q.inode);
  if (!result.ok()) return legacyStatus(kReadlink + 1, q.messageId, result.status);
  return readlinkReply(q.messageId, result.value);
}

NetworkPacket symlink(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SymlinkRequest q = readSymlink(request);
  return nodeOrStatus(request, q.messageId,
                      model.symlink(model.identityFor(q.uid, q.gid), q.parent, q.name, q.target));
}

NetworkPacket mknod(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  MknodRequest q = readMknod(request);
  return nodeOrStatus(request, q.messageId,
                      model.mknod(model.identityFor(q.uid, q.gid), q.parent, q.name, q.type,
                                  q.mode, q.umask, q.rdev));
}

NetworkPacket mkdir(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  MkdirRequest q = readMkdir(request);
  // Besides the mode and umask that mknod also passes, a directory takes copySetGid from the
  // request; the model gets it unchanged.
  return nodeOrStatus(request, q.messageId,
                      model.mkdir(model.identityFor(q.uid, q.gid), q.parent, q.name, q.mode,
                                  q.umask, q.copySetGid));
}

NetworkPacket link(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  LinkRequest q = readLink(request);
  // `q.inode` is the node that already exists; parent and name give the new entry for it.
  return nodeOrStatus(request, q.messageId,
                      model.link(model.identityFor(q.uid, q.gid), q.inode, q.parent, q.name));
}

NetworkPacket removeLegacy(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  RemoveRequest q = readRemoveRequest(request);
  Identity who = model.identityFor(q.uid, q.gid);
  // One handler serves both legacy removals, and the request type is the sole difference between
  // them. Any type other than kRmdirLegacy is treated as an unlink.
  bool directory = request.header().type == kRmdirLegacy;
  auto result = directory ? model.rmdir(who, q.parent, q.name) : model.unlink(who, q.parent, q.name);
  // The status goes out on success as well: the legacy form has no room for the attributes that
  // the newer removals return.
  return legacyStatus(replyType(request), q.messageId, result.status);
}

// Serves four request types: the two removals and the two questions whether a removal would be
// allowed. They share one request layout, so the type is looked at after decoding.
NetworkPacket remove(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  RemoveRequest q = readRemoveRequest(request);
  Identity who = model.identityFor(q.uid, q.gid);
  uint32_t type = request.header().type;
  // Must come before the removal below. That one treats whatever is not kRmdir as an unlink, so a
  // kCanUnlink or kCanRmdir request that got there would remove the file it only asks about.
  if (type == kCanUnlink || type == kCanRmdir) {
    LyrStatus status = type == kCanRmdir ? model.canRmdir(who, q.parent, q.name)
                                         : model.canUnlink(who, q.parent, q.name);
    return versionedStatus(type + 1, q.messageId, status);
  }
  auto result = type == kRmdir ? model.rmdir(who, q.parent, q.name)
                               : model.unlink(who, q.parent, q.name);
  if (!result.ok()) return versionedStatus(type + 1, q.messageId, result.status);
  // A removal that worked answers with attributes, so a bare status from kUnlink or kRmdir means
  // failure. For the two questions above a status is the answer in both cases.
  return attributesReply(type + 1, q.messageId, result.value);
}

NetworkPacket rename(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  RenameRequest q = readRenameRequest(request);
  // The rename is done once for both protocol forms; from here on they differ just in how the
  // result is packed.
  auto result = model.rename(model.identityFor(q.uid, q.gid), q.sourceParent, q.sourceName,
                             q.destinationParent, q.destinationName);
  uint32_t type = replyType(request);
  if (request.header().type == kRenameLegacy) {
    if (!result.ok()) return legacyStatus(type, q.messageId, result.status);
    // The legacy reply has room for the moved node alone, while renameReply below is given the
    // whole result.
    return nodeReply(type, q.messageId, result.value.inode, result.value.attributes);
  }
  if (!result.ok()) return versionedStatus(type, q.messageId, result.status);
  return renameReply(q.messageId, result.value);
}

NetworkPacket getDir(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  InodeRequest q = readInodeRequest(request);
  auto result = model.readdir(model.identityFor(q.uid, q.gid), q.inode);
  if (!result.ok()) return legacyStatus(kGetDir + 1, q.messageId, result.status);
  return getDirReply(q.messageId, result.value);
}

NetworkPacket lookupPath(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  LookupPathRequest q = readLookupPath(request);
  // Links stay unresolved just when the override bit is set and the resolve bit is not. Flags 0x04
  // give no resolving; 0x05 resolves; 0x00 and 0x01 resolve too, as the override bit is missing.
  // Adding 0x02 changes none of these.
  bool dontResolve = (q.flags & kLookupOverride) != 0 && (q.flags & kLookupResolve) == 0;
  auto result = model.lookupPath(model.identityFor(q.uid, q.gid), q.inode, q.path,
                                 dontResolve ? SymlinkResolution::kDontResolve
                                             : SymlinkResolution::kResolve,
                                 (q.flags & kLookupCaseInsensitive) != 0);
  if (!result.ok()) return versionedStatus(kLookupPath + 1, q.messageId, result.status);
  return lookupPathReply(q.messageId, result.value);
}

NetworkPacket exchangeData(NamespaceModel& model, ServerSession& session,
                           const NetworkPacket& request) {
  ExchangeRequest q = readExchangeData(request);
  const LyrStatus status = model.exchangeData(model.identityFor(q.uid, q.gid), q.first, q.second);
  // After a successful exchange both inodes hold different data than before, so the keep cache is
  // told about each of them, along with the session that caused it. A failed exchange leaves the
  // cache records as they were.
  if (status == LyrStatus::kOk) {
    for (uint32_t inode : {q.first, q.second}) {
      session.core().keepCache.dataChanged(session.sessionId(), inode);
    }
  }
  return versionedStatus(kExchangeData + 1, q.messageId, status);
}

NetworkPacket makeSnapshot(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SnapshotRequest q = readMakeSnapshot(request);
  return legacyStatus(kMakeSnapshot + 1, q.messageId,
                      model.makeSnapshot(model.identityFor(q.uid, q.gid), q.source,
                                         q.destinationParent, q.name));
}

// ---- extended attributes, ACLs, permissions ----

NetworkPacket getxattr(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  GetxattrRequest q = readGetxattr(request);
  Identity who = model.identityFor(q.uid, q.gid);
  // An empty name asks for the list of names instead of one value. Both calls give a result of the
  // same kind, so the length and value replies below serve the list as well.
  auto result = q.name.empty() ? model.listxattr(who, q.inode) : model.getxattr(who, q.inode, q.name);
  if (!result.ok()) return legacyStatus(kGetxattr + 1, q.messageId, result.status);
  // Sends the size without the bytes: for a value of "abc" the reply says 3. Every other reply
  // mode, known or not, gets the value itself.
  if (q.replyMode == kReplyLength) {
    return getxattrLengthReply(q.messageId, static_cast<uint32_t>(result.value.size()));
  }
  return getxattrValueReply(q.messageId, result.value);
}

NetworkPacket setxattr(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SetxattrRequest q = readSetxattr(request);
  // The mode comes off the wire as a raw byte and is checked before the cast, so an out-of-range
  // one is answered without calling the model. The bound takes kRemove as the highest mode; an
  // enumerator added above it would be refused until the bound is moved.
  LyrStatus status = q.mode > static_cast<uint8_t>(XattrSetMode::kRemove)
                         ? LyrStatus::kInvalidArgument
                         : model.setxattr(model.identityFor(q.uid, q.gid), q.inode, q.name,
                                          q.value, static_cast<XattrSetMode>(q.mode));
  return legacyStatus(kSetxattr + 1, q.messageId, status);
}

NetworkPacket setAcl(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  AclRequest q = readSetAcl(request);
  return versionedStatus(kSetAcl + 1, q.messageId,
                         model.setAcl(model.identityFor(q.uid, q.gid), q.inode, q.type, q.text));
}

NetworkPacket getAcl(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  AclRequest q = readGetAcl(request);
  auto result = model.getAcl(model.identityFor(q.uid, q.gid), q.inode, q.type);
  if (!result.ok()) return versionedStatus(kGetAcl + 1, q.messageId, result.status);
  return getAclReply(q.messageId, result.value);
}

NetworkPacket deleteAcl(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  AclRequest q = readDeleteAcl(request);
  return versionedStatus(kDeleteAcl + 1, q.messageId,
                         model.deleteAcl(model.identityFor(q.uid, q.gid), q.inode, q.type));
}

NetworkPacket getPermissions(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  GetPermissionsRequest q = readGetPermissions(request);
  auto result = model.getPermissions(model.identityFor(q.uid, q.gid), q.inode);
  // The reply has no status form: a failure goes back as the versioned status, which the
  // client refuses as a wrong version.
  if (!result.ok()) return versionedStatus(kGetPermissions + 1, q.messageId, result.status);
  return getPermissionsReply(q.messageId, result.value);
}

// The test master does not apply the change's entries, whose meaning is the real master's: it
// answers how many nodes the change covers, how many of them the caller may change (it owns
// them, or is root) and how many it may not.
NetworkPacket setPermissions(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SetPermissionsRequest q = readSetPermissions(request);
  constexpr uint8_t kMaxSugidClearMode = 6;
  constexpr uint8_t kMaxPermissionType = 8;
  // One bad permission type refuses the whole request before the model is asked: types up to 8
  // pass, 9 does not, and an empty list passes. The clear mode may be 0 to 6.
  bool valid = q.sugidClearMode <= kMaxSugidClearMode &&
               std::all_of(q.permissionTypes.begin(), q.permissionTypes.end(),
                           [](uint8_t type) { return type <= kMaxPermissionType; });
  if (!valid) return versionedStatus(kSetPermissions + 1, q.messageId, LyrStatus::kInvalidArgument);
  // This request brings its own group list, so the identity is built from it and not through
  // identityFor. The last group serves as the primary one and also stays in the list: groups {10,
  // 20} give primary group 20. With no groups the primary is 0.
  Identity who{q.uid, q.groups.empty() ? 0 : q.groups.back(), q.groups};
  auto scope = model.permissionScope(who, q.inode, (q.flags & 1) != 0);
  if (!scope.ok()) return versionedStatus(kSetPermissions + 1, q.messageId, scope.status);
  auto [total, permitted] = scope.value;
  // The refused count is the remainder: 5 nodes of which 3 may be changed go out as 5, 3 and 2.
  // This relies on permissionScope never giving more permitted nodes than the total.
  return setPermissionsReply(q.messageId, total, permitted, total - permitted);
}

// ---- quotas and subtrees ----

NetworkPacket getQuota(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  GetQuotaRequest q = readGetQuota(request);
  // Checked before the cast below, so the model never sees an owner type above kProject. As with
  // the xattr modes, the bound assumes that kProject is the highest enumerator.
  if (q.ownerType > static_cast<uint8_t>(QuotaOwner::kProject)) {
    return versionedStatus(kGetQuota + 1, q.messageId, LyrStatus::kInvalidArgument);
  }
  auto result = model.getQuota(model.identityFor(q.uid, q.gid), q.inode,
                               static_cast<QuotaOwner>(q.ownerType));
  if (!result.ok()) return versionedStatus(kGetQuota + 1, q.messageId, result.status);
  return getQuotaReply(q.messageId, result.value);
}

NetworkPacket subtreeSetSpecialIds(NamespaceModel& model, ServerSession&,
                                   const NetworkPacket& request) {
  SubtreeSpecialIdsRequest q = readSubtreeSetSpecialIds(request);
  return versionedStatus(kSubtreeSetSpecialIds + 1, q.messageId,
                         model.setSpecialIds(model.identityFor(q.uid, q.gid), q.inode, q.ids));
}

NetworkPacket subtreeGetSpecialIds(NamespaceModel& model, ServerSession&,
                                   const NetworkPacket& request) {
  SubtreeSpecialIdsRequest q = readSubtreeGetSpecialIds(request);
  auto result = model.getSpecialIds(model.identityFor(q.uid, q.gid), q.inode);
  if (!result.ok()) return versionedStatus(kSubtreeGetSpecialIds + 1, q.messageId, result.status);
  return specialIdsReply(q.messageId, result.value);
}

NetworkPacket subtreeSetFlags(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SubtreeFlagsRequest q = readSubtreeSetFlags(request);
  return versionedStatus(kSubtreeSetFlags + 1, q.messageId,
                         model.setSubtreeFlags(model.identityFor(q.uid, q.gid), q.inode, q.first,
                                               q.second));
}

NetworkPacket subtreeGetFlags(NamespaceModel& model, ServerSession&, const NetworkPacket& request) {
  SubtreeFlagsRequest q = readSubtreeGetFlags(request);
  auto result = model.getSubtreeFlags(model.identityFor(q.uid, q.gid), q.inode);
  if (!result.ok()) return versionedStatus(kSubtreeGetFlags + 1, q.messageId, result.status);
  // Setting passes two words to the model, but this reply carries only the first of the pair read
  // back.
  return subtreeFlagsReply(q.messageId, result.value.first);
}

// ---- open files ----

NetworkPacket open(NamespaceModel& model, ServerSession& session, const NetworkPacket& request) {
  InodeRequest q = readInodeRequest(request);
  // The open is made under the session id as well as the caller's identity. Release and
  // updateAccess later name just the session and the inode, so the same session id has to be used
  // in all of them.
  auto result = model.open(model.identityFor(q.uid, q.gid), session.sessionId(), q.inode, q.byte);
  if (!result.ok()) return legacyStatus(kOpen + 1, q.messageId, result.status);
  // Reached only when the open succeeded, so a refusal leaves no mark. It comes before the reply
  // is built from the same result.value, so anything set there still gets into the packet; keep
  // this order.
  session.core().keepCache.markOpenAnswer(session.sessionId(), q.inode, result.value);
  return openReply(q.messageId, result.value);
}

NetworkPacket sharingOpen(NamespaceModel& model, ServerSession& session,
                          const NetworkPacket& request) {
  SharingOpenRequest q = readSharingOpen(request);
  auto result = model.sharingOpen(model.identityFor(q.uid, q.gid), session.sessionId(), q.inode,
                                  q.flags, q.accessMask, q.shareMode);
  if (!result.ok()) return versionedStatus(kSharingOpen + 1, q.messageId, result.status);
  // Same place in the sequence as in the plain open: after the refusal check and before the reply.
  session.core().keepCache.markOpenAnswer(session.sessionId(), q.inode, result.value);
  return sharingOpenReply(q.messageId, result.value);
}

NetworkPacket release(NamespaceModel& model, ServerSession& session, const NetworkPacket& request) {
  IdRequest q = readRelease(request);
  // No user is named: the session and inode identify the open to give up, and the model's status
  // is the answer either way.
  return versionedStatus(kRelease + 1, q.messageId, model.release(session.sessionId(), q.inode));
}

NetworkPacket updateAccess(NamespaceModel& model, ServerSession& session,
                           const NetworkPacket& request) {
  UpdateAccessRequest q = readUpdateAccess(request);
  return versionedStatus(kUpdateAccess + 1, q.messageId,
                         model.updateAccess(session.sessionId(), q.inode, q.accessMask,
                                            q.shareMode));
}

// Sharing words of a report that the master cannot honour: the session is told so.
void tellSharingRefusals(ServerSession& session, const std::vector<uint32_t>& refused) {
  // Nothing refused means no packet at all, so a client that hears nothing may take its report as
  // accepted.
  if (refused.empty()) return;
  std::vector<std::pair<uint32_t, LyrStatus>> entries;
  // All refused inodes get the same status and travel together in one packet.
  for (uint32_t inode : refused) entries.emplace_back(inode, LyrStatus::kSharingViolation);
  // Posted to the session on its own, because the report that led here is one-way and its handler
  // has no reply to put this in.
  session.core().upkeep.post(session.sessionId(), buildReservedInodesErrors(entries));
}

void reservedInodesLegacy(NamespaceModel& model, ServerSession& session,
                          const NetworkPacket& request) {
  // Differs from reservedInodes only in the decoder: both forms of the report give the same kind
  // of inode list to the model.
  tellSharingRefusals(session,
                      model.reportOpenInodes(session.sessionId(), readReservedInodesLegacy(request)));
}

void reservedInodes(NamespaceModel& model, ServerSession& session, const NetworkPacket& request) {
  std::vector<uint32_t> refused =
      model.reportOpenInodes(session.sessionId(), readReservedInodes(request));
  tellSharingRefusals(session, refused);
}

}  // namespace

// Binds request types to handlers. Each handler must be registered for a type whose layout its
// reader decodes. The ones listed under several types, removeLegacy, remove and rename, branch on
// the request type, so a new type added to them needs a look at those branches first.
void addNamespaceHandlers(MasterDispatch& dispatch) {
  add(dispatch, kFsStats, fsStats);
  add(dispatch, kAccess, access);
  add(dispatch, kSetattr, setattr);
  add(dispatch, kReadlink, readlink);
  add(dispatch, kSymlink, symlink);
  add(dispatch, kUnlinkLegacy, removeLegacy);
  add(dispatch, kRmdirLegacy, removeLegacy);
  add(dispatch, kRenameLegacy, rename);
  add(dispatch, kLink, link);
  add(dispatch, kGetDir, getDir);
  // The extra function finds the inode for the lock announcement. It has to use the same reader as
  // the handler, or the locks of another inode would be announced.
  addOpen(dispatch, kOpen, open, [](const NetworkPacket& r) { return readInodeRequest(r).inode; });
  add(dispatch, kMakeSnapshot, makeSnapshot);
  add(dispatch, kGetxattr, getxattr);
  add(dispatch, kSetxattr, setxattr);
  add(dispatch, kMknod, mknod);
  add(dispatch, kMkdir, mkdir);
  add(dispatch, kSetAcl, setAcl);
  add(dispatch, kGetAcl, getAcl);
  add(dispatch, kDeleteAcl, deleteAcl);
  add(dispatch, kGetQuota, getQuota);
  add(dispatch, kLookupPath, lookupPath);
  add(dispatch, kCanUnlink, remove);
  add(dispatch, kCanRmdir, remove);
  add(dispatch, kUnlink, remove);
  add(dispatch, kRmdir, remove);
  add(dispatch, kRename, rename);
  addOpen(dispatch, kSharingOpen, sharingOpen,
          [](const NetworkPacket& r) { return readSharingOpen(r).inode; });
  add(dispatch, kExchangeData, exchangeData);
  add(dispatch, kSubtreeSetSpecialIds, subtreeSetSpecialIds);
  add(dispatch, kSubtreeGetSpecialIds, subtreeGetSpecialIds);
  add(dispatch, kRelease, release);
  add(dispatch, kUpdateAccess, updateAccess);
  add(dispatch, kSetPermissions, setPermissions);
  add(dispatch, kGetPermissions, getPermissions);
  add(dispatch, kSubtreeSetFlags, subtreeSetFlags);
  add(dispatch, kSubtreeGetFlags, subtreeGetFlags);
  // Both report forms go through addOneWay since their handlers return nothing; add would not
  // accept them.
  addOneWay(dispatch, kReservedInodesLegacy, reservedInodesLegacy);
  addOneWay(dispatch, kReservedInodes, reservedInodes);
}

}  // namespace lyr::test
