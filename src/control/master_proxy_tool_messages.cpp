// The tool messages the master proxy answers itself. Each handler decodes the request (type,
// version 0, fields, nothing left over), checks the claimed identity against the peer's,
// decomposes its paths when the mount does, sets the request context, calls the services and
// builds the reply: type + 1, in the status form (version 0, status byte), the data form
// (version 1, the results) or the detailed-status form (version 0, status and two texts).
// Decoding failures and failures other than a server's status leave the handler.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control/master_proxy.h"
#include "core/split_path.h"
#include "core/utf8_name_normalizer.h"
#include "data/data_service.h"
#include "master/master_client.h"
#include "metadata/metadata_service.h"
#include "protocol/request_context.h"

namespace lyr {

namespace {

// One lock of the lock listing as tools read it.
struct ToolLockRecord {
  uint32_t inode = 0;
  std::string path;
  uint32_t sessionId = 0;
  // Carries the entry's pid, widened to 64 bits for the wire.
  uint64_t owner = 0;
  LockedRange range;
};
// Must cover the same fields as serialize below: the size is worked out separately from the
// writing.
uint64_t serializedSize(const ToolLockRecord& lock) {
  return serializedSizeOf(lock.inode, lock.path, lock.sessionId, lock.owner, lock.range);
}
void serialize(WireWriter& w, const ToolLockRecord& lock) {
  serializeFields(w, lock.inode, lock.path, lock.sessionId, lock.owner, lock.range);
}

// One open-file record of the master, passed on as it came.
struct ToolOpenFileRecord {
  // Not owned: the listing it points into must live until the reply is built.
  const OpenFileListEntry* entry;
};
uint64_t serializedSize(const ToolOpenFileRecord& info) {
  const OpenFileListEntry& e = *info.entry;
  return serializedSizeOf(e.inode, e.path, e.value1, e.value2, e.value3);
}
void serialize(WireWriter& w, const ToolOpenFileRecord& info) {
  const OpenFileListEntry& e = *info.entry;
  serializeFields(w, e.inode, e.path, e.value1, e.value2, e.value3);
}

constexpr uint32_t kRequestVersion = 0;
constexpr uint32_t kStatusVersion = 0;
constexpr uint32_t kDataVersion = 1;

// The request's fields after its type and version checks; the caller ends with expectEnd().
WireReader openRequest(const NetworkPacket& request, const char* name) {
  // The expected type is the packet's own, as handlePacket has already chosen the handler by it.
  // The version is therefore the check that can still fail here.
  return openReply(request.bytes(), request.header().type, std::string("tltocl::") + name,
                   kRequestVersion);
}

template <class... Fields>
void readFields(WireReader& r, Fields&... fields) {
  // Fields are read in argument order, so the order at each call is the message's wire layout and
  // must not be rearranged.
  deserializeFields(r, fields...);
}

}  // namespace

// Defined outside the unnamed namespaces because the header declares it as lyr::ToolCall, for
// adoptIdentity.
struct ToolCall {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
  std::string path;
};

namespace {

// The request's caller, path and then `rest`, with nothing left over.
template <class... Rest>
ToolCall readCall(const NetworkPacket& request, const char* name, Rest&... rest) {
  // For messages that begin with uid, gid, pid and path; `rest` is filled through its references.
  // Snapshot, exchangeData and setPermissions put their paths first and are decoded by hand.
  WireReader r = openRequest(request, name);
  ToolCall call;
  readFields(r, call.uid, call.gid, call.pid, call.path, rest...);
  // Left-over bytes are a decoding failure. It passes through the handler, and runWorker closes
  // the connection without a reply.
  r.expectEnd();
  return call;
}

NetworkPacket statusReply(const NetworkPacket& request, LyrStatus status) {
  // The reply type is the request's plus one: openFile, 14574, is answered with 14575.
  return buildVersionedPacket(request.header().type + 1, kStatusVersion,
                              static_cast<uint8_t>(status));
}

template <class... Fields>
NetworkPacket dataReply(const NetworkPacket& request, const Fields&... fields) {
  return buildVersionedPacket(request.header().type + 1, kDataVersion, fields...);
}

NetworkPacket detailedReply(const NetworkPacket& request, LyrStatus status,
                            const std::string& message = {}, const std::string& details = {}) {
  // Both texts are written even when empty, so the reply has the same fields whether or not the
  // server gave an explanation.
  return buildVersionedPacket(request.header().type + 1, kStatusVersion,
                              static_cast<uint8_t>(status), message, details);
}

// Runs `handle`; a server's status becomes the status-form reply.
template <class Handle>
NetworkPacket answerWithStatus(const NetworkPacket& request, Handle handle) {
  // Only a server's status is turned into a reply. Anything else, such as a lost connection to the
  // master, goes on to runWorker and ends the tool's connection.
  try {
    return handle();
  } catch (const LyrError& e) {
    return statusReply(request, e.status());
  }
}

// Runs `handle`; a server's status becomes the detailed-status reply.
template <class Handle>
NetworkPacket answerWithDetailedStatus(const NetworkPacket& request, Handle handle) {
  try {
    return handle();
  } catch (const LyrError& e) {
    // This error brings only a status, so the two texts go out empty.
    return detailedReply(request, e.status());
  } catch (const LyrDetailedError& e) {
    return detailedReply(request, e.status(), e.message(), e.details());
  }
}

}  // namespace

// Every handler passes this gate before it calls a service. The checks come first, so a refused
// request leaves its paths and the request context untouched. Only afterwards does the claimed
// identity become the one the following calls run under.
bool MasterProxy::adoptIdentity(const ProxyContext& context, uint32_t uid, uint32_t gid,
                                uint32_t pid, std::initializer_list<std::string*> paths,
                                const std::vector<uint32_t>& extraGroups) {
  if (!context.peer) return false;
  const PeerIdentity& peer = *context.peer;
  // Asks for the superuser, not for context.privileged: the mount owner must claim its own
  // identity here like any other user. A peer with uid 1000 and groups 1000 and 27 may claim gid
  // 27, but not gid 0 or uid 1001.
  if (!peer.isSuperuser()) {
    if (uid != peer.uid || !peer.hasGroup(gid)) return false;
    // These groups are later handed to the master as the caller's, so one foreign group refuses
    // the whole request.
    for (uint32_t group : extraGroups) {
      if (!peer.hasGroup(group)) return false;
    }
  }
  if (settings_.decomposePaths) {
    // Changes the caller's strings in place, so lookups, service calls and cache invalidation that
    // follow all use the same form. A precomposed U+00E9 becomes U+0065 followed by U+0301.
    for (std::string* path : paths) Utf8NameNormalizer::normalize(*path, /*compose=*/false);
  }
  RequestContext::set(uid, gid, pid);
  // One worker serves many requests in turn, so the count starts at zero for each of them.
  RequestContext::current().masterRequests = 0;
  return true;
}

bool MasterProxy::adoptIdentity(const ProxyContext& context, ToolCall& call) {
  // Passes the address of call.path, so the handler sees the decomposed path in its own ToolCall.
  return adoptIdentity(context, call.uid, call.gid, call.pid, {&call.path});
}

// Needs adoptIdentity to have run, since the lookup goes out under the identity it set. Handlers
// call this inside their answer wrapper, where a server's status from the lookup becomes the
// reply.
uint32_t MasterProxy::inodeOf(const std::string& path) {
  // Asked of the master under the tool's identity, never answered from the mount's caches:
  // a tool must not learn what lies under a directory it cannot search.
  return masterClient_.lookupPath(path).inode;
}

NetworkPacket MasterProxy::handleSnapshot(const NetworkPacket& request,
                                          const ProxyContext& context) {
  WireReader r = openRequest(request, "snapshot");
  std::string source, destination;
  uint32_t uid = 0, gid = 0, pid = 0;
  bool flag = false;
  readFields(r, source, destination, uid, gid, pid, flag);
  r.expectEnd();
  if (!adoptIdentity(context, uid, gid, pid, {&source, &destination})) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    // The inode itself is not used; the call is made for its failure. The status it throws becomes
    // the reply, and no snapshot is made.
    inodeOf(splitPath(destination).first);  // the tool must reach the new copy's directory
    // The service takes the destination first, while the message carries the source first.
    metadataService_.makeSnapshot(destination, source, flag ? 1 : 0);
    return statusReply(request, LyrStatus::kOk);
  });
}

