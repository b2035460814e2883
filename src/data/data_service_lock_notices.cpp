// The master's notices about mandatory locks and sharing restrictions.
#include <set>

#include "config/configuration.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/remote_lock_acknowledge_service.h"
#include "protocol/lock_messages.h"

namespace lyr {

void DataService::Implementation::handleMandatoryLocksChanged(const NetworkPacket& packet,
                                                              const std::string& masterUuid) {
  matocl::mandatoryLocksChanged::Notice notice =
      matocl::mandatoryLocksChanged::deserialize(packet.bytes());
  if (!gConfiguration->obeyMandatoryRangeLocks) {
    notice.locks.clear();  // not enforced here; a confirmation then waits for nothing
  }
  {
    Lock lock(descriptorsMutex_);
    auto found = inodes_.find(notice.inode);
    if (found != inodes_.end()) {
      found->second.mandatoryLocks_ = notice.locks;
    }
  }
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
  Lock lock(descriptorsMutex_);
  for (auto& [descriptor, data] : descriptors_) {
    if (violated.count(data.inode_) == 0) {
      continue;
    }
    data.accessMask_ = kNeutralAccessMask;
    data.shareMode_ = kNeutralShareMode;
    inodes_.at(data.inode_).recomputeSharing();
    LYR_LOG_WARNING << "Sharing restrictions for file " << data.path_ << " were forcibly dropped";
  }
}

}  // namespace lyr
