// ConfigurationProvider: turns the process arguments into a filled and checked configuration
// record. It owns the options handler, registers the common options, takes the mount point,
// discovers the local host name, checks the master address and the Kerberos settings, reads the
// password (after a prompt on standard error when standard input is a terminal), and renders the
// usage text. Platform variants replace single steps. Used once, on the main thread, before any
// other thread exists; every failure is thrown out of parse().
#pragma once

#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/options_handler.h"
#include "config/secret_arguments.h"

namespace lyr {

class ConfigurationProvider {
 public:
  ConfigurationProvider();
  virtual ~ConfigurationProvider() = default;
  ConfigurationProvider(const ConfigurationProvider&) = delete;
  ConfigurationProvider& operator=(const ConfigurationProvider&) = delete;

  // Fills a zero-filled record: registers the options (applying their defaults), parses
  // argv[1..argc-1], then takes the positional arguments, finalises, validates and reads the
  // password. argv[0] becomes the program name.
  void parse(int argc, const char* const* argv, Configuration& configuration);

  // The full usage text: program line, usage line and the help text.
  std::string usageText(bool showHidden) const;
  // From "where options are:" on; no trailing newline.
  std::string helpText(bool showHidden) const;

  const std::string& programName() const { return programName_; }

  // Why the password file may not be used (empty when it may, or when none was examined). The
  // process entry reports it and refuses to start.
  const std::string& passwordFileRefusal() const { return passwordFileRefusal_; }

  // Where every value given to --password/-p stands in the argument vector parse() was given,
  // so that the process entry can wipe exactly those characters.
  const std::vector<SecretArgument>& secretArguments() const { return secretArguments_; }

 protected:
  // Registers the 95 common options; their setters write into the given record.
  virtual void addOptionDescriptions(Configuration& configuration, OptionsHandler& handler);
  // Values derived after parsing: the local host name. Runs whatever action was requested.
  virtual void finalizeConfiguration(Configuration& configuration);
  virtual void validate(Configuration& configuration);
  virtual void readPassword(Configuration& configuration);
  virtual void parsePositionalArguments(Configuration& configuration,
                                        const std::vector<std::string>& arguments);

  OptionsHandler& optionsHandler() { return optionsHandler_; }

 private:
  void addMasterAndLoggingOptions(Configuration& configuration, OptionsHandler& handler);
  void addWritePathOptions(Configuration& configuration, OptionsHandler& handler);
  void addCacheAndPrefetchOptions(Configuration& configuration, OptionsHandler& handler);
  void addSecurityAndLockOptions(Configuration& configuration, OptionsHandler& handler);

  OptionsHandler optionsHandler_;
  std::string programName_;
  std::string passwordFileRefusal_;
  std::vector<SecretArgument> secretArguments_;
};

// Option value helpers shared by the option tables.
// An octal permission mode of 3 or 4 digits (5 with a leading 0).
uint16_t parseOctalMode(const std::string& text);
// Names of metawatch events, split on ':' or else on ','; ORed into one mask.
uint16_t parseMetawatchEvents(const std::string& text);

}  // namespace lyr
