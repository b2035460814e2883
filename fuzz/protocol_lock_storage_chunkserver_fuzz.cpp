// Feeds arbitrary bytes to every reader of the lock and open-file replies, the notification,
// bandwidth, quota, subtree and object-storage replies, object storage links and the
// chunk-server read and write messages. A reader may only refuse its input with
// IncorrectDeserializationException (or a subclass); any other exception, crash, leak or
// oversized allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/exception.h"
#include "protocol/bandwidth_messages.h"
#include "protocol/chunkserver_read_messages.h"
#include "protocol/chunkserver_write_messages.h"
#include "protocol/lock_messages.h"
#include "protocol/metadata_change_messages.h"
#include "protocol/object_storage_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/subtree_messages.h"

namespace {

using Bytes = std::span<const uint8_t>;

// Gives each reader its own try block, so a refusal by one does not keep the readers after it from
// running. The span is passed by value, so each reader starts at the first byte whatever the
// previous one consumed. Decoded results are dropped. An exception of another type is not caught
// here and leaves the entry point, which ends the run.
template <class Reader>
void feed(Reader read, Bytes bytes) {
  try {
    read(bytes);
  } catch (const lyr::IncorrectDeserializationException&) {
  }
}

// ObjectStorageLink is read through a member that takes a WireReader, so this wrapper gives it the
// span signature that feed calls. Bytes left over after the link are not checked.
void readLink(Bytes bytes) {
  lyr::WireReader r(bytes);
  lyr::ObjectStorageLink link;
  link.deserialize(r);
}

}  // namespace

// There is no selector byte and no framing: the same unchanged bytes go to all the readers in
// turn, and any type or length a reader checks has to come from the input itself. An empty input
// is not filtered out, so the readers also run on zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace matocl = lyr::matocl;
  namespace cstocl = lyr::cstocl;
  Bytes bytes(data, size);

  feed(matocl::lockFile::deserialize, bytes);
  feed(matocl::unlockFile::deserialize, bytes);
  feed(matocl::updateRangeLocks::deserialize, bytes);
  feed(matocl::fileUnlocked::deserialize, bytes);
  feed(matocl::rangeLocksChanged::deserialize, bytes);
  // Where a reply has separate readers for its status and its data, both get the same bytes,
  // whichever form those bytes happen to be in.
  feed(matocl::listLocks::deserializeStatus, bytes);
  feed(matocl::listLocks::deserialize, bytes);
  feed(matocl::listOpenFiles::deserializeStatus, bytes);
  feed(matocl::listOpenFiles::deserialize, bytes);
  feed(matocl::canLockFileRange::deserializeStatus, bytes);
  feed(matocl::canLockFileRange::deserialize, bytes);

  feed(matocl::metadataChangeSubscribe::deserialize, bytes);
  feed(matocl::metadataChangeUnsubscribe::deserialize, bytes);
  feed(matocl::iolimit::deserialize, bytes);
  feed(matocl::getQuota::deserializeStatus, bytes);
  feed(matocl::getQuota::deserialize, bytes);
  feed(matocl::subtreeSetSpecialIds::deserialize, bytes);
  feed(matocl::subtreeGetSpecialIds::deserializeStatus, bytes);
  feed(matocl::subtreeGetSpecialIds::deserialize, bytes);
  feed(matocl::subtreeSetFlags::deserialize, bytes);
  feed(matocl::subtreeGetFlags::deserializeStatus, bytes);
  feed(matocl::subtreeGetFlags::deserialize, bytes);

  // The link is also read bare, starting at byte 0.
  feed(readLink, bytes);
  feed(matocl::createObjectStorageLink::deserializeDetailedStatus, bytes);
  feed(matocl::createObjectStorageLink::deserialize, bytes);
  feed(matocl::getObjectStorageLink::deserializeDetailedStatus, bytes);
  feed(matocl::getObjectStorageLink::deserialize, bytes);
  feed(matocl::deleteObjectStorageLink::deserializeDetailedStatus, bytes);
  feed(matocl::findObjectStorageLinks::deserializeDetailedStatus, bytes);
  feed(matocl::findObjectStorageLinks::deserialize, bytes);
  feed(matocl::makeObjectStorageStub::deserialize, bytes);
  feed(matocl::getObjectStorageLinkAccess::deserializeDetailedStatus, bytes);
  feed(matocl::getObjectStorageLinkAccess::deserialize, bytes);

  feed(cstocl::readData::deserializeHead, bytes);
  feed(cstocl::readStatus::deserialize, bytes);
  feed(cstocl::writeStatus::deserialize, bytes);
  return 0;
}
