/*
 * Reads the access data from the wire; the order of the arguments is the order of the fields.
 */
#include "protocol/aws_s3_access_info.h"

namespace lyr {

void deserialize(WireReader& r, AwsS3AccessInfo& info) {
  uint64_t expiration = 0;
  deserializeFields(r, info.bucket, info.region, info.accessKeyId, info.secretAccessKey,
                    info.sessionToken, expiration);
  info.expiration = static_cast<int64_t>(expiration);
}

}  // namespace lyr
