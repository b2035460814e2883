// File data through a real mount: a file copied in with cp on one client and synced, then read
// back with cat and cmp on a second mount of the same volume, for a file kept in copies and one
// kept as erasure-coded stripes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// More than one chunk of the test cluster, ending inside a block.
constexpr size_t kFileSize = (5 << 20) + 12'345;

// Runs a shell command line; its exit status.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DataServiceMountTest : public MountTest, public ::testing::WithParamInterface<const char*> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 4;
    options.cluster.layout = GetParam();
    options.secondClient = ClientOptions{};
    return options;
  }

  // A file of random bytes in the harness's folder, outside the mounts.
  std::string localFile(const std::string& name, size_t size) {
    const std::string path = harness().folder() + "/" + name;
    std::vector<char> bytes(size);
    std::mt19937 random(7);
    for (char& byte : bytes) {
      byte = static_cast<char>(random());
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }
};

TEST_P(DataServiceMountTest, FilesCopiedInOnOneMountReadBackOnTheOther) {
  const std::string source = localFile("source", kFileSize);
  const std::string copy = path("/copy");
  const std::string other = harness().secondMountpoint() + "/copy";
  ASSERT_EQ(run("cp " + source + " " + copy), 0);
  ASSERT_EQ(run("sync " + copy), 0);  // fsync: the data is at the chunk servers

  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kFileSize);
  EXPECT_EQ(run("cmp " + source + " " + other), 0);
  const std::string catOut = harness().folder() + "/cat-out";
  ASSERT_EQ(run("cat " + other + " > " + catOut), 0);
  EXPECT_EQ(run("cmp " + source + " " + catOut), 0);

  // Ten blocks overwritten in place in the second chunk, synced: the other mount reads them.
  const std::string zeros = " bs=4096 seek=300 count=10 conv=notrunc status=none";
  ASSERT_EQ(run("dd if=/dev/zero of=" + copy + zeros + " oflag=sync"), 0);
  ASSERT_EQ(run("dd if=/dev/zero of=" + source + zeros), 0);
  EXPECT_EQ(run("cmp " + source + " " + other), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataServiceMountTest, ::testing::Values("copies:2", "ec:3+1"),
                         [](const auto& info) {
                           return std::string(info.param) == "copies:2" ? "Copies" : "ErasureCoded";
                         });

}  // namespace
}  // namespace lyr::test
