// MetadataService: directory listings, which also prime the attribute cache with every listed
// entry (and with "no such file" for absent Apple Double companions on request), and volume
// statistics with the optional quota clamp.
#include <algorithm>
#include <unordered_set>

#include "config/configuration.h"
#include "core/logging.h"
#include "core/utf8_name_normalizer.h"
#include "data/data_service.h"
#include "metadata/metadata_service.h"
#include "metadata/metadata_service_frame.h"
#include "metadata/quota_clamp.h"

namespace lyr {
namespace {

// Masters from this version on resolve symbolic links in listings themselves.
constexpr LyrVersion kListingResolvesSymlinks{5, 11, 0};
constexpr std::string_view kAppleDoublePrefix = "._";

bool isDotEntry(const std::string& name) {
  return name == "." || name == "..";
}

// A name that would break cache keys and makes the kernel refuse the whole listing.
bool isBadName(const std::string& name) {
  // A '/' would make the key read as a path one level deeper, and a NUL ends the node's part of an
  // extended-attribute key.
  return name.find('/') != std::string::npos || name.find('\0') != std::string::npos;
}

// Sorts by name, bytewise, from the first entry that is neither "." nor "..".
void sortListing(std::vector<DirectoryEntry>& entries) {
  // Only the leading dot entries keep their place: ".", "..", "b", "B", "a" becomes ".", "..",
  // "B", "a", "b", as bytewise order puts capitals first.
  auto first = std::find_if(entries.begin(), entries.end(),
                            [](const DirectoryEntry& e) { return !isDotEntry(e.name); });
  std::sort(first, entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
}

}  // namespace

// Resolves the directory through the cache, but the listing itself comes from the master on each
// call. The entries are then filtered, adjusted and sorted before they prime the attribute cache,
// so that later look-ups answer with the same names, inodes and lengths as the listing.
std::vector<DirectoryEntry> MetadataService::readDir(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("readDir", "path", path);
  return recorded(record, [&] {
    const CacheKey directoryKey(path, caseInsensitive());
    const LookupResult directory = lookupAttributes(directoryKey);
    // Generations and length bounds are both read before the listing request. An invalidation that
    // arrives while the master answers is then newer than these generations, and the primed
    // entries cannot pass for fresh ones.
    const Generations generations = getGenerations();
    const bool masterIsOld = masterClient_.getMasterVersion() < kListingResolvesSymlinks;
    const LengthBounds bounds = dataService_.getFileLengthLowerBounds();
    std::vector<DirectoryEntry> entries =
        nodeGone({&directoryKey}, [&] { return masterClient_.readDir(directory.inode); });

    // Entries that stay are moved forward in place: a large directory's listing is not copied.
    size_t badNames = 0;
    auto kept = entries.begin();
    for (DirectoryEntry& entry : entries) {
      if (isBadName(entry.name)) {
        ++badNames;
        continue;
      }
      // The entry keeps the link's name but takes the inode and attributes of its target, as a
      // newer master would send them. Only a LyrError leaves the link out; a connection failure
      // ends the whole listing.
      if (entry.attributes.type == FileAttributes::kTypeSymlink && masterIsOld &&
          gConfiguration->clientSymlinks == ClientSymlinks::kNever) {
        try {
          const LookupResult resolved = masterClient_.lookupRelativePath(
              directory.inode, entry.name, kSymlinkModeMaster, true);
          entry.inode = resolved.inode;
          entry.attributes = resolved.attributes;
        } catch (const LyrError&) {
          continue;  // a link that does not resolve is left out
        }
      }
      // Normalised only now, because the look-up above needs the name exactly as the master sent
      // it.
      if (gConfiguration->decomposePaths) Utf8NameNormalizer::normalize(entry.name, false);
      // Runs after link resolution so that a resolved link is matched by its target's inode.
      raiseToLowerBound(entry.inode, entry.attributes.length, bounds);
      // Until the first entry is left out, kept and entry are the same element, and moving a
      // string onto itself could lose its contents. With "a", "x/y", "b", the third entry moves to
      // the second slot and the erase below cuts the last one.
      if (&*kept != &entry) *kept = std::move(entry);
      ++kept;
    }
    entries.erase(kept, entries.end());
    if (badNames > 0) {
      LYR_LOG_WARNING << "Listing of " << path << ": left out " << badNames
                      << " entries whose names hold '/' or a NUL byte";
    }
    if (gConfiguration->sortReaddir) sortListing(entries);
    if (gConfiguration->fileAttributesCacheTimeout.count() > 0) {
      primeListing(directoryKey, entries, generations);
    }
    return entries;
  });
}

// Stores each listed entry under the key that a look-up of its full path would use. The
// generations must be those read before the listing request.
void MetadataService::primeListing(const CacheKey& directoryKey,
                                   const std::vector<DirectoryEntry>& entries,
                                   Generations generations) {
  const bool folded = caseInsensitive();
  // The root's text already is the separator: "/" gives "/a" and not "//a", while "/d" gives
  // "/d/a".
  const std::string prefix =
      (directoryKey.text() == "/" ? std::string() : directoryKey.text()) + "/";
  auto keyOf = [&](const std::string& name) {
    std::string key = prefix + name;
    return folded ? Utf8NameNormalizer::foldCase(key) : key;
  };
  for (const DirectoryEntry& entry : entries) {
    // The folded key no longer shows the real spelling, so the name is stored with the attributes
    // when case is ignored. A refused store also drops what the key holds, hence the final true.
    storeAttributes(keyOf(entry.name),
                    {entry.inode, entry.attributes, folded ? entry.name : std::string()},
                    generations, true);
  }
  if (!gConfiguration->autocacheAppleDouble) return;
  // The views point into the names in entries, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> companions;
  for (const DirectoryEntry& entry : entries) {
    if (entry.name.starts_with(kAppleDoublePrefix)) {
      companions.insert(std::string_view(entry.name).substr(kAppleDoublePrefix.size()));
    }
  }
  // With "a", "._a" and "b" in the listing, the set holds "a", so only "._b" is stored as missing.
  for (const DirectoryEntry& entry : entries) {
    if (entry.name.starts_with(kAppleDoublePrefix) || companions.count(entry.name)) continue;
    fileAttributesCache_.put(keyOf(std::string(kAppleDoublePrefix) + entry.name),
                             LookupCacheEntry{LyrStatus::kNoSuchFileOrDirectory, {}},
                             gConfiguration->negativeLookupCacheTimeout, generations.attributes,
                             cacheOwner());
  }
}

// Answers from the cache under the path's own key, since a project quota can make the figures
// differ from path to path. A failure in any of the requests leaves the cache as it was.
LyrVolumeStats MetadataService::getStatistics(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("getStatistics", "path", path);
  return recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    // Read before any request, so that the store below carries the age of the answer's beginning.
    const uint64_t generation = statfsCache_.generation();
    if (gConfiguration->statfsCacheTimeout.count() != 0) {
      if (auto cached = statfsCache_.get(key.text(), cacheOwner())) return *cached;
    }
    LyrVolumeStats stats = masterClient_.getStatistics();
    bool clamped = false;
    // The project quota comes first. The group quota of the root is asked for only if the project
    // quota is switched off or has a size limit of 0, which counts as no limit; the two are never
    // combined.
    if (gConfiguration->showProjectQuota) {
      const uint32_t inode = lookupAttributes(key).inode;
      // This request names the path's inode, so a node that is gone drops the cached key; the
      // root's quota request below needs no such step.
      const QuotaInformation quota =
          nodeGone({&key}, [&] { return masterClient_.getQuota(inode, QuotaOwnerType::kProject); });
      if (quota.sizeLimit != 0) {
        stats = clampToQuota(stats, quota);
        clamped = true;
      }
    }
    if (!clamped && gConfiguration->showQuota) {
      const QuotaInformation quota =
          masterClient_.getQuota(masterClient_.getRootInode(), QuotaOwnerType::kGroup);
      if (quota.sizeLimit != 0) stats = clampToQuota(stats, quota);
    }
    statfsCache_.put(key.text(), stats, gConfiguration->statfsCacheTimeout, generation,
                     cacheOwner());
    return stats;
  });
}

}  // namespace lyr
