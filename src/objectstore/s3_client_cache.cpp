/*
 * Hands out shared S3Client objects, building one when the look-up finds none for the given region
 * and credentials. getS3Client derives the map key with clientKey, then purges, looks up and
 * inserts under one lock.
 */
#include "objectstore/s3_client_cache.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <utility>

#include "objectstore/aws_logging.h"

namespace lyr {

S3ClientCache::S3ClientCache(S3ClientSettings settings, Clock& clock)
    : settings_(std::move(settings)), clients_(kClientLifetime, clock) {
  ensureObjectStoreLibraryStarted();
}

std::string S3ClientCache::clientKey(const std::string& region, const std::string& accessKeyId,
                                     const std::string& secretAccessKey,
                                     const std::string& sessionToken) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(secretAccessKey);
  // The zero byte marks where the secret ends; without it "ab" with "c" and "a" with "bc" would
  // give the same digest.
  hash->update(static_cast<uint8_t>(0));
  hash->update(sessionToken);
  return accessKeyId + "@" + region + "#" + Botan::hex_encode(hash->final(), false);
}

std::shared_ptr<S3Client> S3ClientCache::getS3Client(const std::string& region,
                                                     const std::string& accessKeyId,
                                                     const std::string& secretAccessKey,
                                                     const std::string& sessionToken) {
  const std::string key = clientKey(region, accessKeyId, secretAccessKey, sessionToken);
  // Held while a client is built, so two threads with the same credentials cannot both insert one.
  // The key is hashed before, outside the lock.
  MutexLock lock(mutex_);
  clients_.removeExpired();
  if (!clients_.contains(key)) {
    clients_.insert(key, std::make_shared<S3Client>(
                             settings_, region,
                             S3Credentials{accessKeyId, secretAccessKey, sessionToken}));
  }
  return clients_.at(key).value;
}

S3ClientCache& getS3ClientCache() {
  static S3ClientCache cache(S3ClientSettings::fromEnvironment());
  return cache;
}

}  // namespace lyr
