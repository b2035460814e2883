// AwsS3AccessInfo: the object-store access data of one object storage link as the master
// hands it out (bucket, region, temporary credentials and their expiry). Immutable once read
// and shared by reference between readers. The secret key and the session token must never
// reach a log or an exception text: nothing here prints them. deserialize throws
// IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/serialization.h"

namespace lyr {

struct AwsS3AccessInfo {
  static constexpr uint64_t kMinWireSize = 5 * 5 + 8;

  std::string bucket;
  std::string region;
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  int64_t expiration = 0;  // milliseconds since the Unix epoch, wall clock

  bool operator==(const AwsS3AccessInfo&) const = default;
};

void deserialize(WireReader& r, AwsS3AccessInfo& info);

}  // namespace lyr
