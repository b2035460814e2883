// A file of a running test cluster linked to an object of its S3 endpoint, made from outside the
// cluster's process (a mount test or benchmark that runs lyr-testcluster --s3): a session of its
// own makes the file at the master with the object's length, links it to the object, puts the
// object into the endpoint with the credentials the master hands out for the link, and marks the
// file a stub, so that clients read its data from the object. One thread at a time; throws
// std::runtime_error when a step is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

#include "core/network_address.h"
#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/object_storage_messages.h"
#include "tests/cluster/s3_test_client.h"
#include "tests/cluster/session_test_client.h"

namespace lyr::test {

struct LinkedObject {
  uint32_t inode = 0;
  AwsS3AccessInfo credentials;  // as the master handed them out for the link
};

// Makes /<name> at the master (`master`: "ip:port"), linked to `bucket`/`key` of the endpoint at
// `s3` ("ip:port"), which then holds `data`. The link is named after the bucket.
inline LinkedObject makeLinkedFile(const std::string& master, const std::string& s3,
                                   const std::string& name, const std::string& bucket,
                                   const std::string& key, const std::string& data) {
  SessionTestClient session(NetworkAddress::parse(master));
  auto made = matocl::mknod::deserialize(session.exchange(
      cltoma::mknod::serialize(kMessageIdPlaceholder, 1, name, 'f', 0644, 0, 0, 0, 0)));
  if (!std::holds_alternative<MessageIdInodeAndAttributes>(made)) {
    throw std::runtime_error("cannot make /" + name);
  }
  LinkedObject linked;
  linked.inode = std::get<MessageIdInodeAndAttributes>(made).inode;
  auto grown = matocl::truncate::deserialize(session.exchange(
      cltoma::truncate::serialize(kMessageIdPlaceholder, linked.inode, 0, 0, 0, data.size())));
  if (!std::holds_alternative<matocl::truncate::Reply>(grown)) {
    throw std::runtime_error("cannot set the length of /" + name);
  }
  const ObjectStorageLink::AmazonS3Metadata metadata(bucket, key, "us-east-1", "", "");
  matocl::createObjectStorageLink::deserialize(
      session
          .exchange(cltoma::createObjectStorageLink::serialize(kMessageIdPlaceholder, linked.inode,
                                                               0, 0, 0, metadata))
          .bytes());
  linked.credentials = matocl::getObjectStorageLinkAccess::deserialize(
                           session
                               .exchange(cltoma::getObjectStorageLinkAccess::serialize(
                                   kMessageIdPlaceholder, bucket))
                               .bytes())
                           .access;
  const AwsS3AccessInfo& c = linked.credentials;
  S3TestClient store("http://" + s3, c.region, {c.accessKeyId, c.secretAccessKey, c.sessionToken});
  store.createBucket(bucket);
  if (const auto put = store.putObject(bucket, key, data); put.status != 200) {
    throw std::runtime_error("cannot put the object: HTTP " + std::to_string(put.status) + " " +
                             put.body);
  }
  const auto stub = matocl::makeObjectStorageStub::deserialize(
      session
          .exchange(cltoma::makeObjectStorageStub::serialize(kMessageIdPlaceholder, linked.inode, 0,
                                                             0))
          .bytes());
  if (stub.status != LyrStatus::kOk) throw std::runtime_error("cannot make /" + name + " a stub");
  return linked;
}

}  // namespace lyr::test
