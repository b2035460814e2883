// S3ClientCache: the process-wide cache of object-store clients, one per access key id, region
// and credential secret: the key is "<key id>@<region>" followed by a digest of the secret key
// and the session token, so renewed credentials get a client of their own at once. An entry
// lives 30 minutes from its creation (reading does not renew it); expired entries are purged at
// the next look-up, while callers still holding an old client keep it alive.
// getS3ClientCache() is created on first use with the settings of the environment and lives to
// the end of the process. Thread-safe: one mutex guards the map; clients are used without it.
// getS3Client passes on failures to build a client (Exception) and then inserts nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "objectstore/s3_client.h"
#include "read/transient_map.h"

namespace lyr {

class S3ClientCache {
 public:
  static constexpr std::chrono::microseconds kClientLifetime = std::chrono::minutes(30);

  explicit S3ClientCache(S3ClientSettings settings, Clock& clock = defaultClock());

  // The client for the region and credentials; never empty.
  std::shared_ptr<S3Client> getS3Client(const std::string& region,
                                        const std::string& accessKeyId,
                                        const std::string& secretAccessKey,
                                        const std::string& sessionToken);

  const S3ClientSettings& settings() const { return settings_; }

  // "<key id>@<region>#<digest>"; the digest reveals nothing of the secret or token.
  static std::string clientKey(const std::string& region, const std::string& accessKeyId,
                               const std::string& secretAccessKey,
                               const std::string& sessionToken);

 private:
  const S3ClientSettings settings_;
  Mutex mutex_;  // guards clients_
  TransientMap<std::string, std::shared_ptr<S3Client>> clients_ LYR_GUARDED_BY(mutex_);
};

// The process-wide cache, built from the environment by the first call.
S3ClientCache& getS3ClientCache();

}  // namespace lyr
