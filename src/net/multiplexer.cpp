/*
 * Runs the readiness loop over an APR poll set. Each poll first brings the requested events up to
 * date with what the connections want, then waits, dispatches the ready ones and finally tests the
 * time limits. The registrations list and the poll set are kept in step, and each descriptor's
 * client_data leads back from an APR event to its connection. An exception from one connection
 * ends the pass, leaving the rest for the next poll.
 */
#include "net/multiplexer.h"

#include <algorithm>
#include <limits>

#include "core/duration.h"
#include "core/logging.h"
#include "core/os_exception.h"
#include "net/poll_set_cache.h"

namespace lyr {

namespace {

// APR takes a signed interval and treats a negative one as "wait for ever". Without the clamp the
// largest uint64_t would turn into -1; here it becomes the largest positive interval.
apr_interval_time_t toAprInterval(uint64_t timeoutUs) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<apr_interval_time_t>::max());
  return static_cast<apr_interval_time_t>(std::min(timeoutUs, kMax));
}

Multiplexable& owner(const apr_pollfd_t& descriptor) {
  return *static_cast<Multiplexable*>(descriptor.client_data);
}

std::string addressOf(Multiplexable& m) { return m.socket().getRemoteAddress().toString(); }

std::string longDuration(uint64_t us) {
  return formatDuration(std::chrono::microseconds(us), false);
}

}  // namespace

MultiplexerException::MultiplexerException(const std::string& message, apr_status_t status)
    : Exception(message + " (" + aprErrorText(status) + ")", LyrStatus::kIoError) {}

Multiplexer::Multiplexer(uint32_t capacity) : Multiplexer(capacity, 0) {}

// Only a poll set made without flags may come from the cache or go back to it, so a wakeable one
// is always created afresh and destroyed.
Multiplexer::Multiplexer(uint32_t capacity, apr_uint32_t flags)
    : capacity_(capacity), reusable_(flags == 0) {
  if (reusable_) {
    PollSetCache::Entry idle = PollSetCache::take(capacity);
    if (idle.pollset != nullptr) {
      pool_ = idle.pool;
      pollset_ = idle.pollset;
      return;
    }
  }
  apr_status_t status = apr_pool_create_unmanaged_ex(&pool_, nullptr, nullptr);
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to allocate memory pool", status);
  }
  status = apr_pollset_create_ex(&pollset_, capacity, pool_, flags, APR_POLLSET_POLL);
  if (status != APR_SUCCESS) {
    // The destructor does not run for a constructor that throws, so the pool must be destroyed
    // here.
    apr_pool_destroy(pool_);
    throw MultiplexerException("failed to create pollset", status);
  }
}

InterruptibleMultiplexer::InterruptibleMultiplexer(uint32_t capacity)
    : Multiplexer(capacity, APR_POLLSET_WAKEABLE) {}

Multiplexer::Multiplexer(Multiplexer&& other) noexcept { swap(other); }

// The previous poll set and registrations move into `other` and live on until that object is
// destroyed, so their connections must stay alive that long too.
Multiplexer& Multiplexer::operator=(Multiplexer&& other) noexcept {
  swap(other);
  return *this;
}

Multiplexer::~Multiplexer() { destroy(); }

void Multiplexer::destroy() noexcept {
  bool emptied = true;
  // The removal stands left of `&&` so that it is still tried for the remaining descriptors after
  // one has failed.
  for (auto& registration : registrations_) {
    // A failed removal cannot be reported here; the poll set is then destroyed, not kept.
    emptied = apr_pollset_remove(pollset_, registration.get()) == APR_SUCCESS && emptied;
  }
  registrations_.clear();
  PollSetCache::Entry entry{pool_, pollset_, capacity_};
  pool_ = nullptr;
  pollset_ = nullptr;
  if (entry.pollset != nullptr && reusable_ && emptied) {
    PollSetCache::giveBack(entry);
  } else {
    PollSetCache::destroy(entry);
  }
}

void Multiplexer::swap(Multiplexer& other) noexcept {
  std::swap(registrations_, other.registrations_);
  std::swap(pool_, other.pool_);
  std::swap(pollset_, other.pollset_);
  std::swap(capacity_, other.capacity_);
  std::swap(reusable_, other.reusable_);
  std::swap(connectTimeoutUs_, other.connectTimeoutUs_);
  std::swap(receiveTimeoutUs_, other.receiveTimeoutUs_);
}

void Multiplexer::add(Multiplexable& multiplexable) {
  auto descriptor = std::make_unique<apr_pollfd_t>();
  descriptor->p = pool_;
  descriptor->desc_type = APR_POLL_SOCKET;
  // Nothing is requested yet; the next refreshEvents fills in the events.
  descriptor->reqevents = 0;
  descriptor->rtnevents = 0;
  descriptor->desc.s = multiplexable.socket().aprSocket();
  descriptor->client_data = &multiplexable;
  apr_status_t status = apr_pollset_add(pollset_, descriptor.get());
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to add descriptor to pollset", status);
  }
  registrations_.push_back(std::move(descriptor));
}

void Multiplexer::remove(Multiplexable& multiplexable) {
  auto it = std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const auto& d) { return d->client_data == &multiplexable; });
  if (it == registrations_.end()) {
    return;
  }
  apr_status_t status = apr_pollset_remove(pollset_, it->get());
  // A missing descriptor is tolerated because refreshEvents takes descriptors out and puts them
  // back: if putting back fails, the registration is still listed but no longer in the poll set,
  // and it must remain removable.
  if (status != APR_SUCCESS && !APR_STATUS_IS_NOTFOUND(status)) {
    throw MultiplexerException("failed to remove descriptor from pollset", status);
  }
  registrations_.erase(it);
}

