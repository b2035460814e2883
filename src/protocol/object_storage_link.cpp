/*
 * Converts a link between memory and its wire form: the name, one provider byte, then the five
 * metadata strings. The size, write and read members each spell out this layout, so a change to
 * one must be made in all three. provider_ tells which concrete type stands behind metadata_.
 */
#include "protocol/object_storage_link.h"

#include <utility>

#include "core/logging.h"

namespace lyr {

ObjectStorageLink::AmazonS3Metadata::AmazonS3Metadata(std::string parameter1,
                                                      std::string parameter2,
                                                      std::string parameter3,
                                                      std::string parameter4,
                                                      std::string parameter5)
    : parameter1_(std::move(parameter1)),
      parameter2_(std::move(parameter2)),
      parameter3_(std::move(parameter3)),
      parameter4_(std::move(parameter4)),
      parameter5_(std::move(parameter5)) {}

ObjectStorageLink::ObjectStorageLink(std::string name,
                                     std::unique_ptr<AmazonS3Metadata> metadata)
    : name_(std::move(name)),
      provider_(ObjectStorageProvider::kAmazonS3),
      metadata_(std::move(metadata)) {
  // Tests the member, because the parameter has been moved from and is null by now.
  LYR_ASSERT(metadata_ != nullptr);
}

const ObjectStorageLink::AmazonS3Metadata* ObjectStorageLink::amazonS3Metadata() const {
  if (provider_ != ObjectStorageProvider::kAmazonS3) return nullptr;
  // The constructor and deserialize store only AmazonS3Metadata here, so the cast needs no
  // run-time check; a moved-from link yields null.
  return static_cast<const AmazonS3Metadata*>(metadata_.get());
}

uint32_t ObjectStorageLink::serializedSize() const {
  LYR_ASSERT(provider_ == ObjectStorageProvider::kAmazonS3);
  const auto& s3 = static_cast<const AmazonS3Metadata&>(*metadata_);
  // The 1 is the provider byte; with all six strings empty the sum is 6 * 5 + 1 = 31,
  // kMinWireSize. Without lyr:: the member would hide the free function.
  uint64_t size = lyr::serializedSize(name_) + 1 +
                  serializedSizeOf(s3.parameter1(), s3.parameter2(), s3.parameter3(),
                                   s3.parameter4(), s3.parameter5());
  return static_cast<uint32_t>(size);
}

void ObjectStorageLink::serialize(WireWriter& w) const {
  LYR_ASSERT(provider_ == ObjectStorageProvider::kAmazonS3);
  const auto& s3 = static_cast<const AmazonS3Metadata&>(*metadata_);
  serializeFields(w, name_, provider_, s3.parameter1(), s3.parameter2(), s3.parameter3(),
                  s3.parameter4(), s3.parameter5());
}

void ObjectStorageLink::deserialize(WireReader& r) {
  lyr::deserialize(r, name_);
  ObjectStorageProvider provider;
  lyr::deserialize(r, provider);
  provider_ = provider;
  // Value 0 passes the enum's range check, so it has to be rejected here.
  if (provider_ != ObjectStorageProvider::kAmazonS3) {
    throw IncorrectDeserializationException("Unknown object storage provider " +
                                            std::to_string(static_cast<int>(provider_)));
  }
  std::string parameters[5];
  deserializeFields(r, parameters[0], parameters[1], parameters[2], parameters[3],
                    parameters[4]);
  // Set last: if a string fails to read, a fresh link names S3 but has null metadata and must not
  // be serialized.
  metadata_ = std::make_unique<AmazonS3Metadata>(
      std::move(parameters[0]), std::move(parameters[1]), std::move(parameters[2]),
      std::move(parameters[3]), std::move(parameters[4]));
}

uint64_t serializedSize(const ObjectStorageLink& link) { return link.serializedSize(); }

void serialize(WireWriter& w, const ObjectStorageLink& link) { link.serialize(w); }

void deserialize(WireReader& r, ObjectStorageLink& link) { link.deserialize(r); }

}  // namespace lyr
