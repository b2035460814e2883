// MetadataService: the master's change notifications: counted, written to the change log, logged,
// applied to the caches and handed to the notifications dispatcher.
#include "config/configuration.h"
#include "core/logging.h"
#include "core/utf8_name_normalizer.h"
#include "metadata/metadata_change_invalidation.h"
#include "metadata/metadata_service.h"
#include "metadata/metadata_service_counters.h"

namespace lyr {
namespace {

// The letters of change bits 0 to 6 in the change log.
constexpr const char* kChangeLetters[] = {"C", "D", "P", "L", "MF", "MT", "W"};

}  // namespace

void MetadataService::handleMetadataChangedPacket(const NetworkPacket& packet,
                                                  const std::string& /*sourceUuid*/) {
  handleMetadataChange(matocl::metadataChanged::deserialize(packet.bytes()));
}

void MetadataService::handleMetadataChange(MetadataChangeNotification notification) {
  if (gConfiguration->decomposePaths) {
    Utf8NameNormalizer::normalize(notification.path, false);
    Utf8NameNormalizer::normalize(notification.directory, false);
  }
  std::string letters;
  for (int bit = 0; bit < 7; ++bit) {
    if ((notification.flags & (1u << bit)) != 0) {
      letters += kChangeLetters[bit];
      (*gMetadataServiceCounters.changes[bit])++;
    }
  }
  gMetadataServiceCounters.changesTotal++;
  changeLog_.append(std::to_string(notification.id) + " " + letters + " " + notification.path);
  if (!notification.path.empty()) {
    LYR_LOG_DEBUG << "Received external change notification for " << notification.path << " ("
                  << letters << ")";
  } else {
    LYR_LOG_DEBUG << "Received external change notification in directory " << notification.directory
                  << " (" << letters << ")";
  }
  if ((notification.extraFlags & MetadataChangeNotification::kKeepCaches) == 0) {
    invalidateForChange(notification, fileAttributesCache_, aclCache_);
  }
  notificationsDispatcher_.post(std::move(notification));
}

}  // namespace lyr
