// MasterClient file and chunk operations: open (plain and with sharing words), release, access
// updates, chunk locations, chunk write locks and their end, truncation, object descriptions.
#include <utility>

#include "master/master_client.h"
#include "master/master_client_internal.h"

namespace lyr {

using namespace master_client_detail;

// A refusal by the master is decoded as a normal value, so roundTrip() keeps the connection open
// and dataOrThrow() raises it afterwards as a LyrError. A reply that cannot be decoded throws
// inside roundTrip(), which closes the connection, and wrapFailures() then adds the operation's
// name. The other operations here follow the same path.
FileAttributes MasterClient::open(uint32_t inode, uint8_t flags) {
  auto reply = wrapFailures("open", [&] {
    return roundTrip(
        cltoma::open::serialize(kMessageIdPlaceholder, inode, callerUid(), callerGid(), flags),
        matocl::open::kType, matocl::open::deserialize);
  });
  return dataOrThrow(std::move(reply)).attributes;
}

OpenFileInfo MasterClient::open(uint32_t inode, uint8_t flags, uint64_t sharingPair) {
  // Older masters get the plain open: 2.12.0 takes this branch, 2.12.1 does not. The sharing words
  // are then not sent, only the attributes of the result are filled in, and a failure is reported
  // under "open".
  if (getMasterVersion() < master_versions::kSharingOpen) {
    OpenFileInfo info;
    info.attributes = open(inode, flags);
    return info;
  }
  auto reply = wrapFailures("open (with sharing info)", [&] {
    // The message carries the access mask and the share mode as separate fields, so the packed
    // pair is split here.
    return roundTrip(
        cltoma::sharingOpen::serialize(kMessageIdPlaceholder, inode, callerUid(), callerGid(),
                                       flags, accessMaskOf(sharingPair), shareModeOf(sharingPair)),
        matocl::sharingOpen::kType, matocl::sharingOpen::deserialize);
  });
  return dataOrThrow(std::move(reply)).info;
}

void MasterClient::close(uint32_t inode) {
  // A master older than 2.11.3 is sent no release; the call then returns as a success without
  // contacting it.
  if (getMasterVersion() < master_versions::kRelease) {
    return;
  }
  const LyrStatus status = wrapFailures("close", [&] {
    return roundTrip(cltoma::release::serialize(kMessageIdPlaceholder, inode),
                     matocl::release::kType, matocl::release::deserialize)
        .status;
  });
  // This reply carries just a status, so 0 is plain success here, whereas dataOrThrow() would
  // treat a bare 0 as an I/O error.
  throwUnlessOk(status);
}

void MasterClient::updateInodeAccess(uint32_t inode, uint64_t sharingPair) {
  // Uses the same limit as the sharing open: a master that was not given the sharing words on open
  // is not sent changes to them either, and the caller sees success.
  if (getMasterVersion() < master_versions::kSharingOpen) {
    return;
  }
  const LyrStatus status = wrapFailures("updateInodeAccess", [&] {
    return roundTrip(
               cltoma::updateAccess::serialize(kMessageIdPlaceholder, inode,
                                               accessMaskOf(sharingPair), shareModeOf(sharingPair)),
               matocl::updateAccess::kType, matocl::updateAccess::deserialize)
        .status;
  });
  throwUnlessOk(status);
}

ChunkReadInfo MasterClient::readChunk(uint32_t inode, uint32_t chunkIndex) {
  auto reply = wrapFailures("readChunk", [&] {
    return roundTrip(cltoma::readChunk::serialize(kMessageIdPlaceholder, inode, chunkIndex),
                     matocl::readChunk::kType, matocl::readChunk::deserialize);
  });
  // Raises a status form as LyrError, including status 0, which becomes kIoError because the
  // caller cannot go on without the chunk's data.
  return dataOrThrow(std::move(reply)).info;
}

ChunkWriteInfo MasterClient::writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId,
                                        bool keepMtime) {
  // Selects the layout of the request: a 5.4.8 master gets version 0, a 5.4.9 master version 1.
  // writeChunkEnd() applies the same rule, so change both together.
  const uint32_t version = getMasterVersion() < master_versions::kKeepMtimeChunkWrites ? 0 : 1;
  auto reply = wrapFailures("writeChunk", [&] {
    return roundTrip(cltoma::writeChunk::serialize(version, kMessageIdPlaceholder, inode,
                                                   chunkIndex, lockId, keepMtime),
                     matocl::writeChunk::kType, matocl::writeChunk::deserialize);
  });
  return dataOrThrow(std::move(reply)).info;
}

// Ends the write that writeChunk() began, passing on its lock id and the file length.
void MasterClient::writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId,
                                 uint64_t fileLength, bool keepMtime) {
  const uint32_t version = getMasterVersion() < master_versions::kKeepMtimeChunkWrites ? 0 : 1;
  const LyrStatus status = wrapFailures("writeChunkEnd", [&] {
    // The message takes lockId before inode, the reverse of this method's parameters. Both are
    // uint32_t, so swapping them would compile without complaint.
    return roundTrip(cltoma::writeChunkEnd::serialize(version, kMessageIdPlaceholder, chunkId,
                                                      lockId, inode, fileLength, keepMtime),
                     matocl::writeChunkEnd::kType, matocl::writeChunkEnd::deserialize)
        .status;
  });
  throwUnlessOk(status);
}

// Sends the caller's uid and gid, taken from the request context of the calling thread; the lambda
// runs on that thread before wrapFailures() returns.
TruncateInfo MasterClient::truncate(uint32_t inode, uint8_t flag, uint64_t length) {
  auto reply = wrapFailures("truncate", [&] {
    return roundTrip(cltoma::truncate::serialize(kMessageIdPlaceholder, inode, flag, callerUid(),
                                                 callerGid(), length),
                     matocl::truncate::kType, matocl::truncate::deserialize);
  });
  return dataOrThrow(std::move(reply)).info;
}

// Second step of a truncation, sent with a lock id. The reply's data form is dropped, since
// reaching it already means success and the method returns nothing.
void MasterClient::truncateEnd(uint32_t inode, uint64_t length, uint32_t lockId) {
  auto reply = wrapFailures("truncateEnd", [&] {
    return roundTrip(cltoma::truncateEnd::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                    callerGid(), length, lockId),
                     matocl::truncateEnd::kType, matocl::truncateEnd::deserialize);
  });
  // The status form carries a refusal; status 0 there asks nothing more of the client.
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    // dataOrThrow() would not fit here: it turns status 0 into kIoError, while for this request 0
    // is a success.
    throwUnlessOk(status->status);
  }
}

ObjectReadInfo MasterClient::readObject(uint32_t inode) {
  auto reply = wrapFailures("readObject", [&] {
    return roundTrip(cltoma::readObject::serialize(kMessageIdPlaceholder, inode),
                     matocl::readObject::kType, matocl::readObject::deserialize);
  });
  // The description is the whole point of the call, so a bare status, even 0, ends in a LyrError
  // rather than an empty result.
  return dataOrThrow(std::move(reply)).info;
}

}  // namespace lyr
