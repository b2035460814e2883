// The client session whose request the current thread is serving, so that the master's models
// can tell a change's originator without every call passing it along. Set by the connection's
// thread around each handler; 0 on threads that serve no request (tests, the upkeep thread).
// Thread-local: each thread sees only its own value; nothing throws.
#pragma once

#include <cstdint>

namespace lyr::test {

uint32_t currentRequestSession();
// Whether the current thread is serving a request (also one of a connection with no session yet).
bool servingRequest();

// Marks the current thread as serving a request of the session for its lifetime and restores
// what was there before.
class ScopedRequestSession {
 public:
  explicit ScopedRequestSession(uint32_t sessionId);
  ~ScopedRequestSession();
  ScopedRequestSession(const ScopedRequestSession&) = delete;
  ScopedRequestSession& operator=(const ScopedRequestSession&) = delete;

 private:
  uint32_t previous_;
  bool wasServing_;
};

}  // namespace lyr::test
