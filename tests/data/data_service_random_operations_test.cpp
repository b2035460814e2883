// Random operations through the data service, checked against a model of the file after every
// read: writes whose sizes and offsets cross blocks and chunks, reads (also past the end),
// waiting and queued syncs, descriptors released and opened again, on plain and erasure-coded
// files, with the client's own chunk-server readers. Seeded and reproducible; a longer run by
// hand: LYR_RANDOM_SEED=<n> LYR_RANDOM_OPERATIONS=<n>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/data/data_service_harness.h"

namespace lyr::test {
namespace {

struct RandomCase {
  const char* name;
  ChunkLayout layout;
  uint64_t seed;
};

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

class DataServiceRandomOperationsTest : public ::testing::TestWithParam<RandomCase> {
 protected:
  DataServiceRandomOperationsTest() : h_({.clientReaders = true}) {}

  // An offset near a block or chunk boundary, or anywhere up to a little past the end.
  uint64_t pickOffset(uint64_t end) {
    const uint64_t chunk = h_.cluster().chunkSize();
    switch (rng_() % 3) {
      case 0: {
        const uint64_t boundary = (rng_() % 2 == 0 ? chunk : kLyrBlockSize) * (rng_() % 4);
        const uint64_t shift = rng_() % 200;
        return rng_() % 2 == 0 ? boundary + shift : (boundary > shift ? boundary - shift : 0);
      }
      case 1:
        return end > 1000 ? end - rng_() % 1000 : 0;  // around the end: appends and tails
      default:
        return rng_() % (end + chunk / 4);
    }
  }

  uint64_t pickSize() {
    static constexpr uint64_t kSizes[] = {1, 4095, 65'536, 65'537, 131'072, 300'000};
    return rng_() % 2 == 0 ? kSizes[rng_() % std::size(kSizes)] : 1 + rng_() % 400'000;
  }

  DataServiceHarness h_;
  std::mt19937_64 rng_;
};

TEST_P(DataServiceRandomOperationsTest, ReadsMatchAModelOfTheFile) {
  const uint64_t seed = fromEnvironment("LYR_RANDOM_SEED", GetParam().seed);
  const uint64_t operations = fromEnvironment("LYR_RANDOM_OPERATIONS", 1500);
  rng_.seed(seed);
  h_.cluster().newFile("f", GetParam().layout);
  DataService& service = h_.service();
  std::vector<uint64_t> descriptors{h_.open("f"), h_.open("f")};
  std::vector<uint8_t> model;  // what the file holds
  std::vector<uint8_t> buffer;
  std::string last;  // the operations so far, newest last, for the failure message
  for (uint64_t i = 0; i < operations; ++i) {
    uint64_t& descriptor = descriptors[rng_() % descriptors.size()];
    const uint32_t pick = rng_() % 100;
    if (pick < 45) {
      const uint64_t offset = pickOffset(model.size());
      const std::vector<uint8_t> data = randomBytes(pickSize(), static_cast<uint32_t>(rng_()));
      last = "write " + std::to_string(offset) + "+" + std::to_string(data.size());
      service.pwrite(descriptor, offset, data.size(), data.data());
      model.resize(std::max<uint64_t>(model.size(), offset + data.size()), 0);
      std::copy(data.begin(), data.end(), model.begin() + offset);
    } else if (pick < 80) {
      const uint64_t offset = pickOffset(model.size());
      const uint64_t size = pickSize();
      last = "read " + std::to_string(offset) + "+" + std::to_string(size);
      buffer.assign(size, 0xEE);
      const uint64_t got = service.pread(descriptor, offset, size, buffer.data());
      const uint64_t from = std::min<uint64_t>(offset, model.size());
      const uint64_t expected = std::min<uint64_t>(size, model.size() - from);
      ASSERT_EQ(got, expected) << "operation " << i << " (" << last << "), seed " << seed;
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, model.begin() + from))
          << "operation " << i << " (" << last << "), seed " << seed;
    } else if (pick < 88) {
      last = "fsync";
      EXPECT_FALSE(service.fdatasync(descriptor, SyncMode::kWait)) << "operation " << i;
    } else if (pick < 93) {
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
  EXPECT_TRUE(h_.cluster().fileData(h_.inodeOf("f")) == model) << "seed " << seed;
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
