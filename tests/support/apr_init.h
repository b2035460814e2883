// Initialises APR once per test process (thread-safe); the library stays up until exit.
#pragma once

namespace lyr::test {

void ensureAprInitialized();

// A member placed first in a fixture, so that APR is ready before members that need it.
struct AprInitializer {
  AprInitializer() { ensureAprInitialized(); }
};

}  // namespace lyr::test
