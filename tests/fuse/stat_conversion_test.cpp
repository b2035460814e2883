// Attributes and volume statistics as the kernel receives them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fuse/stat_conversion.h"

namespace lyr {
namespace {

// The numeric fields hold different values, so that a mix-up between two of them shows in the
// checks. The mode includes the set-user-ID bit, which has to survive next to the type bits.
FileAttributes attributes(uint8_t type, uint64_t length) {
  FileAttributes a;
  a.type = type;
  a.mode = 04755;
  a.uid = 1000;
  a.gid = 100;
  a.atime = 1;
  a.mtime = 2;
  a.ctime = 3;
  a.nlink = 4;
  a.length = length;
  return a;
}

TEST(StatConversion, TypesSizesAndBlocks) {
  struct Case {
    uint8_t type;
    uint64_t length;
    // A directory's length is shown only when this is set: 5000 gives size 0 without it and 5000
    // with it.
    bool summary;
    mode_t typeBits;
    off_t size;
    // Units of 512 bytes, rounded up: 512 gives 1, 513 gives 2 and 5000 gives 10.
    blkcnt_t blocks;
    // For devices the length field carries the device number in its upper 32 bits:
    // 0x0000000500000007 gives 5, and the lower 7 is dropped. Their size stays 0.
    dev_t rdev;
  };
  const Case cases[] = {
      {'f', 0, false, S_IFREG, 0, 0, 0},
      {'f', 1, false, S_IFREG, 1, 1, 0},
      {'f', 512, false, S_IFREG, 512, 1, 0},
      {'f', 513, false, S_IFREG, 513, 2, 0},
      {'d', 5000, false, S_IFDIR, 0, 0, 0},
      {'d', 5000, true, S_IFDIR, 5000, 10, 0},
      {'l', 8, false, S_IFLNK, 8, 1, 0},
      {'X', 8, false, S_IFLNK, 0, 0, 0},
      {'c', 0x0000000500000007, false, S_IFCHR, 0, 0, 5},
      {'b', 0x0000000800000000, false, S_IFBLK, 0, 0, 8},
      {'q', 9, false, S_IFIFO, 0, 0, 0},
      {'s', 9, false, S_IFSOCK, 0, 0, 0},
      {'?', 9, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.length);
    StatOptions options;
    options.directorySizeSummary = c.summary;
    options.showRealOwners = true;
    struct stat st;
    // Set to a non-zero value first, so that the 0 expected below proves fillStat wrote the field.
    st.st_ino = 99;
    fillStat(attributes(c.type, c.length), &st, options);
    EXPECT_EQ(st.st_mode, c.typeBits | 04755);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_blocks, c.blocks);
    EXPECT_EQ(st.st_rdev, c.rdev);
    EXPECT_EQ(st.st_ino, 0u);  // the caller's to set
    EXPECT_EQ(st.st_nlink, 4u);
    EXPECT_EQ(st.st_atime, 1);
    EXPECT_EQ(st.st_mtime, 2);
    EXPECT_EQ(st.st_ctime, 3);
  }
}

TEST(StatConversion, OwnersAreFakeUnlessRealOnesAreAskedFor) {
  StatOptions options;
  options.fakeUid = 7;
  options.fakeGid = 8;
  struct stat st;
  fillStat(attributes('f', 0), &st, options);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 8u);
  // The same attributes are converted again, so only this option can account for the change from 7
  // and 8 to 1000 and 100.
  options.showRealOwners = true;
  fillStat(attributes('f', 0), &st, options);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
}

TEST(StatConversion, VolumeStatistics) {
  LyrVolumeStats stats;
  stats.totalSpace = uint64_t{1} << 40;
  stats.availableSpace = uint64_t{256} << 30;
  stats.inodes = 1000;
  struct statvfs st;
  fillStatvfs(stats, &st, StatOptions{});
  EXPECT_EQ(st.f_bsize, 65536u);
  EXPECT_EQ(st.f_frsize, 65536u);
  // 2^40 bytes in fragments of 2^16 are 2^24 blocks; the 2^38 available bytes give 2^22.
  EXPECT_EQ(st.f_blocks, 16777216u);
  EXPECT_EQ(st.f_bfree, 4194304u);
  EXPECT_EQ(st.f_bavail, 4194304u);
  // The total is a fixed 2^32 - 2, not the volume's count; the free number is that total less the
  // 1000 inodes in use.
  EXPECT_EQ(st.f_files, 4294967294u);
  EXPECT_EQ(st.f_ffree, 4294966294u);
  EXPECT_EQ(st.f_favail, 4294966294u);
  EXPECT_EQ(st.f_namemax, 255u);

  StatOptions extreme;
  extreme.blockSize = ~uint64_t{0};
  // With one-byte fragments the block count equals the total space, so the all-ones value reaches
  // the cap of one less than the maximum undivided.
  extreme.fragmentSize = 1;
  stats.totalSpace = ~uint64_t{0};
  fillStatvfs(stats, &st, extreme);
  EXPECT_EQ(st.f_bsize, ~uint64_t{0} - 1);
  EXPECT_EQ(st.f_blocks, ~uint64_t{0} - 1);

  extreme.fragmentSize = 0;  // never a divisor of 0
  fillStatvfs(stats, &st, extreme);
  EXPECT_EQ(st.f_frsize, 65536u);
}

}  // namespace
}  // namespace lyr