NetworkPacket MasterProxy::handleExchangeData(const NetworkPacket& request,
                                              const ProxyContext& context) {
  WireReader r = openRequest(request, "exchangeData");
  std::string first, second;
  uint32_t uid = 0, gid = 0, pid = 0;
  readFields(r, first, second, uid, gid, pid);
  r.expectEnd();
  if (!adoptIdentity(context, uid, gid, pid, {&first, &second})) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    dataService_.exchangeData(first, second);
    // Both files have new contents, so what the mount has cached under either path is dropped.
    // When the exchange fails, the exception skips these lines.
    metadataService_.invalidatePath(first);
    metadataService_.invalidatePath(second);
    return statusReply(request, LyrStatus::kOk);
  });
}

NetworkPacket MasterProxy::handleListLocks(const NetworkPacket& request,
                                           const ProxyContext& context) {
  ToolCall call = readCall(request, "listLocks");
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    std::vector<ToolLockRecord> locks;
    // The entries are not const because each path is moved out of its entry rather than copied.
    for (LockListEntry& entry : dataService_.listLocks(call.path)) {
      locks.push_back({entry.inode, std::move(entry.path), entry.sessionId,
                       static_cast<uint64_t>(entry.pid), entry.range});
    }
    return dataReply(request, locks);
  });
}

