/*
 * Checks which locks are told to try again when a lock is released, and what state a new lock
 * request starts in.
 */
#include "data/bsd_lock.h"

#include <gtest/gtest.h>

#include "core/stats_registry.h"

namespace lyr {
namespace {

TEST(BsdLockStateTest, ReleaseOfAnExclusiveLockLetsWaitingReadersAheadOfWaitingWriters) {
  for (bool exclusiveReleased : {false, true}) {
    SCOPED_TRACE(exclusiveReleased ? "exclusive released" : "shared released");
    BsdLockState state;
    BsdLock& held = state.locks.try_emplace(1, FileLockMode::kShared, 11).first->second;
    held.status = LockStatus::kAcquired;
    // A new lock starts with recheck set. Clearing the flag on all three shows which ones the call
    // sets again.
    held.recheck = false;
    BsdLock& reader = state.locks.try_emplace(2, FileLockMode::kShared, 12).first->second;
    BsdLock& writer = state.locks.try_emplace(3, FileLockMode::kExclusive, 13).first->second;
    reader.recheck = writer.recheck = false;

    state.markPendingForRecheck(exclusiveReleased);
    EXPECT_FALSE(held.recheck);
    EXPECT_TRUE(held.yieldsToExclusive);
    EXPECT_TRUE(reader.recheck);
    // After an exclusive release the waiting reader stops yielding to writers, so it can go first;
    // after a shared release it still gives way.
    EXPECT_EQ(reader.yieldsToExclusive, !exclusiveReleased);
    EXPECT_TRUE(writer.recheck);
    EXPECT_TRUE(writer.yieldsToExclusive);
  }
}

TEST(BsdLockTest, NewRequestIsPendingAndCounted) {
  auto& live = StatsRegistry::instance().getCounter("objects.BsdLock");
  // The counter is shared by the process, so the test compares with its earlier value instead of
  // zero.
  uint64_t before = live.load();
  {
    BsdLock lock(FileLockMode::kExclusive, 4242);
    EXPECT_EQ(live.load(), before + 1);
    EXPECT_EQ(lock.status, LockStatus::kPending);
    EXPECT_EQ(lock.pid, 4242);
    EXPECT_FALSE(lock.requestedTime.isZero());
    EXPECT_TRUE(lock.acquiredTime.isZero());
    EXPECT_TRUE(lock.recheck);
    EXPECT_TRUE(lock.yieldsToExclusive);
  }
  EXPECT_EQ(live.load(), before);
}

}  // namespace
}  // namespace lyr
