// Multiplexer: drives many non-blocking connections (Multiplexables) from one thread through an
// APR poll set: asks each what it wants, waits, lets ready ones receive or send, completes
// pending connects, and enforces a connect limit and a no-data limit (0 = off). A plain
// multiplexer takes its poll set from the thread's PollSetCache when one is idle there and gives
// it back, emptied, when destroyed; a new multiplexer therefore starts with nothing registered.
// One owning thread calls everything, and every Multiplexable operation runs on it; only
// InterruptibleMultiplexer::interrupt may be called from any thread at any time. No lock.
// Throws MultiplexerException (the poll set failed) and MultiplexableException (one connection
// failed or exceeded a limit; it stays registered and the caller decides).
#pragma once

#include <apr_poll.h>
#include <apr_pools.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "net/apr_socket.h"

namespace lyr {

class Multiplexable {
 public:
  virtual ~Multiplexable() = default;
  // The pending non-blocking connect has completed; must leave socket() connected.
  virtual void onConnected() { socket().markConnected(); }
  virtual bool wantsToRead() = 0;
  virtual void receiveData() = 0;
  virtual uint64_t usSinceLastRead() = 0;
  virtual bool wantsToWrite() = 0;
  virtual void sendData() = 0;
  virtual uint64_t usSinceLastWrite() = 0;
  virtual uint64_t usSinceLastActivity() {
    return std::min(usSinceLastWrite(), usSinceLastRead());
  }
  virtual AprSocket& socket() = 0;
};

// A failure of the poll set itself; text built like OsException's, status 22.
class MultiplexerException : public Exception {
 public:
  MultiplexerException(const std::string& message, apr_status_t status);
};

// A failure of one registered connection.
class MultiplexableException : public Exception {
 public:
  MultiplexableException(const std::string& message, Multiplexable* multiplexable)
      : Exception(message), multiplexable_(multiplexable) {}
  MultiplexableException(const std::string& message, const Exception& cause,
                         Multiplexable* multiplexable)
      : Exception(message, cause), multiplexable_(multiplexable) {}
  Multiplexable* multiplexable() const { return multiplexable_; }

 private:
  Multiplexable* multiplexable_;
};

class Multiplexer {
 public:
  explicit Multiplexer(uint32_t capacity);
  Multiplexer(Multiplexer&& other) noexcept;
  Multiplexer& operator=(Multiplexer&& other) noexcept;
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;
  virtual ~Multiplexer();

  void setConnectTimeout(uint64_t us) { connectTimeoutUs_ = us; }
  void setReceiveTimeout(uint64_t us) { receiveTimeoutUs_ = us; }
  uint64_t connectTimeout() const { return connectTimeoutUs_; }
  uint64_t receiveTimeout() const { return receiveTimeoutUs_; }

  // Registers the object, which must stay alive until removed.
  void add(Multiplexable& multiplexable);
  // Does nothing for an object that is not registered.
  void remove(Multiplexable& multiplexable);
  void removeAll();
  size_t size() const { return registrations_.size(); }

  // One pass: refresh requested events, wait at most `timeoutUs`, dispatch, test the limits.
  void poll(uint64_t timeoutUs);
  // Lets every connected registration send and receive without waiting; no limits, no connects.
  void performIoWithoutPolling();
  void swap(Multiplexer& other) noexcept;

 protected:
  Multiplexer(uint32_t capacity, apr_uint32_t flags);
  apr_pollset_t* pollset() const { return pollset_; }

 private:
  void refreshEvents();
  void dispatch(const apr_pollfd_t& ready);
  void checkLimits();
  void destroy() noexcept;

  std::vector<std::unique_ptr<apr_pollfd_t>> registrations_;
  apr_pool_t* pool_ = nullptr;
  apr_pollset_t* pollset_ = nullptr;
  uint32_t capacity_ = 0;
  bool reusable_ = false;  // made without flags: its poll set may go to the PollSetCache
  uint64_t connectTimeoutUs_ = 0;
  uint64_t receiveTimeoutUs_ = 0;
};

class InterruptibleMultiplexer : public Multiplexer {
 public:
  explicit InterruptibleMultiplexer(uint32_t capacity);
  // Makes a poll that waits now, or the next one, return at once. Any thread; never throws.
  void interrupt() noexcept;
};

}  // namespace lyr
