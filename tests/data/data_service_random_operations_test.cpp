// Random operations through the data service, checked against a model of the file after every
// read: writes whose sizes and offsets cross blocks and chunks, reads (also past the end),
// waiting and queued syncs, descriptors released and opened again, on plain and erasure-coded
// files, with the client's own chunk-server readers. Seeded and reproducible; a longer run by
// hand: LYR_RANDOM_SEED=<n> LYR_RANDOM_OPERATIONS=<n>.
#include <gtest/gtest.h>

#include <string>

#include "tests/data/data_service_harness.h"
#include "tests/data/random_file_model.h"

namespace lyr::test {
namespace {

struct RandomCase {
  const char* name;
  ChunkLayout layout;
  uint64_t seed;
};

class DataServiceRandomOperationsTest : public ::testing::TestWithParam<RandomCase> {
 protected:
  DataServiceRandomOperationsTest() : h_({.clientReaders = true}) {}

  DataServiceHarness h_;
};

TEST_P(DataServiceRandomOperationsTest, ReadsMatchAModelOfTheFile) {
  const uint64_t seed = fromEnvironment("LYR_RANDOM_SEED", GetParam().seed);
  const uint64_t operations = fromEnvironment("LYR_RANDOM_OPERATIONS", 1500);
  RandomFilePicks pick(seed, h_.cluster().chunkSize());
  h_.cluster().newFile("f", GetParam().layout);
  DataService& service = h_.service();
  std::vector<uint64_t> descriptors{h_.open("f"), h_.open("f")};
  FileModel model;
  std::vector<uint8_t> buffer;
  std::string last;  // the latest operation, for the failure message
  for (uint64_t i = 0; i < operations; ++i) {
    uint64_t& descriptor = descriptors[pick.below(descriptors.size())];
    const uint32_t choice = pick.below(100);
    if (choice < 45) {
      const uint64_t offset = pick.offset(model.size());
      const std::vector<uint8_t> data = pick.bytes(pick.size());
      last = "write " + std::to_string(offset) + "+" + std::to_string(data.size());
      service.pwrite(descriptor, offset, data.size(), data.data());
      model.write(offset, data);
    } else if (choice < 80) {
      const uint64_t offset = pick.offset(model.size());
      const uint64_t size = pick.size();
      last = "read " + std::to_string(offset) + "+" + std::to_string(size);
      buffer.assign(size, 0xEE);
      const uint64_t got = service.pread(descriptor, offset, size, buffer.data());
      ASSERT_EQ(model.checkRead(offset, size, std::span(buffer).first(got)), "")
          << "operation " << i << " (" << last << "), seed " << seed;
    } else if (choice < 88) {
      last = "fsync";
      EXPECT_FALSE(service.fdatasync(descriptor, SyncMode::kWait)) << "operation " << i;
    } else if (choice < 93) {
      last = "queued sync";
      service.fdatasync(descriptor, SyncMode::kBackground);
    } else {
      last = "close and open";
      service.fdatasync(descriptor, SyncMode::kBackground);
      service.close(descriptor);
      service.release(descriptor);
      descriptor = h_.open("f");
    }
  }
  for (uint64_t descriptor : descriptors) {
    EXPECT_FALSE(service.fdatasync(descriptor, SyncMode::kWait));
  }
  EXPECT_EQ(h_.cluster().fileLength(h_.inodeOf("f")), model.size());
  EXPECT_TRUE(h_.cluster().fileData(h_.inodeOf("f")) == model.bytes()) << "seed " << seed;
  EXPECT_EQ(h_.cluster().parityProblems(h_.inodeOf("f")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DataServiceRandomOperationsTest,
    ::testing::Values(RandomCase{"TwoCopies", ChunkLayout::plainCopies(2), 1},
                      RandomCase{"Ec2Plus1", ChunkLayout::erasure(2, 1), 2},
                      RandomCase{"Ec4Plus2", ChunkLayout::erasure(4, 2), 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lyr::test
