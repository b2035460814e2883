#include "tests/cluster/request_origin.h"

namespace lyr::test {

namespace {

thread_local uint32_t tCurrentSession = 0;

}  // namespace

uint32_t currentRequestSession() { return tCurrentSession; }

ScopedRequestSession::ScopedRequestSession(uint32_t sessionId) : previous_(tCurrentSession) {
  tCurrentSession = sessionId;
}

ScopedRequestSession::~ScopedRequestSession() { tCurrentSession = previous_; }

}  // namespace lyr::test