NetworkPacket MasterProxy::handleListOpenFiles(const NetworkPacket& request,
                                               const ProxyContext& context) {
  ToolCall call = readCall(request, "listOpenFiles");
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    const uint32_t sessionId = metadataService_.getSessionId();
    // Held in a named variable on purpose: the records in `files` point into it, and dataReply
    // reads through them.
    const std::vector<OpenFileListEntry> entries = dataService_.listOpenFiles(call.path);
    std::vector<ToolOpenFileRecord> files;
    for (const OpenFileListEntry& entry : entries) files.push_back({&entry});
    // The client's own session id comes before the list in the reply.
    return dataReply(request, sessionId, files);
  });
}

// Opens a file on behalf of the tool and keeps it open until the connection ends; the reply holds
// only a status. It goes through identity check, reservation, open and registration of the close,
// and is the one handler that changes the context.
NetworkPacket MasterProxy::handleOpenFile(const NetworkPacket& request, ProxyContext& context) {
  uint32_t accessMask = 0, shareMode = 0;
  uint8_t flags = 0;
  ToolCall call = readCall(request, "openFile", flags, accessMask, shareMode);
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  // A place among the files held for tools, given back unless the open succeeds.
  if (!reserveOpenFile(context)) return statusReply(request, LyrStatus::kTooManyOpenFiles);
  // Gives the place back on each way out that does not keep it, including a failed lookup or open
  // and exceptions that pass through answerWithStatus.
  struct Reservation {
    MasterProxy& proxy;
    const ProxyContext& context;
    bool kept = false;
    ~Reservation() {
      if (!kept) proxy.releaseOpenFile(context);
    }
  } reservation{*this, context};
  return answerWithStatus(request, [&] {
    const uint64_t descriptor =
        dataService_.open(inodeOf(call.path), call.path, flags, accessMask, shareMode).descriptor;
    // Inserted at the front, so files are closed in reverse order: after opening A and then B, B
    // is closed first. The captured references hold, because runWorker runs the routine while the
    // worker's context exists, and the proxy's destructor waits for the workers.
    context.cleanupRoutines.push_front([this, &context, descriptor] {
      // Returns the place when the routine ends, even if closing throws; otherwise the failed file
      // would count against the user for good.
      struct Unreserve {
        MasterProxy& proxy;
        const ProxyContext& context;
        ~Unreserve() { proxy.releaseOpenFile(context); }
      } unreserve{*this, context};
      dataService_.close(descriptor);
      dataService_.release(descriptor);
    });
    // Set only after the routine is registered: from here the routine gives the place back. If
    // both did, the counts would drop twice for one file.
    reservation.kept = true;
    return statusReply(request, LyrStatus::kOk);
  });
}

NetworkPacket MasterProxy::handleSubtreeSetSpecialIds(const NetworkPacket& request,
                                                      const ProxyContext& context) {
  uint32_t argument = 0;
  SpecialIdRole role{};
  std::vector<uint32_t> ids;
  // Declared outside the try block because it is needed after decoding.
  ToolCall call;
  try {
    call = readCall(request, "subtreeSetSpecialIds", argument, role, ids);
  } catch (const SpecialIdRoleOutOfRangeException&) {
    return statusReply(request, LyrStatus::kOperationNotSupported);
  }
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    masterClient_.subtreeSetSpecialIds(inodeOf(call.path), argument, role, ids);
    return statusReply(request, LyrStatus::kOk);
  });
}

// Treats an unknown role as handleSubtreeSetSpecialIds does. On success the reply is in the data
// form, with what the master returned.
NetworkPacket MasterProxy::handleSubtreeGetSpecialIds(const NetworkPacket& request,
                                                      const ProxyContext& context) {
  uint32_t argument = 0;
  SpecialIdRole role{};
  ToolCall call;
  try {
    call = readCall(request, "subtreeGetSpecialIds", argument, role);
  } catch (const SpecialIdRoleOutOfRangeException&) {
    return statusReply(request, LyrStatus::kOperationNotSupported);
  }
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    return dataReply(request,
                     masterClient_.subtreeGetSpecialIds(inodeOf(call.path), argument, role));
  });
}

