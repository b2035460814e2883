/*
 * Checks a ring buffer that keeps only the newest bytes, while positions go on counting from the
 * first byte ever appended. Reading a position that was overwritten yields zero bytes and logs a
 * warning with the number lost. The fixture routes the process log into a string stream, so tests
 * can count those warnings or show that there were none.
 */
#include "core/tail_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/level_aware_logger.h"
#include "core/logger_provider.h"

namespace lyr {
namespace {

// Captures the process log for one test.
class TailBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_unique<LevelAwareLogger>(log_, 0, 0);
    // The raw pointer is taken before the move empties the unique_ptr; a test uses it to change
    // the threshold later.
    logger_ = logger.get();
    LoggerProvider::setLogger(std::move(logger));
  }
  void TearDown() override {
    // The test's logger writes to log_, which dies with the fixture, so it has to be replaced
    // before then.
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, 1, 0));
  }

  std::string read(const TailBuffer& buffer, uint64_t position, uint64_t count,
                   uint64_t* stored = nullptr) {
    // The '#' fill exposes bytes that read() reports as stored but did not write.
    std::string destination(count, '#');
    const uint64_t n = buffer.read(position, count, destination.data());
    if (stored != nullptr) {
      *stored = n;
    }
    return destination.substr(0, n);
  }

  int warnings(const std::string& text) {
    int count = 0;
    for (size_t at = log_.str().find(text); at != std::string::npos;
         at = log_.str().find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  std::ostringstream log_;
  LevelAwareLogger* logger_ = nullptr;
};

// With a capacity of 8, position p lies at offset p % 8. Of the 12 bytes, positions 0 to 3 are
// overwritten and 4 to 11 remain.
TailBuffer lettersAToL() {
  TailBuffer buffer(8);
  buffer.append("abcdefghijkl", 12);
  return buffer;
}

TEST_F(TailBufferTest, RingHoldsTheNewestBytesInRingOrder) {
  const auto buffer = lettersAToL();
  EXPECT_EQ(buffer.total(), 12u);
  // chunkAt shows the ring: lost 0..3, then e..h at offsets 4..7, then i..l at offsets 0..3.
  const auto lost = buffer.chunkAt(0);
  EXPECT_EQ(lost.first, nullptr);
  EXPECT_EQ(lost.second, 4u);
  // A chunk is contiguous memory, so it stops at the end of the ring after 4 bytes although 8 are
  // kept.
  const auto tail = buffer.chunkAt(4);
  ASSERT_EQ(tail.second, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.first), 4), "efgh");
  const auto head = buffer.chunkAt(9);
  ASSERT_EQ(head.second, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.first), 3), "jkl");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.first) - 1, 8), "ijklefgh");
  // At the end both parts are empty. A null pointer alone does not mean the end, since lost bytes
  // give null with a nonzero length.
  EXPECT_EQ(buffer.chunkAt(12).first, nullptr);
  EXPECT_EQ(buffer.chunkAt(12).second, 0u);
}

TEST_F(TailBufferTest, ReadsAcrossLostAndKeptBytes) {
  const auto buffer = lettersAToL();
  uint64_t stored = 0;
  EXPECT_EQ(read(buffer, 0, 12, &stored), std::string(4, '\0') + "efghijkl");
  EXPECT_EQ(stored, 12u);
  // One read gives one warning for its whole lost stretch, not one per byte.
  EXPECT_EQ(warnings("[WARNING] TailBuffer overflow: lost 4 bytes"), 1);
  EXPECT_EQ(warnings("TailBuffer overflow"), 1);

  EXPECT_EQ(read(buffer, 1, 2), std::string(2, '\0'));
  EXPECT_EQ(warnings("TailBuffer overflow: lost 2 bytes"), 1);

  // Only positions 10 and 11 exist, so a request for 3 bytes is cut to 2.
  EXPECT_EQ(read(buffer, 10, 3), "kl");
  EXPECT_EQ(read(buffer, 12, 3), "");
  EXPECT_EQ(read(buffer, 1000, 3), "");
  EXPECT_EQ(read(buffer, 5, 0), "");
}

TEST_F(TailBufferTest, ExactFillAndEmptyAppend) {
  TailBuffer buffer(8);
  buffer.append("", 0);
  EXPECT_EQ(buffer.total(), 0u);
  EXPECT_EQ(read(buffer, 0, 4), "");
  buffer.append("01234567", 8);
  EXPECT_EQ(buffer.total(), 8u);
  EXPECT_EQ(read(buffer, 0, 8), "01234567");
  buffer.append("89", 2);  // writePos was back at 0
  EXPECT_EQ(read(buffer, 2, 8), "23456789");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(TailBufferTest, LongAppendWrapsSeveralTimes) {
  TailBuffer buffer(5);
  buffer.append("abc", 3);
  // This single append is more than three times the capacity. Positions 15 to 19 survive, and
  // position 15 is the append's index 12, 'C'.
  buffer.append("0123456789ABCDEFG", 17);
  EXPECT_EQ(buffer.total(), 20u);
  EXPECT_EQ(read(buffer, 15, 10), "CDEFG");
  EXPECT_EQ(read(buffer, 14, 3), std::string(1, '\0') + "CD");
}

TEST_F(TailBufferTest, LostBytesAreZeroFilledSilentlyAboveWarningThreshold) {
  // The threshold silences the warning only; the lost bytes must still come back as zeros and
  // count as stored.
  logger_->setThreshold(3);
  const auto buffer = lettersAToL();
  uint64_t stored = 0;
  EXPECT_EQ(read(buffer, 0, 6, &stored), std::string(4, '\0') + "ef");
  EXPECT_EQ(stored, 6u);
  EXPECT_EQ(log_.str(), "");
}

}  // namespace
}  // namespace lyr
