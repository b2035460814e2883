// BandwidthSource: where a BandwidthLimiter obtains bandwidth (the master, or a local token
// bucket); each request is answered with a BandwidthGrant. Implementations decide their own
// thread safety; a limiter asks its source from one thread at a time. request may throw any
// exception: the limiter counts it as a failed request.
#pragma once

#include <cstdint>

#include "protocol/bandwidth_messages.h"

namespace lyr {

class BandwidthSource {
 public:
  virtual ~BandwidthSource() = default;
  virtual BandwidthGrant request(uint64_t bytes) = 0;
};

}  // namespace lyr
