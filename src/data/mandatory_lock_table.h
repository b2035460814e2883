// MandatoryLockTable: the mandatory byte-range locks of the data service: each open inode's
// locks as the master announced them (per session), the reads and writes running on it, and the
// check that a read or write starting now is not forbidden by a mandatory lock of another
// client or, when the master announced this client's own set, by what this client holds or
// has at the master. The master's changes are confirmed by the service's
// RemoteLockAcknowledgeService once no forbidden operation runs.
// Thread-safe. Takes the descriptor table's mutex itself; the operation guards take it again
// when they go.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "core/element_eraser_guard.h"
#include "data/descriptor_table.h"
#include "master/master_client.h"
#include "protocol/lock_types.h"

namespace lyr {

class MandatoryLockTable {
 public:
  using OperationList = std::list<DataOperation>;

  MandatoryLockTable(DescriptorTable& table, MasterClient& masterClient)
      : table_(table), masterClient_(masterClient) {}
  MandatoryLockTable(const MandatoryLockTable&) = delete;
  MandatoryLockTable& operator=(const MandatoryLockTable&) = delete;

  // Registers a read or write of the inode for as long as the returned guard lives; LyrError 66
  // when a mandatory lock forbids it.
  ElementEraserGuard<OperationList> startOperation(uint32_t inode, uint64_t descriptor,
                                                   uint64_t offset, uint64_t size,
                                                   DataOperation::Type type)
      LYR_EXCLUDES(table_.mutex());
  // The master's announcement of the inode's locks (ignored when the inode has no record).
  void setAnnouncedLocks(uint32_t inode, const std::map<uint32_t, std::vector<LockedRange>>& locks)
      LYR_EXCLUDES(table_.mutex());
  // A new session: every announced lock is forgotten.
  void forgetAnnouncedLocks() LYR_EXCLUDES(table_.mutex());

 private:
  DescriptorTable& table_;
  MasterClient& masterClient_;
};

}  // namespace lyr
