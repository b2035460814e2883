// Files read back through a real mount of the test cluster, byte for byte against their source,
// with every chunk server up and with one of them stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

constexpr size_t kMiB = 1 << 20;

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Writes `bytes` to a new file at `path` in pieces of 1 MiB and syncs it; an empty text on
// success.
std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::string error;
  for (size_t done = 0; done < bytes.size() && error.empty();) {
    const ssize_t written = ::write(fd, bytes.data() + done, std::min(kMiB, bytes.size() - done));
    if (written <= 0) {
      error = "write " + path + ": " + std::strerror(errno);
    } else {
      done += static_cast<size_t>(written);
    }
  }
  if (error.empty() && ::fsync(fd) != 0) error = "fsync " + path + ": " + std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = "close " + path + ": " + std::strerror(errno);
  return error;
}

// The exit status of `cmp` of the two files: 0 when they are the same.
int cmp(const std::string& a, const std::string& b) {
  const std::string command = "cmp '" + a + "' '" + b + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MountReadTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 6;
    options.cluster.admin = true;
    options.cluster.extraArguments = {"--chunk-size-bits", "20"};  // 1 MiB chunks
    options.secondClient = ClientOptions{};  // reads what the first wrote, nothing cached
    return options;
  }

  std::string admin(const std::string& line) { return adminCommand(harness(), line); }

  // A new folder whose files get `layout`.
  std::string folderWithLayout(const std::string& name, const std::string& layout) {
    const std::string folder = "/" + name;
    EXPECT_EQ(makeFolderWithLayout(harness(), folder, layout), "");
    return folder;
  }

  // Writes the source file beside the mount and its copy through the first mount; the source.
  std::string writeSourceAndCopy(const std::string& relative, size_t size, uint32_t seed) {
    const std::vector<uint8_t> bytes = randomBytes(size, seed);
    const std::string source = harness().folder() + "/source" + std::to_string(seed);
    EXPECT_EQ(writeFile(source, bytes), "");
    EXPECT_EQ(writeFile(path(relative), bytes), "");
    return source;
  }
};

// Several chunks, the last one partial and not a whole number of blocks or stripes.
constexpr size_t kFileSize = 5 * kMiB + 3 * 65536 + 1234;

TEST_F(MountReadTest, PlainAndErasureCodedFilesReadBackByteExact) {
  uint32_t seed = 1;
  for (const char* layout : {"copies:2", "ec:4+2"}) {
    SCOPED_TRACE(layout);
    const std::string file = folderWithLayout("f" + std::to_string(seed), layout) + "/data";
    const std::string source = writeSourceAndCopy(file, kFileSize, seed++);
    struct stat st {};
    ASSERT_EQ(::stat(path(file).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_NE(admin("chunks " + std::to_string(st.st_ino)).find(layout), std::string::npos);
    EXPECT_EQ(cmp(source, path(file)), 0);
    EXPECT_EQ(cmp(source, harness().secondMountpoint() + file), 0);
  }
}

TEST_F(MountReadTest, ErasureCodedFileReadsWithAChunkServerStopped) {
  const std::string file = folderWithLayout("ec", "ec:4+2") + "/data";
  const std::string source = writeSourceAndCopy(file, kFileSize, 7);
  // Each of the six servers holds one part of every chunk, a data part of most of them.
  ASSERT_EQ(admin("chunkserver 2 kill"), "ok");
  EXPECT_EQ(cmp(source, harness().secondMountpoint() + file), 0);
}

}  // namespace
}  // namespace lyr::test
