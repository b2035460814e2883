/*
 * Turns the client's file and chunk operations into request packets and parses the master's
 * replies. Requests list their fields in wire order for buildVersionedPacket, apart from the plain
 * open and the legacy inode report, which use other builders. Replies that can carry data hand a
 * lambda to a shared reader, which picks the status or data form; the lambda reads the data form
 * only, starting with the message id. Status-only replies go through readStatusForm, and the
 * pushed length notice is read directly.
 */
#include "protocol/file_messages.h"

#include "core/logging.h"
#include "protocol/namespace_messages.h"
#include "protocol/record_serialization.h"
#include "protocol/typed_replies.h"

namespace lyr {

uint64_t serializedSize(const ChunkPartWithAddress& l) {
  // The size, write and read functions must name the same fields in the same order, or the
  // computed size would not match the bytes. An entry's length varies, as its part takes one or
  // two bytes.
  return serializedSizeOf(l.address, l.chunkPart);
}
void serialize(WireWriter& w, const ChunkPartWithAddress& l) {
  serializeFields(w, l.address, l.chunkPart);
}
void deserialize(WireReader& r, ChunkPartWithAddress& l) {
  deserializeFields(r, l.address, l.chunkPart);
}

uint64_t serializedSize(const ReservedInode& e) {
  // Three 4-byte fields make up the 12 bytes of kMinWireSize.
  return serializedSizeOf(e.inode, e.accessMask, e.shareMode);
}
void serialize(WireWriter& w, const ReservedInode& e) {
  serializeFields(w, e.inode, e.accessMask, e.shareMode);
}
void deserialize(WireReader& r, ReservedInode& e) {
  deserializeFields(r, e.inode, e.accessMask, e.shareMode);
}

// ---- requests ----

NetworkPacket cltoma::open::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                      uint32_t gid, uint8_t flags) {
  // The mask 0x87 keeps bits 0, 1, 2 and 7: flags 0x22 (write and sync) go out as 0x02.
  return serializeLegacyInodeRequest(kType, messageId, inode, uid, gid,
                                     flags & kLegacyOpenFlagsMask);
}

NetworkPacket cltoma::sharingOpen::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                             uint32_t gid, uint8_t flags, uint32_t accessMask,
                                             uint32_t shareMode) {
  // The flags go out unmasked here, so kOpenSync reaches the master.
  return buildVersionedPacket(kType, 0, messageId, inode, uid, gid, flags, accessMask, shareMode);
}

NetworkPacket cltoma::release::serialize(uint32_t messageId, uint32_t inode) {
  return buildVersionedPacket(kType, 0, messageId, inode);
}

NetworkPacket cltoma::updateAccess::serialize(uint32_t messageId, uint32_t inode,
                                              uint32_t accessMask, uint32_t shareMode) {
  return buildVersionedPacket(kType, 0, messageId, inode, accessMask, shareMode);
}

NetworkPacket cltoma::readChunk::serialize(uint32_t messageId, uint32_t inode,
                                           uint32_t chunkIndex) {
  return buildVersionedPacket(kType, 0, messageId, inode, chunkIndex);
}

NetworkPacket cltoma::writeChunk::serialize(uint32_t version, uint32_t messageId, uint32_t inode,
                                            uint32_t chunkIndex, uint32_t lockId, bool keepMtime) {
  // Needed because anything but 0 falls through to the version 1 form below; a new version needs
  // its own branch.
  LYR_ASSERT(version == 0 || version == 1);
  if (version == 0) return buildVersionedPacket(kType, 0, messageId, inode, chunkIndex, lockId);
  return buildVersionedPacket(kType, 1, messageId, inode, chunkIndex, lockId, keepMtime);
}

NetworkPacket cltoma::writeChunkEnd::serialize(uint32_t version, uint32_t messageId,
                                               uint64_t chunkId, uint32_t lockId, uint32_t inode,
                                               uint64_t fileLength, bool keepMtime) {
  LYR_ASSERT(version == 0 || version == 1);
  // keepMtime has no place in version 0, so the caller's choice is dropped there without notice.
  if (version == 0) {
    return buildVersionedPacket(kType, 0, messageId, chunkId, lockId, inode, fileLength);
  }
  return buildVersionedPacket(kType, 1, messageId, chunkId, lockId, inode, fileLength, keepMtime);
}

NetworkPacket cltoma::truncate::serialize(uint32_t messageId, uint32_t inode, uint8_t flag,
                                          uint32_t uid, uint32_t gid, uint64_t length) {
  return buildVersionedPacket(kType, 0, messageId, inode, flag, uid, gid, length);
}

NetworkPacket cltoma::truncateEnd::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                             uint32_t gid, uint64_t length, uint32_t lockId) {
  // lockId is the nonzero one from the truncate reply that left the truncation unfinished.
  return buildVersionedPacket(kType, 0, messageId, inode, uid, gid, length, lockId);
}

NetworkPacket cltoma::readObject::serialize(uint32_t messageId, uint32_t inode) {
  return buildVersionedPacket(kType, 0, messageId, inode);
}

