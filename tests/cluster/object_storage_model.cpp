/*
 * Keeps two tables under one mutex: named links with their temporary credentials, and files tied
 * to a link by inode. Each new set of credentials comes from issue(), which addLink, access and
 * renew call with the mutex held. They copy the result and the listener, release the mutex and
 * only then call the listener, so it can call back into the model without deadlock.
 */
#include "tests/cluster/object_storage_model.h"

#include <random>
#include <stdexcept>

namespace lyr::test {

namespace {

// Wall-clock time, because the expiry is handed to clients and must mean something outside this
// process.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomText(size_t length) {
  // One engine per thread, so no lock is needed here. Below, the array size less one leaves out
  // the terminating zero, giving 62 characters.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  for (size_t i = 0; i < length; ++i) text += kAlphabet[engine() % (sizeof(kAlphabet) - 1)];
  return text;
}

}  // namespace

// A link without a key gets one even when newKey is false. An empty result therefore means that
// the key was kept or that there was none before.
std::string ObjectStorageModel::issue(Link& link, bool newKey) {
  AwsS3AccessInfo& c = link.credentials;
  ++issued_;
  std::string replaced;
  if (newKey || c.accessKeyId.empty()) {
    replaced = c.accessKeyId;
    // The counter keeps ids distinct even if the random tail repeats: the third issue gives
    // LYRTEST3 and eight characters.
    c.accessKeyId = "LYRTEST" + std::to_string(issued_) + randomText(8);
    c.secretAccessKey = randomText(40);
  }
  c.sessionToken = randomText(48);
  c.expiration = nowMs() + link.lifetime.count();
  return replaced;
}

void ObjectStorageModel::addLink(const std::string& name, const std::string& bucket,
                                 const std::string& region) {
  AwsS3AccessInfo issued;
  CredentialListener listener;
  {
    std::lock_guard lock(mutex_);
    // An existing link keeps its bucket, region and credentials, and the listener is not called.
    if (links_.count(name) != 0) return;
    Link& link = links_[name];
    link.credentials.bucket = bucket;
    link.credentials.region = region;
    issue(link, true);
    issued = link.credentials;
    listener = listener_;
  }
  if (listener) listener(issued, "");
}

void ObjectStorageModel::setCredentialLifetime(const std::string& name,
                                               std::chrono::milliseconds lifetime,
                                               bool newKeyOnRenewal) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(name);
  if (it == links_.end()) throw std::invalid_argument("no object-storage link " + name);
  it->second.lifetime = lifetime;
  it->second.newKeyOnRenewal = newKeyOnRenewal;
  // The credentials in force are re-dated from now, so a lifetime of zero makes the next access()
  // renew them.
  it->second.credentials.expiration = nowMs() + lifetime.count();
}

std::optional<AwsS3AccessInfo> ObjectStorageModel::access(const std::string& name) {
  AwsS3AccessInfo current;
  std::string replaced;
  CredentialListener listener;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(name);
    if (it == links_.end()) return std::nullopt;
    Link& link = it->second;
    // An expiry equal to the present moment already counts as expired.
    if (link.credentials.expiration > nowMs()) return link.credentials;
    replaced = issue(link, link.newKeyOnRenewal);
    current = link.credentials;
    listener = listener_;
  }
  if (listener) listener(current, replaced);
  return current;
}

AwsS3AccessInfo ObjectStorageModel::renew(const std::string& name, bool newKey) {
  AwsS3AccessInfo current;
  std::string replaced;
  CredentialListener listener;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(name);
    // Throws where access() returns nothing.
    if (it == links_.end()) throw std::invalid_argument("no object-storage link " + name);
    replaced = issue(it->second, newKey);
    current = it->second.credentials;
    listener = listener_;
  }
  if (listener) listener(current, replaced);
  return current;
}

void ObjectStorageModel::linkFile(uint32_t inode, FileLink link) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier link of the same inode.
  files_[inode] = std::move(link);
}

void ObjectStorageModel::unlinkFile(uint32_t inode) {
  std::lock_guard lock(mutex_);
  files_.erase(inode);
}

std::optional<ObjectStorageModel::FileLink> ObjectStorageModel::fileLink(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(inode);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::map<uint32_t, ObjectStorageModel::FileLink> ObjectStorageModel::fileLinks() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void ObjectStorageModel::setCredentialListener(CredentialListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

}  // namespace lyr::test
