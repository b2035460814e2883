// ObjectStorageLink ties a file of the volume to an object in an object store: a link name, the
// provider and the provider's metadata (for Amazon S3 five opaque strings). The client only
// decodes links from master replies and encodes them again for local tools; it never
// interprets the metadata. A link owns its metadata; it is a move-only value, used by one
// thread at a time. deserialize throws IncorrectDeserializationException or
// ObjectStorageProviderOutOfRangeException; AmazonS3Metadata::fromString throws ParseException.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/exception.h"
#include "protocol/serialization.h"

namespace lyr {

// Wire values: never renumber. 0 is in range but names no provider.
enum class ObjectStorageProvider : uint8_t { kNone = 0, kAmazonS3 = 1 };

LYR_DEFINE_EXCEPTION(ObjectStorageProviderOutOfRangeException, EnumClassOutOfRangeException);

template <>
struct WireEnum<ObjectStorageProvider> {
  static constexpr const char* kName = "ObjectStorageProvider";
  static constexpr uint8_t kMax = 1;
  using OutOfRangeException = ObjectStorageProviderOutOfRangeException;
};

class ObjectStorageLink {
 public:
  // Provider-specific metadata; deleted through this base.
  class Metadata {
   public:
    virtual ~Metadata() = default;
  };

  // The five strings of an S3 link, in wire order.
  class AmazonS3Metadata : public Metadata {
   public:
    AmazonS3Metadata() = default;
    AmazonS3Metadata(std::string parameter1, std::string parameter2, std::string parameter3,
                     std::string parameter4, std::string parameter5);

    const std::string& parameter1() const { return parameter1_; }
    const std::string& parameter2() const { return parameter2_; }
    const std::string& parameter3() const { return parameter3_; }
    const std::string& parameter4() const { return parameter4_; }
    const std::string& parameter5() const { return parameter5_; }

    // The text form shared with the administration tools: the strings in the order 1, 2, 4,
    // 3, 5, each with control bytes, blank, '%', '(', ')', ',' and '=' escaped as "%XX",
    // joined by single blanks.
    std::string toString() const;
    // Parses the text form: exactly five blank-separated fields, else ParseException.
    static std::unique_ptr<AmazonS3Metadata> fromString(const std::string& text);

    bool operator==(const AmazonS3Metadata& other) const {
      return parameter1_ == other.parameter1_ && parameter2_ == other.parameter2_ &&
             parameter3_ == other.parameter3_ && parameter4_ == other.parameter4_ &&
             parameter5_ == other.parameter5_;
    }

   private:
    std::string parameter1_;
    std::string parameter2_;
    std::string parameter3_;
    std::string parameter4_;
    std::string parameter5_;
  };

  // Wire size of a link whose strings are all empty.
  static constexpr uint64_t kMinWireSize = 31;

  // An empty link: no name, no provider, no metadata. deserialize fills it.
  ObjectStorageLink() = default;
  ObjectStorageLink(std::string name, std::unique_ptr<AmazonS3Metadata> metadata);
  ObjectStorageLink(ObjectStorageLink&&) noexcept = default;
  ObjectStorageLink& operator=(ObjectStorageLink&&) noexcept = default;

  const std::string& name() const { return name_; }
  ObjectStorageProvider provider() const { return provider_; }
  // Null until the link is filled; an AmazonS3Metadata for kAmazonS3.
  const Metadata* metadata() const { return metadata_.get(); }
  const AmazonS3Metadata* amazonS3Metadata() const;

  // Only an S3 link can be written; anything else is a programming error that stops the
  // process.
  uint32_t serializedSize() const;
  void serialize(WireWriter& w) const;
  // Fills a freshly made link. On failure the fields read so far stay set.
  void deserialize(WireReader& r);

 private:
  std::string name_;
  ObjectStorageProvider provider_ = ObjectStorageProvider::kNone;
  std::unique_ptr<Metadata> metadata_;
};

// The serialization triple, so that records and vectors can carry links.
uint64_t serializedSize(const ObjectStorageLink& link);
void serialize(WireWriter& w, const ObjectStorageLink& link);
void deserialize(WireReader& r, ObjectStorageLink& link);

}  // namespace lyr
