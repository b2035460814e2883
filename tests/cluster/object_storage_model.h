// The master's object-storage links for the tests: a link (named, for one bucket of one
// region) gives the files tied to it their data from objects of the S3 endpoint, and the master
// hands out per link the temporary credentials that read them: one access key id, its secret
// and the one session token in force, with an expiry. Credentials that have expired when a
// client asks for them are renewed (a new token; a new key id too when the link is set so),
// and so are they on demand; every new set is told to the credential listener (the S3
// endpoint's gate, which then refuses the old token).
// Thread-safe: one mutex guards everything; the listener is called without it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/aws_s3_access_info.h"

namespace lyr::test {

class ObjectStorageModel {
 public:
  // A file's link. Links made by a client's create request keep its five metadata strings
  // (bucket, object key, region and two more, as the client sent them) and its argument;
  // links made by a test have bucket, key and region there.
  struct FileLink {
    std::string linkName;
    std::string objectKey;
    std::array<std::string, 5> metadata{};
    uint64_t argument = 0;
  };
  // The new credentials, and the key id they replace when it changed (else empty).
  using CredentialListener =
      std::function<void(const AwsS3AccessInfo& current, const std::string& replacedKeyId)>;

  // Adds the link (or keeps an existing one) and issues its first credentials.
  void addLink(const std::string& name, const std::string& bucket, const std::string& region);
  void setCredentialLifetime(const std::string& name, std::chrono::milliseconds lifetime,
                             bool newKeyOnRenewal);
  // The credentials of the link, renewed first when they have expired; none for an unknown
  // link.
  std::optional<AwsS3AccessInfo> access(const std::string& name);
  // New credentials now (a new key id when `newKey`).
  AwsS3AccessInfo renew(const std::string& name, bool newKey);

  void linkFile(uint32_t inode, FileLink link);
  void unlinkFile(uint32_t inode);
  std::optional<FileLink> fileLink(uint32_t inode) const;
  // Every linked file, by inode.
  std::map<uint32_t, FileLink> fileLinks() const;

  void setCredentialListener(CredentialListener listener);

 private:
  struct Link {
    AwsS3AccessInfo credentials;
    std::chrono::milliseconds lifetime{std::chrono::minutes(15)};
    bool newKeyOnRenewal = false;
  };

  // Caller holds mutex_; returns the replaced key id when the key changed.
  std::string issue(Link& link, bool newKey);

  mutable std::mutex mutex_;  // guards the fields below
  std::map<std::string, Link> links_;
  std::map<uint32_t, FileLink> files_;
  CredentialListener listener_;
  uint64_t issued_ = 0;
};

}  // namespace lyr::test
