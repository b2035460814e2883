// Two clients mounting one volume: what the first wrote and closed (after fsync, or with
// flush-on-close) the second reads after opening the file, also when it had read an older
// version of the file before, for plain copies and erasure-coded chunks. The second mount asks
// the kernel to keep no attributes (attr_timeout=0): with its default of one second, the kernel
// may still hold the older length when the file is opened again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

struct WriterCase {
  const char* name;
  std::vector<std::string> writerArguments;
  bool fsyncBeforeClose;
};

class MountTwoClientsTest : public MountTest, public ::testing::WithParamInterface<WriterCase> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 6;
    options.cluster.admin = true;
    options.cluster.extraArguments = {"--chunk-size-bits", "20"};  // 1 MiB chunks
    options.client.arguments = GetParam().writerArguments;
    options.secondClient = ClientOptions{{"-o", "attr_timeout=0"}};
    return options;
  }

  // Writes `data` at `offset` of `relative` through the first mount and closes the file (with an
  // fsync first when the case asks for it); an empty text on success.
  std::string writeAndClose(const std::string& relative, uint64_t offset,
                            const std::vector<uint8_t>& data) {
    const std::string file = path(relative);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return "open " + file + ": " + std::strerror(errno);
    std::string error;
    if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(data.size())) {
      error = "pwrite: " + std::string(std::strerror(errno));
    } else if (GetParam().fsyncBeforeClose && ::fsync(fd) != 0) {
      error = "fsync: " + std::string(std::strerror(errno));
    }
    if (::close(fd) != 0 && error.empty()) error = "close: " + std::string(std::strerror(errno));
    return error;
  }

  // The whole of `relative` as the second mount reads it after a fresh open.
  std::vector<uint8_t> readOnSecondMount(const std::string& relative) {
    const std::string file = harness().secondMountpoint() + relative;
    std::vector<uint8_t> bytes;
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "open " << file << ": " << std::strerror(errno);
    if (fd < 0) return bytes;
    std::vector<uint8_t> buffer(kMiB);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    ::close(fd);
    return bytes;
  }
};

TEST_P(MountTwoClientsTest, TheOtherClientReadsWhatWasClosed) {
  struct Step {
    uint64_t offset;
    uint64_t size;
  };
  // A file of two and a half chunks, then a change inside its second chunk that crosses blocks,
  // then one that grows the file into a fourth chunk.
  const Step steps[] = {{0, 5 * kMiB / 2}, {kMiB + 1000, 300'000}, {2 * kMiB + 12'345, kMiB}};
  uint32_t seed = 1;
  for (const char* layout : {"copies:2", "ec:4+2"}) {
    SCOPED_TRACE(layout);
    const std::string folder = "/" + std::to_string(seed);
    ASSERT_EQ(makeFolderWithLayout(harness(), folder, layout), "");
    const std::string file = folder + "/f";
    std::vector<uint8_t> expected;
    for (const Step& step : steps) {
      SCOPED_TRACE("write at " + std::to_string(step.offset));
      const std::vector<uint8_t> data = randomBytes(step.size, seed++);
      ASSERT_EQ(writeAndClose(file, step.offset, data), "");
      expected.resize(std::max<uint64_t>(expected.size(), step.offset + data.size()), 0);
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(step.offset));
      const std::vector<uint8_t> read = readOnSecondMount(file);
      ASSERT_EQ(read.size(), expected.size());
      EXPECT_TRUE(read == expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, MountTwoClientsTest,
    ::testing::Values(WriterCase{"FlushOnClose", {"--flush-on-close=yes"}, false},
                      WriterCase{"FsyncThenClose", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lyr::test
