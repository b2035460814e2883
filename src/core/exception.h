// The exception hierarchy of the client. `Exception` carries a full text and a status; a caller
// wraps a caught failure with its own text and the cause, so the text lists one level per line.
// `LyrError` and `LyrDetailedError` carry a status a server returned; they are thrown by value
// and share the root `StatusError` under std::exception, deliberately apart from `Exception`, so
// handlers that wrap an `Exception` let them pass unchanged. Where a status and other failures
// are handled apart, the `LyrError` clause comes before the std::exception one.
// All types are values: any thread may build, copy and throw them. Nothing here locks.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/lyr_status.h"

namespace lyr {

class Exception : public std::exception {
 public:
  // Text = message, status 22 ("IO error").
  explicit Exception(const std::string& message);
  // Text = message + " (" + statusMessage(status) + ")"; the status is kept as given.
  Exception(const std::string& message, LyrStatus status);
  // Text = message + "\n  caused by: " + the cause's text; the status is the cause's.
  Exception(const std::string& message, const Exception& cause);
  // As above for whatever the pointer holds (see exceptionMessage / exceptionStatus).
  Exception(const std::string& message, const std::exception_ptr& cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  LyrStatus status() const noexcept { return status_; }

 private:
  std::string message_;
  LyrStatus status_;
};

// Declares an exception type that derives from `Base` and takes `Exception`'s constructors.
#define LYR_DEFINE_EXCEPTION(Name, Base) \
  class Name : public Base {             \
   public:                               \
    using Base::Base;                    \
  }

// Root of the errors that carry a status a server returned: catch it to handle both kinds alike.
// what() is the text a caller shows for the error.
class StatusError : public std::exception {
 public:
  LyrStatus status() const noexcept { return status_; }

 protected:
  explicit StatusError(LyrStatus status) noexcept : status_(status) {}

 private:
  LyrStatus status_;
};

// A status returned by a server (or raised for one), with a free details text.
class LyrError : public StatusError {
 public:
  explicit LyrError(LyrStatus status, std::string details = {});

  const std::string& details() const noexcept { return details_; }
  // The status text alone: details come from the server and stay out of texts shown or logged.
  const char* what() const noexcept override { return text_; }

 private:
  std::string details_;
  const char* text_;  // in the status table, which is never destroyed
};

// A status returned by a server together with a message and a details text.
class LyrDetailedError : public StatusError {
 public:
  LyrDetailedError(LyrStatus status, std::string message, std::string details);

  const std::string& message() const noexcept { return message_; }
  const std::string& details() const noexcept { return details_; }
  // message + " (" + details + ")", or the status text when the message is empty.
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  std::string details_;
  std::string text_;
};

// Status of any held exception: that of an Exception or StatusError, else 22.
LyrStatus exceptionStatus(std::exception_ptr exception);
// Text of any held exception: what() of a std::exception (a LyrError reads as its status text),
// "Unknown exception" for anything else.
std::string exceptionMessage(std::exception_ptr exception);

// A wait that reached its deadline; the text names what did not complete in time.
LYR_DEFINE_EXCEPTION(TimeoutException, Exception);
// A text that is not a valid argument (for example a network address and port).
LYR_DEFINE_EXCEPTION(InvalidArgumentException, Exception);
// A request for a variant this build does not provide (for example a CRC polynomial).
LYR_DEFINE_EXCEPTION(NotImplementedException, Exception);
// Configuration and command-line handling.
LYR_DEFINE_EXCEPTION(ConfigurationException, Exception);
LYR_DEFINE_EXCEPTION(ParseException, Exception);
LYR_DEFINE_EXCEPTION(OptionsHandlerException, Exception);
// A malformed message; its text is the failure alone, status 22.
LYR_DEFINE_EXCEPTION(IncorrectDeserializationException, Exception);
// Base of the per-enumeration errors for a wire byte above the enumeration's range; their text
// is "Bad <Enumeration> value = <n>".
LYR_DEFINE_EXCEPTION(EnumClassOutOfRangeException, IncorrectDeserializationException);

}  // namespace lyr
