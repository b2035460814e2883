/*
 * Serves the clients' lock messages from the LockModel and NamespaceModel reached through
 * session.core(). A handler decodes its packet with a server:: reader, calls the model with the
 * connection's own session id where one matters, and returns the packets to send back. Handlers
 * that can change locks get an Outcome, whose notices are posted to the upkeep before the status
 * reply is returned. The two listings join locks or open files with paths from the namespace,
 * while reports and acknowledgements return no packets. addLockHandlers binds the functions to
 * their message types.
 */
#include "tests/cluster/lock_handlers.h"

#include "tests/cluster/lock_server_messages.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/namespace_server_messages.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

using Replies = std::vector<NetworkPacket>;

// Takes the notices by value so that each packet can be moved out. They are addressed by session
// id, so they can go to sessions other than the requester.
void post(ServerSession& session, std::vector<SessionNotice> notices) {
  for (SessionNotice& notice : notices) {
    session.core().upkeep.post(notice.sessionId, std::move(notice.packet));
  }
}

// Wraps one status packet as a reply list. Callers pass the request type plus one, so a kLockFile
// request (4570) is answered with type 4571.
Replies statusReply(uint32_t type, uint32_t messageId, LyrStatus status) {
  Replies replies;
  replies.push_back(server::versionedStatus(type, messageId, status));
  return replies;
}

Replies lockFile(ServerSession& session, const NetworkPacket& request) {
  server::LockFileRequest q = server::readLockFile(request);
  // A refusal is an ordinary outcome here: kAlreadyLocked travels back as the status, and the
  // model itself remembers a blocking requester for a later notice.
  LockModel::Outcome outcome =
      session.core().locks.lockFile(session.sessionId(), q.inode, q.mode, q.nonBlocking);
  post(session, std::move(outcome.notices));
  return statusReply(server::kLockFile + 1, q.messageId, outcome.status);
}

Replies unlockFile(ServerSession& session, const NetworkPacket& request) {
  // The reader is shared by three message types, so the expected type is passed in and must match
  // the one this handler is registered for.
  server::InodeOnlyRequest q = server::readInodeOnlyRequest(request, server::kUnlockFile);
  LockModel::Outcome outcome = session.core().locks.unlockFile(session.sessionId(), q.inode);
  post(session, std::move(outcome.notices));
  return statusReply(server::kUnlockFile + 1, q.messageId, outcome.status);
}

Replies updateRangeLocks(ServerSession& session, const NetworkPacket& request) {
  server::UpdateRangeLocksRequest q = server::readUpdateRangeLocks(request);
  for (const LockedRange& range : q.ranges) {
    // Refuses empty and reversed ranges, such as 10-10 or 20-10, before the model is touched. One
    // bad range rejects the whole set, and the session's earlier set stays as it was. An empty
    // list passes and clears the session's ranges.
    if (range.start >= range.end) {
      return statusReply(server::kUpdateRangeLocks + 1, q.messageId, LyrStatus::kInvalidArgument);
    }
  }
  // Only q.ranges is moved from, so q.messageId is still valid for the reply below.
  LockModel::Outcome outcome = session.core().locks.updateRangeLocks(
      session.sessionId(), q.inode, q.nonBlocking, std::move(q.ranges));
  post(session, std::move(outcome.notices));
  return statusReply(server::kUpdateRangeLocks + 1, q.messageId, outcome.status);
}

Replies canLockFileRange(ServerSession& session, const NetworkPacket& request) {
  server::CanLockFileRangeRequest q = server::readCanLockFileRange(request);
  // A pure query: it takes no lock and registers no waiter, so the answer can be outdated by the
  // time the client acts on it.
  auto conflict = session.core().locks.conflictWith(session.sessionId(), q.inode, q.range);
  // The reply type is the same either way: a plain status means no conflict, otherwise the packet
  // carries the conflicting range.
  if (!conflict) return statusReply(server::kCanLockFileRange + 1, q.messageId, LyrStatus::kOk);
  Replies replies;
  replies.push_back(server::canLockFileRangeConflict(q.messageId, *conflict));
  return replies;
}