void Multiplexer::removeAll() {
  // The list is cleared only after the whole loop. If a removal throws, a repeated call passes
  // over the descriptors already taken out, since they report "not found".
  for (auto& registration : registrations_) {
    apr_status_t status = apr_pollset_remove(pollset_, registration.get());
    if (status != APR_SUCCESS && !APR_STATUS_IS_NOTFOUND(status)) {
      throw MultiplexerException("failed to remove descriptor from pollset", status);
    }
  }
  registrations_.clear();
}

void Multiplexer::refreshEvents() {
  for (auto& descriptor : registrations_) {
    Multiplexable& m = owner(*descriptor);
    // A pending non-blocking connect shows its completion as writability, so an unconnected socket
    // waits for POLLOUT whatever its owner wants.
    apr_int16_t events = APR_POLLOUT;
    if (m.socket().isConnected()) {
      events = static_cast<apr_int16_t>((m.wantsToRead() ? APR_POLLIN : 0) |
                                        (m.wantsToWrite() ? APR_POLLOUT : 0));
    }
    if (events == descriptor->reqevents) {
      continue;
    }
    // APR has no call to change the events of a registered descriptor, so it is removed and added
    // again, and only when the events differ. The removal comes before reqevents is changed, so it
    // sees the descriptor as it was added.
    apr_status_t status = apr_pollset_remove(pollset_, descriptor.get());
    if (status != APR_SUCCESS && !APR_STATUS_IS_NOTFOUND(status)) {
      throw MultiplexerException("failed to remove descriptor from pollset", status);
    }
    descriptor->reqevents = events;
    status = apr_pollset_add(pollset_, descriptor.get());
    if (status != APR_SUCCESS) {
      throw MultiplexerException("failed to add descriptor to pollset", status);
    }
  }
}

void Multiplexer::poll(uint64_t timeoutUs) {
  refreshEvents();
  apr_int32_t count = 0;
  const apr_pollfd_t* ready = nullptr;
  apr_status_t status = apr_pollset_poll(pollset_, toAprInterval(timeoutUs), &count, &ready);
  // A time-out and an interruption are normal ends of the wait;
  // InterruptibleMultiplexer::interrupt shows up here as EINTR. Nothing is dispatched then, but
  // the limits are still tested.
  if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status) && !APR_STATUS_IS_TIMEUP(status)) {
    throw MultiplexerException("failed to call poll() on pollset", status);
  }
  if (status == APR_SUCCESS) {
    for (apr_int32_t i = 0; i < count; ++i) {
      dispatch(ready[i]);
    }
  }
  checkLimits();
}

// Reading comes first and the error test last, so bytes that arrived before a hang-up are received
// before the exception is thrown. A connection whose connect has just completed can send in the
// same pass.
void Multiplexer::dispatch(const apr_pollfd_t& ready) {
  Multiplexable& m = owner(ready);
  if (ready.rtnevents & APR_POLLIN) {
    try {
      m.receiveData();
    } catch (const Exception& e) {
      throw MultiplexableException("error while receiving data from " + addressOf(m), e, &m);
    }
  }
  if (ready.rtnevents & APR_POLLOUT) {
    if (!m.socket().isConnected()) {
      try {
        m.onConnected();
      } catch (const Exception& e) {
        throw MultiplexableException("error after connecting to " + addressOf(m), e, &m);
      }
    }
    // Asked again because the answer may have changed since refreshEvents: with
    // LyrAsyncConnection, another thread may have emptied the queue or be writing at this moment.
    if (m.wantsToWrite()) {
      try {
        m.sendData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while sending data to " + addressOf(m), e, &m);
      }
    }
  }
  if (ready.rtnevents & (APR_POLLERR | APR_POLLHUP)) {
    throw MultiplexableException("error signaled while polling on " + addressOf(m), &m);
  }
}

// The limits must be exceeded, not just reached: with a receive limit of 5'000'000 us, a silence
// of exactly that length passes and 5'000'001 us throws. The scan stops at the first offender, so
// one left registered while still over its limit is reported again by the next pass, ahead of
// those registered after it.
void Multiplexer::checkLimits() {
  for (auto& descriptor : registrations_) {
    Multiplexable& m = owner(*descriptor);
    const bool connected = m.socket().isConnected();
    if (connectTimeoutUs_ != 0 && !connected) {
      if (m.usSinceLastActivity() > connectTimeoutUs_) {
        throw MultiplexableException("could not connect to " + addressOf(m) + " within " +
                                         longDuration(connectTimeoutUs_),
                                     &m);
      }
    } else if (receiveTimeoutUs_ != 0 && connected) {
      if (m.usSinceLastRead() > receiveTimeoutUs_) {
        throw MultiplexableException("no data received from " + addressOf(m) + " within " +
                                         longDuration(receiveTimeoutUs_),
                                     &m);
      }
    }
  }
}

// Readiness is not known here, so sendData and receiveData must cope with a socket that has no
// room or no data. The connection state is read again after sending, as sendData may have changed
// it.
void Multiplexer::performIoWithoutPolling() {
  for (auto& descriptor : registrations_) {
    Multiplexable& m = owner(*descriptor);
    if (m.socket().isConnected() && m.wantsToWrite()) {
      try {
        m.sendData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while sending data to " + addressOf(m), e, &m);
      }
    }
    if (m.socket().isConnected() && m.wantsToRead()) {
      try {
        m.receiveData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while receiving data from " + addressOf(m), e, &m);
      }
    }
  }
}

void InterruptibleMultiplexer::interrupt() noexcept {
  apr_status_t status = apr_pollset_wakeup(pollset());
  if (status != APR_SUCCESS) {
    LYR_LOG_WARNING << "Failed to interrupt poll on pollset: " << aprErrorText(status);
  }
}

}  // namespace lyr
