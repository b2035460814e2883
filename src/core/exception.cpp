/*
 * Builds the texts and statuses that failures carry up through layers of callers. Wrapping copies
 * the cause's full text and status into the new object, so a chain is flattened at each level and
 * holds no link to the original. The two free functions at the end supply both parts when the
 * cause is only an exception_ptr.
 */
#include "core/exception.h"

namespace lyr {
namespace {
constexpr const char* kCausedBy = "\n  caused by: ";
}  // namespace

Exception::Exception(const std::string& message)
    : message_(message), status_(LyrStatus::kIoError) {}

Exception::Exception(const std::string& message, LyrStatus status)
    : message_(message + " (" + statusMessage(status) + ")"), status_(status) {}

Exception::Exception(const std::string& message, const Exception& cause)
    : message_(message + kCausedBy + cause.message_), status_(cause.status_) {}

Exception::Exception(const std::string& message, const std::exception_ptr& cause)
    : message_(message + kCausedBy + exceptionMessage(cause)), status_(exceptionStatus(cause)) {}

LyrError::LyrError(LyrStatus status, std::string details)
    : StatusError(status), details_(std::move(details)), text_(statusMessage(status).c_str()) {}

// text_ is declared last, so it is built from the already filled members, not from the moved-from
// parameters. Message "a" with details "b" gives "a (b)".
LyrDetailedError::LyrDetailedError(LyrStatus status, std::string message, std::string details)
    : StatusError(status),
      message_(std::move(message)),
      details_(std::move(details)),
      text_(message_.empty() ? statusMessage(status) : message_ + " (" + details_ + ")") {}

LyrStatus exceptionStatus(std::exception_ptr exception) {
  if (!exception) {
    return LyrStatus::kIoError;
  }
  try {
    // Rethrowing is the portable way to learn the held type.
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e.status();
  } catch (const StatusError& e) {
    return e.status();
  } catch (...) {
    return LyrStatus::kIoError;
  }
}

std::string exceptionMessage(std::exception_ptr exception) {
  if (!exception) {
    return "Unknown exception";
  }
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace lyr
