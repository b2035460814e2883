/*
 * Checks what the base class does by itself, using a reader that moves no data: flags derived from
 * the open mode, operations that do nothing unless overridden, and a bandwidth figure fed by
 * reported read sizes. The readers share one client and are held by shared pointers.
 */
#include "read/file_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "master/master_client.h"
#include "tests/support/apr_init.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

// The interface's defaults, seen through the least a reader must provide.
class MinimalReader : public FileReader {
 public:
  explicit MinimalReader(uint8_t openMode, Clock& clock = defaultClock())
      : FileReader("/a/file", 7, openMode, master(), clock) {}
  // Claims the full size without touching the buffer, so a test can pass null. Passing the size to
  // recordRead() is what makes the bandwidth rise.
  ReadResult read(uint64_t, uint64_t size, uint64_t, uint8_t*, const Deadline&) override {
    recordRead(size);
    return {size, false};
  }
  Status describe() override { return {}; }

 private:
  // A client that never opens a session: the interface only keeps the reference.
  static MasterClient& master() {
    // Must precede the static client, which is built on the first call and outlives the readers
    // that refer to it.
    test::ensureAprInitialized();
    static MasterClient client([] {});
    return client;
  }
};

TEST(FileReaderTest, OpenModeDecidesCachingAndReadAhead) {
  // Bit 0x10 sets both flags and 0x08 just the second, so 0x18 gives the same as 0x10.
  const struct {
    uint8_t mode;
    bool dropAfterRead;
    bool prefetchDisabled;
  } cases[] = {{0x01, false, false}, {0x08, false, true}, {0x10, true, true}, {0x18, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto reader = std::make_shared<MinimalReader>(c.mode);
    EXPECT_EQ(reader->dropAfterRead(), c.dropAfterRead);
    EXPECT_EQ(reader->prefetchDisabled(), c.prefetchDisabled);
    EXPECT_EQ(reader->path(), "/a/file");
    EXPECT_EQ(reader->inode(), 7u);
  }
}

TEST(FileReaderTest, DefaultsDoNothing) {
  auto reader = std::make_shared<MinimalReader>(0x01);
  reader->startPrefetch(0, 1 << 20);
  reader->stopPrefetch();
  reader->dropAll();
  reader->dropRange(0, 100);
  reader->prepare(std::chrono::milliseconds(10));
  EXPECT_FALSE(reader->prefetchStep(std::chrono::seconds(2)));
  // Needs a shared pointer that owns the reader, hence make_shared above.
  EXPECT_EQ(reader->shared_from_this(), reader);
}

TEST(FileReaderTest, ReadBandwidthFollowsReads) {
  auto reader = std::make_shared<MinimalReader>(0x01);
  EXPECT_EQ(reader->readBandwidth(), 0u);
  for (int i = 0; i < 3; ++i)
    reader->read(0, 1 << 20, 0, nullptr, Deadline(std::chrono::seconds(1)));
  reader->tick();  // nothing has aged yet
  EXPECT_GT(reader->readBandwidth(), 0u);
}

}  // namespace
}  // namespace lyr
