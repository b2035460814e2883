/*
 * Initializes APR once per process, even with concurrent callers, and registers its termination at
 * exit; a failed attempt throws and the next call retries.
 */
#include "tests/support/apr_init.h"

#include <apr_general.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace lyr::test {

void ensureAprInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (apr_initialize() != APR_SUCCESS) {
      throw std::runtime_error("apr_initialize failed");
    }
    std::atexit(apr_terminate);
  });
}

}  // namespace lyr::test
