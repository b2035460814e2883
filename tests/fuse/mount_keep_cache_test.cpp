// Re-reading a file through the kernel's page cache: the master's open answer lets a client keep
// the pages it has of a file when no other client changed the file since; a change by another
// client makes the next open drop them, and the re-read fetches the new bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

constexpr size_t kBlock = 65536;
constexpr size_t kFileSize = 128 * kBlock;  // 8 MiB: 1 % of it is more than a block
constexpr int kChunkServers = 3;

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& byte : data) byte = static_cast<char>(random());
  return data;
}

void writeWhole(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (size_t done = 0; done < data.size(); done += kBlock) {
    ASSERT_EQ(::pwrite(fd, data.data() + done, kBlock, static_cast<off_t>(done)),
              static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
  }
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
}

std::string readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
  std::string data;
  char buffer[kBlock];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, count);
  ::close(fd);
  return data;
}

class MountKeepCacheTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = kChunkServers;
    options.cluster.admin = true;
    options.secondClient = ClientOptions{};
    return options;
  }

  // Bytes all chunk servers have sent to readers so far.
  size_t bytesFetched() {
    size_t blocks = 0;
    for (int server = 0; server < kChunkServers; ++server) {
      const std::string reply = adminCommand(harness(), "chunk-counters " + std::to_string(server));
      const size_t at = reply.find("blocks-sent=");
      if (at == std::string::npos) {
        ADD_FAILURE() << "chunk-counters: " << reply;
        return 0;
      }
      blocks += std::stoull(reply.substr(at + 12));
    }
    return blocks * kBlock;
  }

  // Reads `path` whole; the bytes the chunk servers sent meanwhile.
  size_t fetchedByReading(const std::string& path, const std::string& expected) {
    const size_t before = bytesFetched();
    EXPECT_TRUE(readWhole(path) == expected) << path << " does not hold the expected bytes";
    return bytesFetched() - before;
  }
};

TEST_F(MountKeepCacheTest, ReReadsComeFromThePageCacheUntilAnotherClientWrites) {
  const std::string first = path("/f"), second = harness().secondMountpoint() + "/f";
  const std::string original = randomBytes(kFileSize, 1);
  ASSERT_NO_FATAL_FAILURE(writeWhole(first, original));

  // Just written, then just read: each re-read fetches at most 1 % of the file.
  EXPECT_LE(fetchedByReading(first, original), kFileSize / 100) << "re-read after writing";
  EXPECT_GE(fetchedByReading(second, original), kFileSize) << "first read of the second client";
  EXPECT_LE(fetchedByReading(second, original), kFileSize / 100) << "re-read after reading";

  // The second client writes the file while the first has it closed: the first re-reads it whole.
  const std::string changed = randomBytes(kFileSize, 2);
  ASSERT_NO_FATAL_FAILURE(writeWhole(second, changed));
  EXPECT_GE(fetchedByReading(first, changed), kFileSize) << "re-read after another's write";
  // Its own write leaves the second client's pages current.
  EXPECT_LE(fetchedByReading(second, changed), kFileSize / 100) << "re-read of its own write";
}

}  // namespace
}  // namespace lyr::test
