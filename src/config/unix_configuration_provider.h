// UnixConfigurationProvider: the configuration provider of the Linux client. Beyond the common
// steps it registers the Unix options, builds the argument list handed to FUSE (program name, "-o"
// items, positional arguments), takes the mount point (refusing one that exists and is not a
// directory) and makes the configured file paths absolute. Used once, on the main thread at
// start-up; every failure is thrown out of parse().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/configuration_provider.h"
#include "config/unix_configuration.h"

namespace lyr {

class UnixConfigurationProvider : public ConfigurationProvider {
 public:
  UnixConfigurationProvider();

  // Creates a zero-filled record and fills it; the record is destroyed if a step throws.
  std::unique_ptr<UnixConfiguration> parse(int argc, const char* const* argv);

  // "lyr-client", then "-o" item pairs and the positional arguments, in the order added.
  const std::vector<std::string>& fuseArguments() const { return fuseArguments_; }

  // Removes every earlier "-o" item with the same name (the text up to the first '=').
  void removeFuseOption(const std::string& item);

 protected:
  void addOptionDescriptions(Configuration& configuration, OptionsHandler& handler) override;
  void finalizeConfiguration(Configuration& configuration) override;
  void parsePositionalArguments(Configuration& configuration,
                                const std::vector<std::string>& arguments) override;

 private:
  void parseFuseOptions(const std::string& value);
  void applyOnServerOptions();

  std::vector<std::string> fuseArguments_;
};

// A relative path joined to the current directory; empty and absolute paths are unchanged.
// Throws ConfigurationException when the current directory cannot be read.
std::string makeAbsolutePath(const std::string& path);

}  // namespace lyr
