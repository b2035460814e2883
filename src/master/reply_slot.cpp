#include "master/reply_slot.h"

namespace lyr {

std::shared_ptr<ReplySlot> ReplySlot::forThisThread() {
  thread_local std::shared_ptr<ReplySlot> own;
  // Held by nobody else, nobody can take hold of it again: it is free for this request.
  if (own && own.use_count() == 1) {
    own->reset();
  } else {
    own = std::make_shared<ReplySlot>();
  }
  return own;
}

void ReplySlot::reset() {
  MutexLock lock(mutex_);
  done_ = false;
  abandoned_ = false;
  reply_.reset();
  error_ = nullptr;
}

void ReplySlot::deliver(std::vector<Delivery>& batch) noexcept {
  const size_t count = batch.size();
  auto slotAt = [&](size_t i) { return i < count ? batch[i].first : nullptr; };
  // Slot i wakes slots 2i+1 and 2i+2. From the last to the first, so that every slot below has
  // its reply before the slot above can wake it.
  for (size_t i = count; i-- > 0;) {
    std::shared_ptr<ReplySlot> first = slotAt(2 * i + 1);
    std::shared_ptr<ReplySlot> second = slotAt(2 * i + 2);
    if (!batch[i].first->offer(batch[i].second, first, second)) {
      if (first) first->ready_.notifyOne();
      if (second) second->ready_.notifyOne();
    }
  }
  if (count > 0) batch[0].first->ready_.notifyOne();
  batch.clear();
}

bool ReplySlot::offer(NetworkPacket& reply, std::shared_ptr<ReplySlot> first,
                      std::shared_ptr<ReplySlot> second) noexcept {
  MutexLock lock(mutex_);
  if (done_ || abandoned_) return false;
  reply_.emplace(std::move(reply));
  below_[0] = std::move(first);
  below_[1] = std::move(second);
  done_ = true;
  return true;
}

void ReplySlot::fail(const std::exception_ptr& error) noexcept {
  {
    MutexLock lock(mutex_);
    if (done_ || abandoned_) return;
    error_ = error;
    done_ = true;
  }
  ready_.notifyOne();
}

std::optional<NetworkPacket> ReplySlot::waitUntil(std::chrono::steady_clock::time_point until) {
  std::shared_ptr<ReplySlot> below[2];
  std::optional<NetworkPacket> reply;
  std::exception_ptr error;
  {
    MutexLock lock(mutex_);
    if (!ready_.waitUntil(lock, until, [&]() LYR_REQUIRES(mutex_) { return done_; })) {
      abandoned_ = true;
      return std::nullopt;
    }
    below[0] = std::move(below_[0]);
    below[1] = std::move(below_[1]);
    reply = std::move(reply_);
    error = std::move(error_);
  }
  for (const auto& slot : below) {
    if (slot) slot->ready_.notifyOne();
  }
  if (error) std::rethrow_exception(error);
  return reply;
}

}  // namespace lyr
