// ReplySlot: every waiter of a delivered batch gets its own reply, also past a waiter that gave
// up; a failure passes unchanged; a reused slot starts empty.
#include "master/reply_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/exception.h"

namespace lyr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSafetyLimit = std::chrono::seconds(20);

// A reply told apart by its last byte.
NetworkPacket replyNumbered(uint8_t number) {
  return NetworkPacket(std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, number});
}

// Waiters on their own threads, each with its thread's slot.
class Waiters {
 public:
  explicit Waiters(size_t count) : slots_(count), replies_(count) {
    std::vector<std::future<void>> ready;
    for (size_t i = 0; i < count; ++i) {
      std::promise<void> published;
      ready.push_back(published.get_future());
      threads_.emplace_back([this, i, published = std::move(published)]() mutable {
        slots_[i] = ReplySlot::forThisThread();
        published.set_value();
        std::optional<NetworkPacket> reply = slots_[i]->waitUntil(Clock::now() + kSafetyLimit);
        replies_[i] = reply ? reply->bytes().back() : -1;
      });
    }
    for (auto& future : ready) future.wait();
  }
  ~Waiters() { join(); }

  std::shared_ptr<ReplySlot> slot(size_t i) const { return slots_[i]; }
  // Each waiter's reply number, -1 for none.
  std::vector<int> replies() {
    join();
    return replies_;
  }

 private:
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::vector<std::shared_ptr<ReplySlot>> slots_;
  std::vector<int> replies_;
  std::vector<std::thread> threads_;
};

TEST(ReplySlotTest, EveryWaiterOfABatchGetsItsOwnReply) {
  for (size_t count : {1, 2, 3, 7, 16}) {
    SCOPED_TRACE(count);
    Waiters waiters(count);
    std::vector<ReplySlot::Delivery> batch;
    std::vector<int> expected;
    for (size_t i = 0; i < count; ++i) {
      batch.emplace_back(waiters.slot(i), replyNumbered(static_cast<uint8_t>(i + 10)));
      expected.push_back(static_cast<int>(i + 10));
    }
    ReplySlot::deliver(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(waiters.replies(), expected);
  }
}

TEST(ReplySlotTest, AWaiterThatGaveUpStillPassesTheWakeUpsOn) {
  // The first slot of a batch is the one the others' wake-ups go through.
  std::shared_ptr<ReplySlot> gaveUp = std::make_shared<ReplySlot>();
  EXPECT_FALSE(gaveUp->waitUntil(Clock::now()));
  Waiters waiters(2);
  std::vector<ReplySlot::Delivery> batch;
  batch.emplace_back(gaveUp, replyNumbered(1));
  batch.emplace_back(waiters.slot(0), replyNumbered(2));
  batch.emplace_back(waiters.slot(1), replyNumbered(3));
  ReplySlot::deliver(batch);
  EXPECT_EQ(waiters.replies(), (std::vector<int>{2, 3}));
  // Its reply came too late: it takes none.
  EXPECT_FALSE(gaveUp->waitUntil(Clock::now()));
}

TEST(ReplySlotTest, AFailurePassesUnchangedAndALaterReplyIsDropped) {
  std::shared_ptr<ReplySlot> slot = ReplySlot::forThisThread();
  slot->fail(std::make_exception_ptr(Exception("connection broken")));
  std::vector<ReplySlot::Delivery> late;
  late.emplace_back(slot, replyNumbered(1));
  ReplySlot::deliver(late);
  try {
    slot->waitUntil(Clock::now() + kSafetyLimit);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "connection broken");
  }
}

TEST(ReplySlotTest, AThreadReusesItsSlotEmptyOnceNobodyElseHoldsIt) {
  std::shared_ptr<ReplySlot> slot = ReplySlot::forThisThread();
  const ReplySlot* const own = slot.get();
  std::vector<ReplySlot::Delivery> batch;
  batch.emplace_back(slot, replyNumbered(1));
  ReplySlot::deliver(batch);
  std::optional<NetworkPacket> reply = slot->waitUntil(Clock::now());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes().back(), 1);
  slot.reset();

  slot = ReplySlot::forThisThread();
  EXPECT_EQ(slot.get(), own);
  EXPECT_FALSE(slot->waitUntil(Clock::now()));
  // Still held elsewhere (by a connection record, say): the next request gets another slot.
  std::shared_ptr<ReplySlot> held = slot;
  slot.reset();
  EXPECT_NE(ReplySlot::forThisThread().get(), own);
}

}  // namespace
}  // namespace lyr
