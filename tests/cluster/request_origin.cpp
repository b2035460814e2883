/*
 * Keeps two per-thread values that a scope object sets and later puts back, so nested scopes
 * unwind to the outer request.
 */
#include "tests/cluster/request_origin.h"

namespace lyr::test {

namespace {

thread_local uint32_t tCurrentSession = 0;
// Kept apart from the id, which can be 0 while a request is served.
thread_local bool tServing = false;

}  // namespace

uint32_t currentRequestSession() { return tCurrentSession; }

bool servingRequest() { return tServing; }

ScopedRequestSession::ScopedRequestSession(uint32_t sessionId)
    : previous_(tCurrentSession), wasServing_(tServing) {
  tCurrentSession = sessionId;
  tServing = true;
}

ScopedRequestSession::~ScopedRequestSession() {
  tCurrentSession = previous_;
  tServing = wasServing_;
}

}  // namespace lyr::test
