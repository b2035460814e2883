// Directory listings through a real mount of the test cluster: a position that telldir gave
// leads seekdir back to the entry after it, so that reading on continues the listing from there
// to its end with nothing lost or repeated, in a small directory and in one of a few thousand
// entries (whose listing spans many FUSE readdir replies).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// The rest of a listing from where `dir` stands: each name, and the position telldir gives
// right after reading it.
struct ListingTail {
  std::vector<std::string> names;
  std::vector<long> positions;
};

ListingTail readToEnd(DIR* dir) {
  ListingTail tail;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    tail.names.push_back(entry->d_name);
    tail.positions.push_back(::telldir(dir));
  }
  EXPECT_EQ(errno, 0) << std::strerror(errno);
  return tail;
}

std::vector<std::string> namesAfter(const ListingTail& listing, size_t index) {
  return {listing.names.begin() + static_cast<std::ptrdiff_t>(index) + 1, listing.names.end()};
}

class MountSeekdirTest : public MountTest, public ::testing::WithParamInterface<int> {};

TEST_P(MountSeekdirTest, SeekdirToATelldirPositionContinuesFromTheEntryAfterIt) {
  const int files = GetParam();
  const std::string directory = path("/listed");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << std::strerror(errno);
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%05d", i);
    const int fd = ::open((directory + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ::close(fd);
    expected.insert(name);
  }

  DIR* dir = ::opendir(directory.c_str());
  ASSERT_NE(dir, nullptr) << std::strerror(errno);
  const ListingTail whole = readToEnd(dir);
  EXPECT_EQ(std::set<std::string>(whole.names.begin(), whole.names.end()), expected);
  ASSERT_EQ(whole.names.size(), expected.size()) << "an entry was listed twice";

  // Back to positions saved early, in the middle and near the end, each after the listing was
  // read on to its end; backwards first, then forwards from one saved before.
  const size_t count = whole.names.size();
  std::vector<size_t> indexes = {count - 1, count - 2, count / 2, count / 3, 1, 0};
  indexes.push_back(count / 2);
  for (size_t index : indexes) {
    SCOPED_TRACE("seekdir to the position after entry " + std::to_string(index) + " of " +
                 std::to_string(count));
    ::seekdir(dir, whole.positions[index]);
    EXPECT_EQ(readToEnd(dir).names, namesAfter(whole, index));
  }

  // Saved, read on part of the way, then back.
  ::rewinddir(dir);
  for (size_t i = 0; i < count / 4; ++i) ASSERT_NE(::readdir(dir), nullptr);
  const long saved = ::telldir(dir);
  for (size_t i = 0; i < count / 4; ++i) ASSERT_NE(::readdir(dir), nullptr);
  ::seekdir(dir, saved);
  EXPECT_EQ(readToEnd(dir).names, namesAfter(whole, count / 4 - 1));
  ::closedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MountSeekdirTest, ::testing::Values(10, 2000),
                         [](const auto& info) { return std::to_string(info.param) + "Entries"; });

}  // namespace
}  // namespace lyr::test
