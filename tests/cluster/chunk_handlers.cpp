/*
 * Answers the file-data requests by translating between packets and the cluster's ChunkModel. Each
 * handler decodes its request, calls the model and returns one reply that carries the request's
 * message id; a refusal goes back as a bare status under the matching reply type. Handlers keep no
 * state of their own, so locks and lengths live in the model, and other sessions' caches are dealt
 * with through keepCache.
 */
#include "tests/cluster/chunk_handlers.h"

#include "tests/cluster/chunk_master_messages.h"
#include "tests/cluster/chunk_space.h"
#include "tests/cluster/server_session.h"
#include "tests/cluster/server_session_messages.h"

namespace lyr::test {

namespace {

using Replies = std::vector<NetworkPacket>;

// Moves the packet in; a braced initializer list would copy it.
Replies one(NetworkPacket packet) {
  Replies replies;
  replies.push_back(std::move(packet));
  return replies;
}

Replies readChunk(ServerSession& session, const NetworkPacket& request) {
  auto q = server::readReadChunk(request.bytes());
  auto result = session.core().chunkModel.readChunk(q.inode, q.chunkIndex);
  if (!result.ok()) return one(server::buildStatusReply(matocl::readChunk::kType, q.messageId, result.status));
  return one(server::buildReadChunkReply(q.messageId, result.value));
}

Replies writeChunk(ServerSession& session, const NetworkPacket& request) {
  auto q = server::readWriteChunk(request.bytes());
  // Checked before the model is asked, so a request refused for lack of space leaves no chunk
  // locked behind it.
  if (LyrStatus space = checkSpaceForWriteLock(session.core(), q.inode, q.chunkIndex, q.lockId);
      space != LyrStatus::kOk) {
    return one(server::buildStatusReply(matocl::writeChunk::kType, q.messageId, space));
  }
  auto result = session.core().chunkModel.writeChunk(q.inode, q.chunkIndex, q.lockId);
  if (!result.ok()) return one(server::buildStatusReply(matocl::writeChunk::kType, q.messageId, result.status));
  // Reached only when the lock was granted: a refused request changes no data and reports no
  // change.
  session.core().keepCache.dataChanged(session.sessionId(), q.inode);
  return one(server::buildWriteChunkReply(q.messageId, result.value));
}

// Success and failure share one form here, a status reply, as there is no data to return.
Replies writeChunkEnd(ServerSession& session, const NetworkPacket& request) {
  auto q = server::readWriteChunkEnd(request.bytes());
  LyrStatus status = session.core().chunkModel.writeChunkEnd(q.chunkId, q.lockId, q.inode, q.fileLength, q.keepMtime);
  return one(server::buildStatusReply(matocl::writeChunkEnd::kType, q.messageId, status));
}

Replies truncate(ServerSession& session, const NetworkPacket& request) {
  auto q = server::readTruncate(request.bytes());
  ClusterCore& core = session.core();
  auto result = core.chunkModel.truncate(core.namespaceModel.identityFor(q.uid, q.gid), q.inode, q.length);
  if (!result.ok()) return one(server::buildStatusReply(matocl::truncate::kType, q.messageId, result.status));
  // Reported for both outcomes below, so when a lock is handed out the change is announced now;
  // truncateEnd() does not announce it again.
  core.keepCache.dataChanged(session.sessionId(), q.inode);
  // A lock id other than 0 means the cut is not finished: the client gets the current length and
  // the lock, and must come back with truncateEnd. With 0 the truncation is complete and the new
  // attributes are the answer.
  if (result.value.lockId != 0) {
    return one(server::buildTruncateLocked(q.messageId, result.value.currentLength, result.value.lockId));
  }
  return one(server::buildTruncateDone(q.messageId, result.value.attributes));
}

Replies truncateEnd(ServerSession& session, const NetworkPacket& request) {
  auto q = server::readTruncateEnd(request.bytes());
  ClusterCore& core = session.core();
  auto result = core.chunkModel.truncateEnd(core.namespaceModel.identityFor(q.uid, q.gid), q.inode, q.length, q.lockId);
  if (!result.ok()) return one(server::buildStatusReply(matocl::truncateEnd::kType, q.messageId, result.status));
  return one(server::buildTruncateEndReply(q.messageId, result.value));
}

}  // namespace

void addChunkHandlers(MasterDispatch& dispatch) {
  dispatch.add(cltoma::readChunk::kType, kOnMaster, readChunk);
  dispatch.add(cltoma::writeChunk::kType, kOnMaster, writeChunk);
  dispatch.add(cltoma::writeChunkEnd::kType, kOnMaster, writeChunkEnd);
  dispatch.add(cltoma::truncate::kType, kOnMaster, truncate);
  dispatch.add(cltoma::truncateEnd::kType, kOnMaster, truncateEnd);
}

}  // namespace lyr::test