// Which inodes a listing for `inode` covers: a directory's whole subtree, else the file.
std::function<bool(uint32_t)> listingScope(NamespaceModel& model, uint32_t inode) {
  NsResult<FileAttributes> node = model.getattr(inode);
  if (!node.ok() || node.value.type != FileAttributes::kTypeDirectory) {
    return [inode](uint32_t other) { return other == inode; };
  }
  std::string root = model.pathOf(inode);
  // The predicate keeps a reference to the model but its own copy of the root path, so it must not
  // outlive the model. An inode whose path comes back empty is left out of a directory listing.
  return [&model, root](uint32_t other) {
    std::string path = model.pathOf(other);
    return !path.empty() && pathBelow(path, root).has_value();
  };
}

Replies listLocks(ServerSession& session, const NetworkPacket& request) {
  server::InodeOnlyRequest q = server::readInodeOnlyRequest(request, server::kListLocks);
  NamespaceModel& model = session.core().namespaceModel;
  // Checked first because listingScope treats an unknown inode like a plain file, which would give
  // an empty listing instead of an error.
  if (!model.getattr(q.inode).ok()) {
    return statusReply(server::kListLocks + 1, q.messageId, LyrStatus::kNoSuchFileOrDirectory);
  }
  std::vector<LockListRecord> entries;
  auto wanted = listingScope(model, q.inode);
  // allLocks returns a copy, so the path lookups in this loop run without the lock model's mutex
  // held.
  for (const LockModel::HeldLock& held : session.core().locks.allLocks()) {
    if (!wanted(held.inode)) continue;
    entries.push_back({held.inode, model.pathOf(held.inode), held.sessionId, held.range});
  }
  Replies replies;
  replies.push_back(server::listLocksReply(q.messageId, entries));
  return replies;
}

Replies listOpenFiles(ServerSession& session, const NetworkPacket& request) {
  server::InodeOnlyRequest q = server::readInodeOnlyRequest(request, server::kListOpenFiles);
  NamespaceModel& model = session.core().namespaceModel;
  if (!model.getattr(q.inode).ok()) {
    return statusReply(server::kListOpenFiles + 1, q.messageId, LyrStatus::kNoSuchFileOrDirectory);
  }
  auto wanted = listingScope(model, q.inode);
  std::vector<OpenFileListEntry> entries;
  for (const OpenFileRecord& open : model.openFiles()) {
    if (!wanted(open.inode)) continue;
    // The three values: the session that has it open and its sharing words.
    entries.push_back({open.inode, model.pathOf(open.inode), open.sessionId, open.accessMask,
                       open.shareMode});
  }
  Replies replies;
  replies.push_back(server::listOpenFilesReply(q.messageId, entries));
  return replies;
}

// The model notes disagreements for itself; the client gets no reply, whatever the report says.
Replies fileLocksHeld(ServerSession& session, const NetworkPacket& request) {
  session.core().locks.checkFileLocksReport(session.sessionId(), server::readFileLocksHeld(request));
  return {};
}

Replies rangeLocksHeld(ServerSession& session, const NetworkPacket& request) {
  session.core().locks.checkRangeLocksReport(session.sessionId(),
                                             server::readRangeLocksHeld(request));
  return {};
}

Replies acknowledgeMandatoryLocks(ServerSession& session, const NetworkPacket& request) {
  server::MandatoryLocksAck q = server::readAcknowledgeMandatoryLocks(request);
  session.core().locks.acknowledge(session.sessionId(), q.inode, q.changeId);
  return {};
}

}  // namespace

void addLockHandlers(MasterDispatch& dispatch) {
  // The type given here must be the one the handler's reader verifies, because the reader checks
  // the packet type again.
  dispatch.add(server::kLockFile, kOnMaster, lockFile);
  dispatch.add(server::kUnlockFile, kOnMaster, unlockFile);
  dispatch.add(server::kFileLocksHeld, kOnMaster, fileLocksHeld);
  dispatch.add(server::kListLocks, kOnMaster, listLocks);
  dispatch.add(server::kListOpenFiles, kOnMaster, listOpenFiles);
  dispatch.add(server::kUpdateRangeLocks, kOnMaster, updateRangeLocks);
  dispatch.add(server::kCanLockFileRange, kOnMaster, canLockFileRange);
  dispatch.add(server::kRangeLocksHeld, kOnMaster, rangeLocksHeld);
  dispatch.add(server::kAcknowledgeMandatoryLocks, kOnMaster, acknowledgeMandatoryLocks);
}

}  // namespace lyr::test
