// File data through a real mount: a file copied in and read back whole, truncated and grown,
// and copied over, on plain copies and on erasure-coded layouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// Writes pseudo-random bytes through the mount, reads them back by name and compares them with a
// copy kept in memory. The layout is the test parameter, so each body runs once per listed layout.
// The helpers hold no assertions: writeFile returns false on an error and readFile returns what it
// got, so the tests must check the result and the size. Fixed seeds give the same bytes on each
// run.
std::vector<char> randomData(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<char> data(size);
  for (char& byte : data) byte = static_cast<char>(generator());
  return data;
}

// Writes `data` in pieces of `piece` bytes, as cp does (and syncs it when asked).
bool writeFile(const std::string& path, const std::vector<char>& data, size_t piece,
               bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < data.size();) {
    // A short write is continued from `done`. With 2 MiB + 777 bytes and 128 KiB pieces, full
    // writes make 16 whole pieces and one of 777 bytes.
    const ssize_t written = ::write(fd, data.data() + done, std::min(piece, data.size() - done));
    ok = written > 0;
    done += ok ? written : 0;
  }
  if (sync) ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when a write or
  // the sync failed.
  return ::close(fd) == 0 && ok;
}

// An open that fails gives an empty vector and a read that fails gives the bytes so far, so an
// error shows up as a wrong size.
std::vector<char> readFile(const std::string& path, size_t piece) {
  std::vector<char> data;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return data;
  std::vector<char> buffer(piece);
  for (ssize_t count; (count = ::read(fd, buffer.data(), piece)) > 0;) {
    data.insert(data.end(), buffer.begin(), buffer.begin() + count);
  }
  ::close(fd);
  return data;
}

// Googletest accepts only letters, digits and underscores in these names: "ec:2+1" becomes
// "ec_2_1".
std::string layoutName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class MountDataTest : public MountTest, public ::testing::WithParamInterface<const char*> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 4;
    options.cluster.layout = GetParam();
    return options;
  }
};

TEST_P(MountDataTest, ACopiedFileReadsBackAtOnce) {
  // Read right after close, while the data may still be on its way to the chunk servers.
  const std::vector<char> data = randomData(2 * 1024 * 1024 + 777, 11);
  ASSERT_TRUE(writeFile(path("/copy"), data, 128 * 1024, false)) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(path("/copy").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
  const std::vector<char> back = readFile(path("/copy"), 64 * 1024);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the bytes read differ from the bytes written";
}

TEST_P(MountDataTest, AWrittenFileReadsBackWhole) {
  // Not a multiple of the 64 KiB block, more than one stripe on every layout.
  const std::vector<char> data = randomData(3 * 1024 * 1024 + 12345, 7);
  // 3 MiB fill 48 blocks exactly, which leaves 12345 bytes in the last one.
  ASSERT_TRUE(writeFile(path("/copy"), data, 128 * 1024, true)) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(path("/copy").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
  const std::vector<char> back = readFile(path("/copy"), 128 * 1024);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the bytes read differ from the bytes written";

  // A small read in the middle, crossing a block boundary.
  const int fd = ::open(path("/copy").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char middle[100];
  // The read starts at 65486 and takes 50 bytes from the first block and 50 from the second.
  EXPECT_EQ(::pread(fd, middle, sizeof middle, 65536 - 50), 100);
  EXPECT_EQ(std::memcmp(middle, data.data() + 65536 - 50, sizeof middle), 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MountDataTest,
                         ::testing::Values("copies:1", "copies:2", "ec:2+1"), layoutName);

// Files of a few 1 MiB chunks, so that cuts fall inside blocks and on block and chunk
// boundaries.
class MountTruncateTest : public MountTest, public ::testing::WithParamInterface<const char*> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 4;
    options.cluster.layout = GetParam();
    options.cluster.extraArguments = {"--chunk-size-bits", "20"};
    return options;
  }
};

TEST_P(MountTruncateTest, ShrunkAndGrownFilesReadBackExactly) {
  constexpr size_t kBlock = 64 * 1024;
  constexpr size_t kChunk = 1024 * 1024;
  enum class By { kDescriptor, kPath };
  // The order matters: each step starts from the length the one before left, and each growth
  // follows a cut. kChunk + 5 * kBlock is 1376256, exactly 21 blocks; 200'000 is three blocks and
  // 3392 bytes.
  const struct {
    By by;
    size_t length;
    const char* what;
  } steps[] = {
      {By::kDescriptor, 2 * kChunk + 100, "shrink inside a block"},
      {By::kPath, 3 * kChunk + 777, "grow past the end"},
      {By::kDescriptor, kChunk + 5 * kBlock, "shrink to a block boundary"},
      {By::kPath, kChunk, "shrink to a chunk boundary"},
      {By::kDescriptor, kChunk + 3, "grow a few bytes into the next chunk"},
      {By::kPath, 0, "cut to nothing"},
      {By::kDescriptor, 200'000, "grow an empty file"},
  };
  std::vector<char> model = randomData(3 * kChunk + 12345, 3);
  ASSERT_TRUE(writeFile(path("/t"), model, 128 * 1024, true)) << std::strerror(errno);
  const int fd = ::open(path("/t").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // `fd` stays open through all steps, so a cut by path hits an open file, and the next
    // ftruncate uses a descriptor opened before that cut.
    const int result = step.by == By::kDescriptor
                           ? ::ftruncate(fd, static_cast<off_t>(step.length))
                           : ::truncate(path("/t").c_str(), static_cast<off_t>(step.length));
    ASSERT_EQ(result, 0) << std::strerror(errno);
    // Bytes gained by growing must read as zeros, even where data stood before a cut. After the
    // cut to 2097252 bytes, growing to 3146505 must show 1049253 zeros, not the old random bytes.
    model.resize(step.length, '\0');
    struct stat st;
    ASSERT_EQ(::stat(path("/t").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), step.length);
    const std::vector<char> back = readFile(path("/t"), 64 * 1024);
    ASSERT_EQ(back.size(), model.size());
    EXPECT_TRUE(back == model) << "the bytes read differ from the model";
  }
  ::close(fd);
}

TEST_P(MountTruncateTest, ACopyOverALongerFileLeavesOnlyTheNewBytes) {
  // Another seed than the new data's makes leftover old bytes visible. The new file is 102401
  // bytes long, so it ends inside its second block, far short of the old end.
  ASSERT_TRUE(writeFile(path("/c"), randomData(2 * 1024 * 1024 + 5, 8), 128 * 1024, true));
  // As cp does it: open with O_TRUNC, write, close without a sync.
  const std::vector<char> data = randomData(100 * 1024 + 1, 9);
  const int fd = ::open(path("/c").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::close(fd), 0);
  struct stat st;
  ASSERT_EQ(::stat(path("/c").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
  EXPECT_TRUE(readFile(path("/c"), 64 * 1024) == data);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MountTruncateTest, ::testing::Values("copies:2", "ec:2+1"),
                         layoutName);


}  // namespace
}  // namespace lyr::test
