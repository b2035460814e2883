// UnixConfiguration: the configuration record of the Linux client, the common record extended
// by the fields that only the Unix options set. Same rules as Configuration: filled at start-up
// on the main thread, read-only once published.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace lyr {

class UnixConfiguration : public Configuration {
 public:
  bool showRealOwners = false;
  uint32_t fakeUid = 0;
  uint32_t fakeGid = 0;
  bool dataCache = false;
  bool metawatchShowPath = false;
  bool metawatchGetMine = false;
  bool enableDistributedFileLocks = false;
  bool placeMandatoryRangeLocks = false;
  std::vector<std::string> autolockSuffixes;
  DataAmount fragmentSize{0};
  DataAmount blockSize{0};
};

}  // namespace lyr
