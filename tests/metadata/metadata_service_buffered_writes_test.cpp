// MetadataService over a data service that holds written data the master has not seen yet: the
// lengths it reports include the buffered writes, and a modification time set explicitly is not
// moved by the writeback that follows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metadata/metadata_service.h"
#include "metadata/oplog.h"
#include "protocol/request_context.h"
#include "tests/cluster/namespace_types.h"
#include "tests/data/data_service_harness.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

class MetadataServiceBufferedWritesTest : public ::testing::Test {
 protected:
  MetadataServiceBufferedWritesTest() : harness_(heldWrites()), changeLog_(1 << 20) {
    RequestContext::set(0, 0, 1);
    service_ = std::make_unique<MetadataService>(harness_.service(), harness_.master(),
                                                 harness_.replayLog(), changeLog_);
  }
  ~MetadataServiceBufferedWritesTest() override {
    service_->shutdown();
    service_.reset();
  }

  // A lone partial block stays buffered while its descriptor is open.
  static DataServiceHarness::Options heldWrites() {
    DataServiceHarness::Options options;
    options.cluster.arguments = {"--max-chunk-lock-time=60s"};
    return options;
  }

  DataServiceHarness harness_;
  Oplog<char> changeLog_;
  std::unique_ptr<MetadataService> service_;
};

TEST_F(MetadataServiceBufferedWritesTest, LengthsIncludeDataNotYetWrittenOut) {
  const uint32_t inode = harness_.newFile("f");
  const uint64_t descriptor = harness_.open("f");
  const std::vector<uint8_t> data = randomBytes(300, 3);
  harness_.service().pwrite(descriptor, 5000, data.size(), data.data());
  ASSERT_EQ(harness_.cluster().fileLength(inode), 0u);  // the master knows nothing of it yet

  EXPECT_EQ(service_->getattr("/f").attributes.length, 5300u);
  bool listed = false;
  for (const MetadataService::DirEntry& entry : service_->readDir("/")) {
    if (entry.name != "f") continue;
    listed = true;
    EXPECT_EQ(entry.attributes.length, 5300u);
  }
  EXPECT_TRUE(listed);
  // setattr returns what the master sent; what it caches carries the buffered length.
  const FileAttributes changed = service_->setattr("/f", kSetMode, 0600, 0, 0, 0, 0,
                                                   SugidClearMode::kDefault);
  EXPECT_EQ(changed.length, 0u);
  EXPECT_EQ(changed.mode & 07777, 0600);
  EXPECT_EQ(service_->getattr("/f").attributes.length, 5300u);
  harness_.service().release(descriptor);
}

TEST_F(MetadataServiceBufferedWritesTest, AnExplicitModificationTimeOutlivesTheWriteback) {
  const uint32_t inode = harness_.newFile("f");
  const uint64_t descriptor = harness_.open("f");
  const std::vector<uint8_t> data = randomBytes(300, 4);
  harness_.service().pwrite(descriptor, 0, data.size(), data.data());
  constexpr uint32_t kMtime = 1'000'000;
  EXPECT_EQ(service_->setattr("/f", kSetMtime, 0, 0, 0, 0, kMtime, SugidClearMode::kDefault).mtime,
            kMtime);
  harness_.service().release(descriptor);  // the data goes out now
  ASSERT_TRUE(eventually([&] { return harness_.cluster().fileData(inode) == data; }));
  EXPECT_EQ(harness_.master().lookupPath("/f").attributes.mtime, kMtime);
}

}  // namespace
}  // namespace lyr::test
