// LocksSpecialFile: "/.-locks", every whole-file and byte-range lock this client holds or waits
// for, as a table (inode, process, mode, range or FLOCK, status, request and grant times, path)
// drawn from the data service's lock records. Read-only listing that shows a reader other than
// the superuser and the mount's owner only the locks placed through descriptors its own uid
// opened; thread-safe as every cached listing. The data service outlives the file.
#pragma once

#include <string>

#include "control/caller_scoped_listing.h"
#include "data/data_service.h"

namespace lyr {

class LocksSpecialFile : public CallerScopedListing {
 public:
  explicit LocksSpecialFile(DataService& dataService) : dataService_(dataService) {}

  std::string generateContent() override;

 private:
  DataService& dataService_;
};

// A lock time as local "%Y-%m-%d %H:%M:%S" with milliseconds (".042").
std::string formatLockTime(const LockTime& time);

}  // namespace lyr
