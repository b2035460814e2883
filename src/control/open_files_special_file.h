// OpenFilesSpecialFile: "/.-open-files", every descriptor this client holds open with the state
// of its file reader (bandwidth, read window, caching, streams, prefetch window, ...), as a table
// drawn from the data service. Read-only listing that shows a reader other than the superuser
// and the mount's owner only the descriptors its own uid opened; thread-safe as every cached
// listing. The data service outlives the file.
#pragma once

#include <cstdint>
#include <string>

#include "control/caller_scoped_listing.h"
#include "data/data_service.h"

namespace lyr {

class OpenFilesSpecialFile : public CallerScopedListing {
 public:
  explicit OpenFilesSpecialFile(DataService& dataService) : dataService_(dataService) {}

  std::string generateContent() override;

 private:
  DataService& dataService_;
};

// The names of the open-mode bits ("RW", "R|create|rnd", "dio-R", "R|0x40"; "0" for none).
std::string describeOpenMode(uint8_t mode);

}  // namespace lyr
