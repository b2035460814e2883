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

std::string LyrDetailedError::text() const {
  if (message_.empty()) {
    return statusMessage(status_);
  }
  return message_ + " (" + details_ + ")";
}

LyrStatus exceptionStatus(std::exception_ptr exception) {
  if (!exception) {
    return LyrStatus::kIoError;
  }
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e.status();
  } catch (const LyrError& e) {
    return e.status();
  } catch (const LyrDetailedError& e) {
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
  } catch (const Exception& e) {
    return e.message();
  } catch (const LyrError& e) {
    return statusMessage(e.status());
  } catch (const LyrDetailedError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace lyr
