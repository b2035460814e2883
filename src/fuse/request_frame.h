// The frame every FUSE request callback runs: it records who asked (RequestContext), counts
// and times the request, writes a trace line to the client's operation log while that log is
// active, and turns every failure into a negative errno.
// Any FUSE worker thread; per-request state lives in locals and in the thread's context.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include <fuse.h>

#include "core/log_rate_limiter.h"
#include "core/logging.h"
#include "core/exception.h"
#include "core/lyr_status.h"
#include "fuse/request_counters.h"

namespace lyr {

// The trace text of one request; writes nothing unless the operation log was active when the
// request started. An inactive trace costs nothing: its stream is made only when active.
class Trace {
 public:
  explicit Trace(bool active) {
    if (active) text_.emplace();
  }
  bool active() const { return text_.has_value(); }
  template <typename T>
  Trace& operator<<(const T& value) {
    if (text_) *text_ << value;
    return *this;
  }
  Trace& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    if (text_) *text_ << manipulator;
    return *this;
  }
  std::string text() const { return text_ ? text_->str() : std::string(); }

 private:
  std::optional<std::ostringstream> text_;
};

// What a request's work answers: a result (0 or positive), or a refusal that the frame answers
// as it answers a thrown LyrError, for refusals common enough that throwing them would cost more
// than the request (a look-up of a missing name).
struct RequestAnswer {
  RequestAnswer(int value) : result(value) {}  // NOLINT(google-explicit-constructor)
  RequestAnswer(LyrStatus status) : refusal(status) {}  // NOLINT(google-explicit-constructor)

  int result = 0;
  LyrStatus refusal = LyrStatus::kOk;  // kOk: none
};

// The caller of the request this thread serves; null outside a FUSE session (the context slot
// exists only once the session does).
::fuse_context* currentFuseContext();
// Set by the session while its request loop may run.
extern std::atomic<bool> gFuseSessionActive;

// Logs the exception in flight (call inside a catch handler) and returns the negative errno of
// the callback `name` ("FUSE.mkdir"); never 0, since the request failed. With `errorLines`, the
// failures logged at ERROR pass that limiter, which drops what is over its rate; the next line
// that passes is preceded by one saying how many were dropped.
int handleCallbackException(const std::string& name,
                            LogRateLimiter* errorLines = nullptr) noexcept;

// Prefixes the request context ("<uid> <gid> <pid> <master requests> ") and appends the line to
// the client's operation log; an empty text writes nothing.
void writeTraceLine(const std::string& text);

namespace detail {

bool operationLogActive();
void setRequestContextFromFuse();
void recordRequestDuration(int64_t microseconds);
std::string durationSuffix(std::chrono::steady_clock::time_point start);
std::string failureSuffix(std::exception_ptr failure);
std::string refusalSuffix(LyrStatus status);
// Logs the refusal of the callback `name` ("mkdir") and returns its negative errno (never 0).
int answerRefusal(const char* name, LyrStatus status) noexcept;

}  // namespace detail

// Runs `work(trace)` in the frame; returns its int result or the negative errno of its failure.
// `work` returns an int or a RequestAnswer. A refusal (LyrError), the usual failure, is answered
// where it is caught, without the rethrows that other failures take.
template <typename Work>
int runRequest(const RequestCounterPair& counters, const char* name, Work&& work) noexcept {
  int result = 0;
  try {
    detail::setRequestContextFromFuse();
    ScopedRequestCount count(counters);
    const auto start = std::chrono::steady_clock::now();
    Trace trace(detail::operationLogActive());
    std::optional<LyrStatus> refusal;
    std::exception_ptr failure;
    try {
      RequestAnswer answer = work(trace);
      result = answer.result;
      if (answer.refusal != LyrStatus::kOk) refusal = answer.refusal;
    } catch (const LyrError& e) {
      refusal = e.status();
    } catch (...) {
      failure = std::current_exception();
    }
    if (trace.active() && !trace.text().empty()) {
      if (refusal) trace << detail::refusalSuffix(*refusal);
      if (failure) trace << detail::failureSuffix(failure);
      trace << detail::durationSuffix(start);
    }
    detail::recordRequestDuration(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    if (refusal) {
      result = detail::answerRefusal(name, *refusal);
    } else if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        result = handleCallbackException(std::string("FUSE.") + name);
      }
    }
    writeTraceLine(trace.text());
  } catch (...) {
    result = handleCallbackException(std::string("FUSE.") + name);
  }
  return result;
}

}  // namespace lyr
