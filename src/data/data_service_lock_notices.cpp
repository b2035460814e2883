// The master's notices about mandatory locks and sharing restrictions.
#include <set>

#include "config/configuration.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/remote_lock_acknowledge_service.h"
#include "protocol/lock_messages.h"

namespace lyr {

// Replaces what this client knows of one inode's mandatory locks and, if the master wants a
// confirmation, queues it with the sender's uuid and the change id. With enforcement off, an empty
// list replaces the earlier announcement, yet the confirmation is still queued.
void DataService::Implementation::handleMandatoryLocksChanged(const NetworkPacket& packet,
                                                              const std::string& masterUuid) {
  matocl::mandatoryLocksChanged::Notice notice =
      matocl::mandatoryLocksChanged::deserialize(packet.bytes());
  if (!gConfiguration->obeyMandatoryRangeLocks) {
    notice.locks.clear();  // not enforced here; a confirmation then waits for nothing
  }
  // This has to come before the enqueue below, which moves the list out of the notice.
  mandatoryLocks_.setAnnouncedLocks(notice.inode, notice.locks);
  if (notice.confirmationMode == ConfirmationMode::kConfirm) {
    acknowledgeService_->enqueue(notice.inode, masterUuid, notice.changeId,
                                 std::move(notice.locks));
  }
}

void DataService::Implementation::handleReservedInodesErrors(const NetworkPacket& packet) {
  std::set<uint32_t> violated;
  for (const auto& entry : matocl::reservedInodesErrors::deserialize(packet.bytes())) {
    if (entry.status == LyrStatus::kSharingViolation) {
      violated.insert(entry.inode);
    }
  }
  if (violated.empty()) {
    return;
  }
  MutexLock lock(descriptorsMutex());
  // Several descriptors can be open on one violated inode, so the whole table is walked. Each
  // match gets neutral words first, because the inode's combined sharing is then recomputed.
  for (auto& [descriptor, data] : descriptorTable_.descriptors()) {
    if (violated.count(data.inode_) == 0) {
      continue;
    }
    data.accessMask_ = kNeutralAccessMask;
    data.shareMode_ = kNeutralShareMode;
    descriptorTable_.inodeData(data.inode_).recomputeSharing();
    LYR_LOG_WARNING << "Sharing restrictions for file " << data.path_ << " were forcibly dropped";
  }
}

}  // namespace lyr
