// Errors that carry an APR or operating-system status: `OsException`, and `SocketException`
// for every socket failure. The text is the message, " (" + the system's text of the status
// + ")", then " (IO error)"; the status code is always 22.
// Values: any thread may build and throw them.
#pragma once

#include <apr_errno.h>

#include <string>

#include "core/exception.h"

namespace lyr {

class OsException : public Exception {
 public:
  OsException(const std::string& message, apr_status_t status);

 protected:
  // Text = message unchanged, status 22 (for failures that have no system status).
  explicit OsException(const std::string& message);
  // Text = message + "\n  caused by: " + the cause's text; the cause's status.
  OsException(const std::string& message, const Exception& cause) : Exception(message, cause) {}
};

class SocketException : public OsException {
 public:
  using OsException::OsException;
  explicit SocketException(const std::string& message) : OsException(message) {}
  // Wraps a failure met on the way (for example inside an accept) with the operation's text.
  SocketException(const std::string& message, const Exception& cause)
      : OsException(message, cause) {}
};

// The system's text for an APR status (as apr_strerror gives it).
std::string aprErrorText(apr_status_t status);

}  // namespace lyr
