// Exceptions of configuration and command-line handling. Each carries status 22 ("IO error")
// when built from a message alone, or the cause's status when it wraps one.
// ConfigurationException: a value or combination of settings that cannot be accepted;
// ParseException: a value text that cannot be parsed; OptionsHandlerException: a command line
// the options handler cannot apply.
#pragma once

#include "core/exception.h"

namespace lyr {

class ConfigurationException : public Exception {
 public:
  using Exception::Exception;
};

class ParseException : public Exception {
 public:
  using Exception::Exception;
};

class OptionsHandlerException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace lyr