NetworkPacket cltoma::reservedInodesLegacy::serialize(std::span<const uint32_t> inodes) {
  // No version argument and bare inode numbers: the sharing words travel only in reservedInodes.
  return buildPacket(kType, PelmoraVector<uint32_t>(inodes.begin(), inodes.end()));
}

NetworkPacket cltoma::reservedInodes::serialize(const std::vector<ReservedInode>& inodes) {
  return buildVersionedPacket(kType, 0, inodes);
}

// ---- replies and notices ----

matocl::fileLengthChanged::Notice matocl::fileLengthChanged::deserialize(
    std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::fileLengthChanged", 0);
  Notice notice;
  // The first field is the inode, not a message id, so the notice cannot be matched to a request.
  deserializeFields(r, notice.inode, notice.length);
  r.expectEnd();
  return notice;
}

StatusOr<MessageIdAndAttributes> matocl::open::deserialize(const NetworkPacket& packet) {
  return readLegacyReply<MessageIdAndAttributes>(packet, kType, "matocl::open", [](WireReader& r) {
    MessageIdAndAttributes reply;
    deserializeFields(r, reply.messageId, reply.attributes);
    return reply;
  });
}

StatusOr<matocl::sharingOpen::Reply> matocl::sharingOpen::deserialize(const NetworkPacket& packet) {
  return readMultiVersionReply<Reply>(
      packet, kType, "matocl::sharingOpen", {2, 1}, [](WireReader& r, uint32_t version) {
        Reply reply;
        deserializeFields(r, reply.messageId, reply.info.attributes);
        if (version == 2) {
          // Starts the read from an empty string instead of the default "_", which stays in place
          // for version 1.
          reply.info.storageNodeGroup.clear();
          deserialize(r, reply.info.storageNodeGroup);
        }
        return reply;
      });
}

MessageIdAndStatus matocl::release::deserialize(const NetworkPacket& packet) {
  // Success and failure both arrive in this one form, so the caller must look at the status.
  return readStatusForm(packet.bytes(), kType, "matocl::release");
}
MessageIdAndStatus matocl::updateAccess::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::updateAccess");
}
MessageIdAndStatus matocl::writeChunkEnd::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::writeChunkEnd");
}

StatusOr<matocl::readChunk::Reply> matocl::readChunk::deserialize(const NetworkPacket& packet) {
  return readDataUnlessStatusReply<Reply>(packet, kType, "matocl::readChunk", 1, [](WireReader& r) {
    Reply reply;
    ChunkReadInfo& i = reply.info;
    // The layout is the same when chunkId is kEmptyChunkId, so a caller that finds nothing to read
    // still learns the file length.
    deserializeFields(r, reply.messageId, i.fileLength, i.chunkId, i.chunkVersion, i.locations);
    return reply;
  });
}

StatusOr<matocl::writeChunk::Reply> matocl::writeChunk::deserialize(const NetworkPacket& packet) {
  return readDataUnlessStatusReply<Reply>(
      packet, kType, "matocl::writeChunk", 1, [](WireReader& r) {
        Reply reply;
        // ChunkWriteInfo declares lockId before chunkId, so the read order below must not be
        // aligned with the struct. lockId and chunkVersion are both 32-bit, and a swap of the two
        // would parse without an error.
        ChunkWriteInfo& i = reply.info;
        // The chunk version comes before the lock id here.
        deserializeFields(r, reply.messageId, i.fileLength, i.chunkId, i.chunkVersion, i.lockId,
                          i.locations);
        return reply;
      });
}

StatusOr<matocl::readObject::Reply> matocl::readObject::deserialize(const NetworkPacket& packet) {
  return readDataUnlessStatusReply<Reply>(
      packet, kType, "matocl::readObject", 1, [](WireReader& r) {
        Reply reply;
        ObjectReadInfo& i = reply.info;
        // Both keys are strings, so reading them in the wrong order would also parse and only show
        // up later as a wrong object or link.
        deserializeFields(r, reply.messageId, i.objectLength, i.objectKey, i.linkKey);
        return reply;
      });
}

StatusOr<matocl::truncate::Reply> matocl::truncate::deserialize(const NetworkPacket& packet) {
  return readMultiVersionReply<Reply>(
      packet, kType, "matocl::truncate", {1, 2}, [](WireReader& r, uint32_t version) {
        Reply reply;
        reply.messageId = r.u32();
        // Version 1 leaves info at its zeros, and lock id 0 tells the caller that the truncation
        // is complete. Version 2 gives the old length and the lock to pass on to truncateEnd.
        if (version == 1) {
          deserializeValue<FileAttributes>(r);
        } else {
          deserializeFields(r, reply.info.currentLength, reply.info.lockId);
        }
        return reply;
      });
}

StatusOr<matocl::truncateEnd::Done> matocl::truncateEnd::deserialize(const NetworkPacket& packet) {
  return readVersionedReply<Done>(packet, kType, "matocl::truncateEnd", 1, [](WireReader& r) {
    Done done;
    done.messageId = r.u32();
    // Read only to move the reader past the attributes; the message id is all that is kept.
    deserializeValue<FileAttributes>(r);
    return done;
  });
}

}  // namespace lyr