NetworkPacket MasterProxy::handleSetPermissions(const NetworkPacket& request,
                                                const ProxyContext& context) {
  WireReader r = openRequest(request, "setPermissions");
  std::string path;
  uint32_t uid = 0, gid = 0, pid = 0;
  std::vector<uint32_t> groups;
  PermissionsChange change;
  // The path comes first here, and the group list stands between the identity and the change.
  readFields(r, path, uid, gid, pid, groups, change);
  r.expectEnd();
  if (!adoptIdentity(context, uid, gid, pid, {&path}, groups)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  // Added after the check because adoptIdentity has already tested gid itself. Groups 4 and 27
  // with gid 1000 reach the master as 4, 27, 1000.
  groups.push_back(gid);
  return answerWithStatus(request, [&] {
    const PermissionsChangeResult result =
        masterClient_.setPermissions(inodeOf(path), groups, change);
    // A recursive change also alters entries below the path, so their cached state must go too;
    // otherwise dropping the path alone is enough. Either happens only after the master has made
    // the change.
    if ((change.changeFlags & PermissionsChange::kChangeFlagRecursive) != 0) {
      metadataService_.invalidateSubtree(path);
    } else {
      metadataService_.invalidatePath(path);
    }
    return dataReply(request, result.firstValue, result.secondValue, result.thirdValue);
  });
}

NetworkPacket MasterProxy::handleCreateObjectStorageLink(const NetworkPacket& request,
                                                         const ProxyContext& context) {
  // Checked ahead of readCall, which would throw on another version and so end the connection.
  // This way the tool learns that its version is not supported.
  if (deserializePacketVersion(request.bytes()) != kRequestVersion) {
    return detailedReply(request, LyrStatus::kOperationNotSupported);
  }
  std::string p1, p2, p3, p4, p5;
  uint64_t argument = 0;
  // On the wire the number precedes the five texts, and the texts are passed on in the order they
  // came.
  ToolCall call = readCall(request, "createObjectStorageLink", argument, p1, p2, p3, p4, p5);
  if (!adoptIdentity(context, call)) {
    return detailedReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithDetailedStatus(request, [&] {
    const ObjectStorageLink::AmazonS3Metadata metadata(p1, p2, p3, p4, p5);
    return dataReply(request,
                     masterClient_.createObjectStorageLink(inodeOf(call.path), argument, metadata));
  });
}

// Uses the detailed form for refusals and server errors, and the data form for the link that was
// found.
NetworkPacket MasterProxy::handleGetObjectStorageLink(const NetworkPacket& request,
                                                      const ProxyContext& context) {
  ToolCall call = readCall(request, "getObjectStorageLink");
  if (!adoptIdentity(context, call)) {
    return detailedReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithDetailedStatus(request, [&] {
    return dataReply(request, masterClient_.getObjectStorageLink(inodeOf(call.path)));
  });
}

NetworkPacket MasterProxy::handleDeleteObjectStorageLink(const NetworkPacket& request,
                                                         const ProxyContext& context) {
  uint64_t argument = 0;
  ToolCall call = readCall(request, "deleteObjectStorageLink", argument);
  if (!adoptIdentity(context, call)) {
    return detailedReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithDetailedStatus(request, [&] {
    masterClient_.deleteObjectStorageLink(inodeOf(call.path), argument);
    // Drops the cached state of everything below the path as well, and only once the master has
    // deleted the link.
    metadataService_.invalidateSubtree(call.path);
    // There is no result to return, so success too takes the detailed form, with both texts empty.
    return detailedReply(request, LyrStatus::kOk);
  });
}

NetworkPacket MasterProxy::handleFindObjectStorageLinks(const NetworkPacket& request,
                                                        const ProxyContext& context) {
  uint64_t argument = 0;
  std::map<std::string, std::string> criteria;
  // The criteria are handed to the master as they came; the proxy does not interpret the keys or
  // values.
  ToolCall call = readCall(request, "findObjectStorageLinks", argument, criteria);
  if (!adoptIdentity(context, call)) {
    return detailedReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithDetailedStatus(request, [&] {
    return dataReply(request,
                     masterClient_.findObjectStorageLinks(inodeOf(call.path), argument, criteria));
  });
}

NetworkPacket MasterProxy::handleSubtreeSetFlags(const NetworkPacket& request,
                                                 const ProxyContext& context) {
  uint64_t first = 0, second = 0;
  // Both numbers are passed on in wire order without being interpreted.
  ToolCall call = readCall(request, "subtreeSetFlags", first, second);
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    masterClient_.subtreeSetFlags(inodeOf(call.path), first, second);
    return statusReply(request, LyrStatus::kOk);
  });
}

// The request has no fields beyond the caller and path. The master's answer goes back in the data
// form, a server's error in the status form.
NetworkPacket MasterProxy::handleSubtreeGetFlags(const NetworkPacket& request,
                                                 const ProxyContext& context) {
  ToolCall call = readCall(request, "subtreeGetFlags");
  if (!adoptIdentity(context, call)) {
    return statusReply(request, LyrStatus::kOperationNotPermitted);
  }
  return answerWithStatus(request, [&] {
    return dataReply(request, masterClient_.subtreeGetFlags(inodeOf(call.path)));
  });
}

}  // namespace lyr
