/*
 * Overwrites part of chosen argv strings in place; each keeps its length and terminator, so argv
 * stays well formed.
 */
#include "config/secret_arguments.h"

#include <cstring>

namespace lyr {

void wipeSecretArguments(int argc, char** argv, const std::vector<SecretArgument>& secrets) {
  for (const SecretArgument& secret : secrets) {
    if (secret.index < 1 || secret.index >= argc) {
      continue;
    }
    char* argument = argv[secret.index];
    const size_t length = std::strlen(argument);
    // An offset at the terminator leaves nothing.
    if (secret.offset < length) {
      std::memset(argument + secret.offset, 'x', length - secret.offset);
    }
  }
}

}  // namespace lyr
