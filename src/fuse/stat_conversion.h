// Conversion of the metadata service's records into what the kernel receives: FileAttributes
// into struct stat, LyrVolumeStats into struct statvfs, under the client's presentation options.
// Pure functions; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>

#include "core/file_attributes.h"
#include "protocol/namespace_messages.h"

namespace lyr {

class Configuration;

struct StatOptions {
  bool showRealOwners = false;
  uint32_t fakeUid = 0;
  uint32_t fakeGid = 0;
  bool directorySizeSummary = false;
  uint64_t blockSize = 65536;
  uint64_t fragmentSize = 65536;  // 0 counts as 65536: it divides the space figures

  // The options of the published configuration.
  static StatOptions fromConfiguration(const Configuration& configuration);
};

// Fills every field but st_ino, which the caller sets.
void fillStat(const FileAttributes& attributes, struct stat* st, const StatOptions& options);
void fillStatvfs(const LyrVolumeStats& stats, struct statvfs* st, const StatOptions& options);

}  // namespace lyr
