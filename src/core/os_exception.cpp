/*
 * Builds exception texts, adding the system's wording when a status is given.
 */
#include "core/os_exception.h"

#include <apr_errno.h>

namespace lyr {

std::string aprErrorText(apr_status_t status) {
  char buffer[1024];
  // The returned string copies the text before the stack buffer disappears.
  return apr_strerror(status, buffer, sizeof(buffer));
}

OsException::OsException(const std::string& message, apr_status_t status)
    : Exception(message + " (" + aprErrorText(status) + ")", LyrStatus::kIoError) {}

OsException::OsException(const std::string& message) : Exception(message) {}

}  // namespace lyr
