// MasterClient lock operations: whole-file and range locks, lock tests, the acknowledgement of
// mandatory-lock changes, and the lock and open-file listings.
#include <memory>
#include <vector>

#include "master/master_client.h"
#include "master/master_client_internal.h"

namespace lyr {

using namespace master_client_detail;

namespace {

// Granted (0) and held elsewhere (60) are answers; every other status is a failure.
LyrStatus lockAnswer(LyrStatus status) {
  // The callers hand over the result of wrapFailures, so this throw happens outside the wrapper
  // and the LyrError carries the status just as the master sent it.
  if (status != LyrStatus::kOk && status != LyrStatus::kAlreadyLocked) {
    throw LyrError(status);
  }
  return status;
}

}  // namespace

// A lock held elsewhere is reported through the return value and not by an exception, so a caller
// that ignores the result may go on without holding the lock.
LyrStatus MasterClient::lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking) {
  return lockAnswer(wrapFailures("lockFile", [&] {
    return roundTrip(
               cltoma::lockFile::serialize(kMessageIdPlaceholder, inode, mode, blocking),
               matocl::lockFile::kType,
               [](const NetworkPacket& p) { return matocl::lockFile::deserialize(p.bytes()); })
        .status;
  }));
}

// The status goes to throwUnlessOk and not to lockAnswer: kAlreadyLocked gets no special treatment
// here, and there is no result for the caller to check.
void MasterClient::unlockFile(uint32_t inode) {
  throwUnlessOk(wrapFailures("unlockFile", [&] {
    return roundTrip(
               cltoma::unlockFile::serialize(kMessageIdPlaceholder, inode),
               matocl::unlockFile::kType,
               [](const NetworkPacket& p) { return matocl::unlockFile::deserialize(p.bytes()); })
        .status;
  }));
}

// All ranges travel in one request and a single status comes back for the whole batch. The result
// therefore does not tell which range met a conflict; canLockFileRange is the call that returns
// one.
LyrStatus MasterClient::updateRangeLocks(uint32_t inode, BlockingMode blocking,
                                         const std::vector<LockedRange>& ranges) {
  return lockAnswer(wrapFailures("updateRangeLocks", [&] {
    return roundTrip(
               cltoma::updateRangeLocks::serialize(kMessageIdPlaceholder, inode, blocking, ranges),
               matocl::updateRangeLocks::kType,
               [](const NetworkPacket& p) {
                 return matocl::updateRangeLocks::deserialize(p.bytes());
               })
        .status;
  }));
}

// Null means that the range can be locked. Otherwise the caller owns a fresh copy of the
// conflicting range that the master reported. Nothing is locked by asking, so the answer can be
// out of date by the time a lock is requested.
std::unique_ptr<LockedRange> MasterClient::canLockFileRange(uint32_t inode,
                                                            const LockedRange& range) {
  auto reply = wrapFailures("canLockFileRange", [&] {
    return roundTrip(cltoma::canLockFileRange::serialize(kMessageIdPlaceholder, inode, range),
                     matocl::canLockFileRange::kType,
                     [](const NetworkPacket& p) -> StatusOr<matocl::canLockFileRange::Conflict> {
                       // Both forms arrive under the same packet type, so the version has to be
                       // read before a reader is chosen.
                       if (deserializePacketVersion(p.bytes()) == 0) {
                         return matocl::canLockFileRange::deserializeStatus(p.bytes());
                       }
                       return matocl::canLockFileRange::deserialize(p.bytes());
                     });
  });
  // The status form with kOk is the "no conflict" answer and becomes null; other statuses go to
  // throwUnlessOk. This is why dataOrThrow, which wants data, is not used here.
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    throwUnlessOk(status->status);
    return nullptr;
  }
  return std::make_unique<LockedRange>(std::get<matocl::canLockFileRange::Conflict>(reply).range);
}

void MasterClient::acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) {
  wrapFailures("acknowledgeRemoteMandatoryLocks", [&] {
    // This is a one-way message: it carries no message id and no reply is awaited. A normal return
    // says only that the connection took the message, not that the master has acted on it.
    connection_->sendMessage(cltoma::acknowledgeRemoteMandatoryLocks::serialize(inode, changeId));
  });
}

namespace {

// Version 0 is the status form, every other version must be the records of version 1.
template <class Records>
StatusOr<Records> readListing(const NetworkPacket& packet,
                              MessageIdAndStatus (*readStatus)(std::span<const uint8_t>),
                              Records (*readRecords)(std::span<const uint8_t>)) {
  // The packet type is the same for both forms, so this version field alone decides which reader
  // may touch the remaining bytes.
  if (deserializePacketVersion(packet.bytes()) == 0) {
    return readStatus(packet.bytes());
  }
  return readRecords(packet.bytes());
}

}  // namespace

// A refusal is thrown by dataOrThrow, so an empty vector means that the master sent the data form
// with no entries.
std::vector<LockListRecord> MasterClient::listLocks(uint32_t inode) {
  auto reply = wrapFailures("listLocks", [&] {
    return roundTrip(cltoma::listLocks::serialize(kMessageIdPlaceholder, inode),
                     matocl::listLocks::kType, [](const NetworkPacket& p) {
                       return readListing(p, matocl::listLocks::deserializeStatus,
                                          matocl::listLocks::deserialize);
                     });
  });
  return dataOrThrow(std::move(reply)).entries;
}

// Works like listLocks with another message pair: readListing picks the form, and a status reply
// ends in an exception and not in an empty list.
std::vector<OpenFileListEntry> MasterClient::listOpenFiles(uint32_t inode) {
  auto reply = wrapFailures("listOpenFiles", [&] {
    return roundTrip(cltoma::listOpenFiles::serialize(kMessageIdPlaceholder, inode),
                     matocl::listOpenFiles::kType, [](const NetworkPacket& p) {
                       return readListing(p, matocl::listOpenFiles::deserializeStatus,
                                          matocl::listOpenFiles::deserialize);
                     });
  });
  return dataOrThrow(std::move(reply)).entries;
}

}  // namespace lyr
