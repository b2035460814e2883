/*
 * Checks which entries the log keeps once it passes its capacity.
 */
#include "tests/cluster/packet_log.h"

#include <gtest/gtest.h>

#include "protocol/packet.h"

namespace lyr::test {
namespace {

NetworkPacket keepAlive() { return NetworkPacket(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}); }

TEST(PacketLogTest, DropsTheOldestHalfWhenFull) {
  PacketLog log(4);
  for (uint64_t connection = 1; connection <= 5; ++connection) {
    log.add("master", 0, connection, 0, keepAlive());
  }
  auto entries = log.all();
  // The fifth packet finds four entries, drops 1 and 2, and joins 3 and 4.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.front().connectionId, 3u);
  EXPECT_EQ(entries.back().connectionId, 5u);
}

}  // namespace
}  // namespace lyr::test
