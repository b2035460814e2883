// The options of a client started as `lyr-client -H 127.0.0.1 -P <port> <arguments> /mnt/lyr`,
// parsed as the process entry parses them and published as gConfiguration, for tests that build a
// LyrClient in the test process against the test cluster's topology advertiser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/unix_configuration_provider.h"
#include "tests/support/apr_init.h"

namespace lyr::test {

inline void installClientCommandLine(uint16_t advertiserPort,
                                     const std::vector<std::string>& arguments) {
  ensureAprInitialized();
  std::vector<std::string> words = {"lyr-client", "-H", "127.0.0.1", "-P",
                                    std::to_string(advertiserPort)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back("/mnt/lyr");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  UnixConfigurationProvider provider;
  gConfiguration = provider.parse(static_cast<int>(argv.size()), argv.data());
}

}  // namespace lyr::test
