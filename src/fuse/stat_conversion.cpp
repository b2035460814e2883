/*
 * Both fill functions zero the whole output first, so a field that a branch leaves alone reads as
 * 0. StatOptions decides which owners, directory sizes and block sizes are shown.
 */
#include "fuse/stat_conversion.h"

#include <cstring>
#include <limits>

#include "config/unix_configuration.h"

namespace lyr {
namespace {

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kFileCount = 0xFFFFFFFE;

uint64_t notAllOnes(uint64_t value) { return value == kAllOnes ? kAllOnes - 1 : value; }

blkcnt_t blocksOf(uint64_t length) {
  // Rounds up to whole 512-byte units: 0 bytes give 0, 1 byte gives 1, 1000 bytes give 1511 / 512
  // = 2.
  return static_cast<blkcnt_t>((static_cast<int64_t>(length) + 511) / 512);
}

}  // namespace

StatOptions StatOptions::fromConfiguration(const Configuration& configuration) {
  StatOptions options;
  options.directorySizeSummary = configuration.directorySizeSummary;
  // With any other configuration type the owner and block size options keep their defaults.
  if (auto* unix = dynamic_cast<const UnixConfiguration*>(&configuration)) {
    options.showRealOwners = unix->showRealOwners;
    options.fakeUid = unix->fakeUid;
    options.fakeGid = unix->fakeGid;
    options.blockSize = unix->blockSize.count();
    options.fragmentSize = unix->fragmentSize.count();
  }
  return options;
}

void fillStat(const FileAttributes& a, struct stat* st, const StatOptions& options) {
  std::memset(st, 0, sizeof *st);
  // Keeps the permission, set-id and sticky bits only; the file type bits come from the switch,
  // and an unknown type gets none.
  st->st_mode = a.mode & 07777;
  st->st_uid = options.showRealOwners ? a.uid : options.fakeUid;
  st->st_gid = options.showRealOwners ? a.gid : options.fakeGid;
  st->st_atime = a.atime;
  st->st_mtime = a.mtime;
  st->st_ctime = a.ctime;
  st->st_nlink = a.nlink;
  switch (a.type) {
    case FileAttributes::kTypeFile:
      st->st_mode |= S_IFREG;
      st->st_size = static_cast<off_t>(a.length);
      st->st_blocks = blocksOf(a.length);
      break;
    case FileAttributes::kTypeDirectory:
      st->st_mode |= S_IFDIR;
      // Without the summary a directory reports size 0 and 0 blocks.
      if (options.directorySizeSummary) {
        st->st_size = static_cast<off_t>(a.length);
        st->st_blocks = blocksOf(a.length);
      }
      break;
    case FileAttributes::kTypeSymlink:
      st->st_mode |= S_IFLNK;
      st->st_size = static_cast<off_t>(a.length);
      st->st_blocks = blocksOf(a.length);
      break;
    case 'X':  // a symbolic link whose target the listing resolved
      // Size and blocks stay 0 here, unlike for a plain symbolic link.
      st->st_mode |= S_IFLNK;
      break;
    case FileAttributes::kTypeBlockDevice:
      st->st_mode |= S_IFBLK;
      // Devices carry their number in the upper half of the length: 0x80100000000 gives 0x801.
      st->st_rdev = a.length >> 32;
      break;
    case FileAttributes::kTypeCharDevice:
      st->st_mode |= S_IFCHR;
      st->st_rdev = a.length >> 32;
      break;
    case FileAttributes::kTypeFifo:
      st->st_mode |= S_IFIFO;
      break;
    case FileAttributes::kTypeSocket:
      st->st_mode |= S_IFSOCK;
      break;
    default:
      break;
  }
}

void fillStatvfs(const LyrVolumeStats& stats, struct statvfs* st, const StatOptions& options) {
  std::memset(st, 0, sizeof *st);
  const uint64_t fragment = options.fragmentSize == 0 ? 65536 : options.fragmentSize;
  st->f_bsize = notAllOnes(options.blockSize);
  st->f_frsize = notAllOnes(fragment);
  // Space is counted in units of f_frsize, rounded down: 1 GiB in fragments of 65536 bytes is
  // 16384. Both fields must use the same fragment, or the sizes computed from them are wrong.
  st->f_blocks = notAllOnes(stats.totalSpace / fragment);
  st->f_bfree = notAllOnes(stats.availableSpace / fragment);
  st->f_bavail = st->f_bfree;
  st->f_files = kFileCount;
  // The total is fixed, so total minus free gives back the inode count: 1000 inodes leave
  // 4294966294 free.
  st->f_ffree = kFileCount - stats.inodes;
  st->f_favail = st->f_ffree;
  st->f_namemax = 255;
}

}  // namespace lyr
