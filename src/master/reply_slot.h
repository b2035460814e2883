// ReplySlot: where one request attempt to the master waits for its reply. The dispatcher hands
// over a reply, or whoever fails the request a failure, once; the request's thread waits for
// it with a deadline. The replies of one dispatcher pass are handed over as a tree: the
// dispatcher wakes the first waiter only, and each woken waiter wakes the two below it, so a
// busy pass does not pay for every wake-up on the dispatcher thread. A waiter that gave up
// still passes the wake-ups on (through the deliverer).
// Thread-safe. A thread reuses its own slot for its next request once no connection record or
// pass holds it any more, so a request allocates nothing here. Never throws except
// waitUntil, which rethrows the failure handed over.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/thread_annotations.h"
#include "protocol/packet.h"

namespace lyr {

class ReplySlot {
 public:
  using Delivery = std::pair<std::shared_ptr<ReplySlot>, NetworkPacket>;

  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // An empty slot for the calling thread's next request.
  static std::shared_ptr<ReplySlot> forThisThread();

  // Hands each reply to its slot and wakes the waiters, the dispatcher itself waking one.
  // Slots that already have an outcome, or whose waiter gave up, drop their reply. Empties
  // `batch`.
  static void deliver(std::vector<Delivery>& batch) noexcept;
  // Hands over a failure and wakes the waiter; nothing when the slot has an outcome already.
  void fail(const std::exception_ptr& error) noexcept LYR_EXCLUDES(mutex_);

  // The reply, waiting until `until`; none when it passes first (the slot then takes no later
  // outcome). Rethrows a failure handed over.
  std::optional<NetworkPacket> waitUntil(std::chrono::steady_clock::time_point until)
      LYR_EXCLUDES(mutex_);

 private:
  // False when the slot takes no reply (outcome already there, or waiter gone).
  bool offer(NetworkPacket& reply, std::shared_ptr<ReplySlot> first,
             std::shared_ptr<ReplySlot> second) noexcept LYR_EXCLUDES(mutex_);
  void reset() LYR_EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar ready_;  // with mutex_: an outcome is there
  bool done_ LYR_GUARDED_BY(mutex_) = false;  // reply_ or error_ holds the outcome
  bool abandoned_ LYR_GUARDED_BY(mutex_) = false;  // the waiter stopped waiting
  std::optional<NetworkPacket> reply_ LYR_GUARDED_BY(mutex_);
  std::exception_ptr error_ LYR_GUARDED_BY(mutex_);
  // The slots whose waiters this slot's waiter wakes once woken.
  std::shared_ptr<ReplySlot> below_[2] LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
