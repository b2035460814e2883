#include "config/secret_arguments.h"

#include <cstring>

namespace lyr {

void wipeSecretArguments(int argc, char** argv, const std::vector<std::string>& secrets) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    const size_t length = std::strlen(arg);
    for (const std::string& secret : secrets) {
      if (secret.empty() || secret.size() > length) {
        continue;
      }
      char* tail = arg + (length - secret.size());
      const bool wholeOrOption = tail == arg || arg[0] == '-';
      if (wholeOrOption && std::memcmp(tail, secret.data(), secret.size()) == 0) {
        std::memset(tail, 'x', secret.size());
      }
    }
  }
}

}  // namespace lyr
