/*
 * Supplies the steps that runRequest strings together: the caller's ids go into the thread's
 * RequestContext before the work runs; the trace suffixes, the duration and the trace line follow
 * it. A failure becomes a negative errno by one of two routes: a refusal status goes straight to
 * answerRefusal, while other exceptions are rethrown into handleCallbackException. writeTraceLine
 * reads the same context again, so it must run on the thread that served the request.
 */
#include "fuse/request_frame.h"

#include <fuse.h>

#include <cerrno>

#include "core/errno_refusal.h"
#include "core/exception.h"
#include "core/latency_histogram.h"
#include "fuse/lyr_client.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// FUSE takes 0 or a positive result as success, so a status that maps to no positive errno is
// answered as -EIO.
int negativeErrno(LyrStatus status) {
  const int error = statusToErrno(status);
  return error > 0 ? -error : -EIO;
}

// Whether an ERROR line of the callback `name` is logged: always without a limiter; with one,
// when it lets the line through, after a line that counts what it dropped before.
bool admitErrorLine(LogRateLimiter* limiter, const std::string& name) {
  if (limiter == nullptr) return true;
  // An empty optional means this line is dropped; a value lets it through and carries the number
  // dropped before it, so 0 needs no extra line.
  const std::optional<uint64_t> dropped = limiter->admit();
  if (dropped && *dropped > 0) {
    LYR_LOG_ERROR << "Exception in callback " << name << ": " << *dropped
                  << " similar failures not logged";
  }
  return dropped.has_value();
}

}  // namespace

std::atomic<bool> gFuseSessionActive{false};

::fuse_context* currentFuseContext() {
  return gFuseSessionActive ? fuse_get_context() : nullptr;
}

int handleCallbackException(const std::string& name, LogRateLimiter* errorLines) noexcept {
  try {
    try {
      // Rethrows the exception in flight so that the clauses below can sort it by type; with none
      // in flight this would terminate the process. The first matching clause wins, so
      // std::exception comes after the specific types.
      throw;
    } catch (const LyrError& e) {
      LYR_LOG_DEBUG << "Error in callback " << name << ": " << statusMessage(e.status());
      return negativeErrno(e.status());
    } catch (const LyrDetailedError& e) {
      LYR_LOG_DEBUG << "Error in callback " << name << ": " << statusMessage(e.status());
      return negativeErrno(e.status());
    } catch (const ErrnoRefusal& e) {
      LYR_LOG_DEBUG << "Error in callback " << name << ": " << e.what();
      return -e.error();
    } catch (const Exception& e) {
      if (admitErrorLine(errorLines, name)) {
        LYR_LOG_ERROR << "Exception in callback " << name << ": " << e.what();
      }
      return negativeErrno(e.status());
    } catch (const std::exception& e) {
      if (admitErrorLine(errorLines, name)) {
        LYR_LOG_ERROR << "Exception in callback " << name << ": " << e.what();
      }
      return -EIO;
    } catch (...) {
      if (admitErrorLine(errorLines, name)) LYR_LOG_ERROR << "Unknown exception in callback " << name;
      return -EIO;
    }
  } catch (...) {
    return -EIO;  // logging itself failed
  }
}

void writeTraceLine(const std::string& text) {
  if (text.empty() || !gClient) return;
  // The last number is read after the work has run, so it shows what the request left there: uid
  // 1000, gid 100, pid 42 and 3 give "1000 100 42 3 " before the text.
  const RequestContext& context = RequestContext::current();
  gClient->oplog().append(std::to_string(context.uid) + " " + std::to_string(context.gid) + " " +
                          std::to_string(context.pid) + " " +
                          std::to_string(context.masterRequests) + " " + text);
}

namespace detail {

bool operationLogActive() { return gClient && gClient->oplog().isActive(); }

void setRequestContextFromFuse() {
  const fuse_context* context = currentFuseContext();
  if (context == nullptr) {
    // Overwrites the ids explicitly, so that the thread does not keep those of an earlier caller.
    RequestContext::set(0, 0, 0);
  } else {
    RequestContext::set(context->uid, context->gid, context->pid);
  }
  // The context belongs to the thread and outlives the request, so the number starts again from 0
  // for each one.
  RequestContext::current().masterRequests = 0;
}

void recordRequestDuration(int64_t microseconds) {
  latencyHistograms().requests.record(microseconds);
}

std::string durationSuffix(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return "  <" + std::to_string(elapsed.count()) + " us>";
}

std::string refusalSuffix(LyrStatus status) { return " -> ERROR: " + statusMessage(status); }

int answerRefusal(const char* name, LyrStatus status) noexcept {
  try {
    // A failure to log is swallowed: it must neither change the answer nor leave this noexcept
    // function, which would end the process.
    LYR_LOG_DEBUG << "Error in callback FUSE." << name << ": " << statusMessage(status);
  } catch (...) {
  }
  return negativeErrno(status);
}

std::string failureSuffix(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LyrError& e) {
    return refusalSuffix(e.status());
  } catch (const LyrDetailedError& e) {
    return refusalSuffix(e.status());
  } catch (const std::exception& e) {
    return std::string(" -> EXCEPTION: ") + e.what();
  } catch (...) {
    return " -> UNKNOWN EXCEPTION";
  }
}

}  // namespace detail
}  // namespace lyr
