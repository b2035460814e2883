/*
 * Builds two results from one command line: the Unix configuration record and the argument list
 * for FUSE. addOptionDescriptions() binds setters to both, and registering an option applies its
 * non-empty default at once, so record and list hold defaults before the first argument is parsed.
 * Option items reach the list through parseFuseOptions(), which keeps the latest item of each
 * name. finalizeConfiguration() has to run after the parsing, because it reads the collected list
 * to decide on read-only mode.
 */
#include "config/unix_configuration_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include "config/option_parsers.h"
#include "core/exception.h"
#include "core/tokenize.h"

namespace lyr {

namespace {

using Option = OptionsHandler::OptionDescription;
constexpr auto kNone = OptionsHandler::ArgumentKind::kNoArgument;
constexpr auto kOpt = OptionsHandler::ArgumentKind::kOptionalArgument;
constexpr auto kReq = OptionsHandler::ArgumentKind::kRequiredArgument;

constexpr size_t kMaxUnixSocketDirLength = 60;

// Without '=' find() gives npos and substr() keeps the whole item: "big_writes" names itself,
// "max_readahead=262144" is named "max_readahead".
std::string fuseOptionName(const std::string& item) {
  return item.substr(0, item.find('='));
}

// Sets the mode and, to match, two bits of the registration flags: none for auto, the client bit
// for always, both for never. An unknown word throws before anything is stored, so the record
// keeps its earlier setting.
void parseClientSymlinks(Configuration& configuration, const std::string& value) {
  ClientSymlinks mode;
  uint64_t bits;
  if (value == "auto") {
    mode = ClientSymlinks::kAuto;
    bits = 0;
  } else if (value == "always" || value == "yes") {
    mode = ClientSymlinks::kAlways;
    bits = kRegistrationClientSymlinks;
  } else if (value == "never" || value == "no") {
    mode = ClientSymlinks::kNever;
    bits = kRegistrationClientSymlinks | kRegistrationNoServerSymlinks;
  } else {
    throw ConfigurationException("expected 'always', 'never' or 'auto'");
  }
  configuration.clientSymlinks = mode;
  const uint64_t mask = kRegistrationClientSymlinks | kRegistrationNoServerSymlinks;
  const uint64_t old = configuration.registrationFlags.load(std::memory_order_seq_cst);
  // Both bits are cleared first, so a later option undoes an earlier one: never followed by always
  // leaves just the client bit.
  configuration.registrationFlags.store((old & ~mask) | bits, std::memory_order_seq_cst);
}

}  // namespace

std::string makeAbsolutePath(const std::string& path) {
  // An empty path stays empty; joined, it would name the current directory and look like a
  // configured one.
  if (path.empty() || path.front() == '/') {
    return path;
  }
  char buffer[4096];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
    throw ConfigurationException("path '" + path + "' too long");
  }
  return std::string(buffer) + "/" + path;
}

UnixConfigurationProvider::UnixConfigurationProvider() {
  fuseArguments_.push_back(programName());
}

std::unique_ptr<UnixConfiguration> UnixConfigurationProvider::parse(int argc,
                                                                    const char* const* argv) {
  // The type matters: addOptionDescriptions() casts the base reference back to UnixConfiguration.
  // Setters keep references into this record, so it must outlive their use.
  auto configuration = std::make_unique<UnixConfiguration>();
  ConfigurationProvider::parse(argc, argv, *configuration);
  return configuration;
}

void UnixConfigurationProvider::removeFuseOption(const std::string& item) {
  const std::string name = fuseOptionName(item);
  size_t position = 1;
  // Walks whole pairs, so the value after "-o" is not taken for a flag itself. With {name, "-o",
  // "a=1", "-o", "b"} and item "a=2", the pair at 1 is erased, the next pair slides to 1 and is
  // examined without advancing, then position becomes 3 and the loop ends. The bound keeps
  // position + 1 valid.
  while (position + 2 <= fuseArguments_.size()) {
    if (fuseArguments_[position] == "-o" && fuseOptionName(fuseArguments_[position + 1]) == name) {
      fuseArguments_.erase(fuseArguments_.begin() + position,
                           fuseArguments_.begin() + position + 2);
      continue;
    }
    position += fuseArguments_[position] == "-o" ? 2 : 1;
  }
}

void UnixConfigurationProvider::parseFuseOptions(const std::string& value) {
  for (const std::string& item : tokenize(value, ",", TokenizeMode::kSkipEmpty)) {
    if (item.front() == '=') {
      throw ConfigurationException("FUSE option with no name");
    }
    // The latest item replaces its namesakes and moves to the end: "subtype=x" drops the default
    // "subtype=lyr". "ro" and "rw" are different names, so both can remain and
    // finalizeConfiguration() goes by their order.
    removeFuseOption(item);
    fuseArguments_.push_back("-o");
    fuseArguments_.push_back(item);
  }
}

// Feeds a preset through the same handler, in the middle of the outer parse(), so each value is
// checked and stored by its own setter at the point where --on-server stands. An option after it
// overrides the preset, one before it is overridden: "--on-server --show-real-owners=no" ends with
// no, the reverse order with yes.
void UnixConfigurationProvider::applyOnServerOptions() {
  optionsHandler().parse({
      "--allow-changing-permissions=yes",
      "--show-real-owners=yes",
      "--delayed-init=yes",
      "--cache-acls=yes",
      "--client-symlinks=always",
      "--master-proxy=yes",
      "--show-quota=no",
      "--log-file=syslog",
      "--keep-retrying-auth=yes",
      "--minimal-file-permissions=0000",
      "--minimal-directory-permissions=0000",
      "--writeback-threads=15",
      "-o",
      "big_writes,allow_other,default_permissions,use_ino,max_readahead=262144",
  });
}

void UnixConfigurationProvider::addOptionDescriptions(Configuration& configuration,
                                                      OptionsHandler& h) {
  ConfigurationProvider::addOptionDescriptions(configuration, h);
  // The setters below write through this reference, and defaults replace the record's initial
  // values during registration: dataCache starts as false and becomes true from "yes".
  auto& c = static_cast<UnixConfiguration&>(configuration);
  h.addOption(Option(0, "client-symlinks", kOpt,
                     "override server settings for server-side symlink resolution",
                     "always|never|auto|yes|no", "auto")
                  .setter([&c](const std::string& value) { parseClientSymlinks(c, value); }));
  h.addOption(Option(0, "show-real-owners", kOpt,
                     "show real uid and gid for files instead of the mounting process data",
                     "yes|no", "no")
                  .recipient(c.showRealOwners));
  h.addOption(Option('u', "fake-uid", kReq, "uid used as file owner for authenticated users", "uid",
                     std::to_string(::getuid()))
                  .recipient(c.fakeUid));
  h.addOption(Option('g', "fake-gid", kReq, "gid used as file group owner for authenticated users",
                     "gid", std::to_string(::getgid()))
                  .recipient(c.fakeGid));
  h.addOption(Option(0, "allow-changing-permissions", kOpt,
                     "allow chmod, chown, and ACL-related operations", "yes|no", "no")
                  .recipient(c.allowChangingPermissions));
  h.addOption(Option(0, "data-cache", kOpt,
                     "allows using in-kernel data cache when reading previously read files",
                     "yes|no", "yes")
                  .recipient(c.dataCache));
  h.addOption(Option(0, "metawatch-show-path", kOpt,
                     "request full path of changed file in metadata change notifications", "yes|no",
                     "no")
                  .recipient(c.metawatchShowPath));
  h.addOption(Option(0, "metawatch-get-mine", kOpt, "request changes that this client initiated",
                     "yes|no", "no")
                  .recipient(c.metawatchGetMine));
  h.addOption(Option(0, "drop-cache-subtree-on-external-changes", kOpt,
                     "drop whole subtree from cache on external change notification", "yes|no",
                     "no")
                  .recipient(c.dropCacheSubtreeOnExternalChanges));
  h.addOption(Option(0, "metawatch-repeat-delay", kReq,
                     "Time after which we issue a repeated external change notification ('0s' to "
                     "disable)",
                     "delay", "1200ms")
                  .recipient(c.metawatchRepeatDelay));
  h.addOption(Option(0, "enable-distributed-file-locks", kOpt,
                     "enables distributed BSD-style file locking", "yes|no", "yes")
                  .recipient(c.enableDistributedFileLocks));
  h.addOption(Option(0, "obey-windows-sharing", kOpt,
                     "obey file sharing restrictions from Windows clients", "yes|no", "no")
                  .recipient(c.obeyWindowsSharing));
  h.addOption(Option(0, "place-mandatory-range-locks", kOpt,
                     "place all POSIX locks as mandatory locks", "yes|no", "no")
                  .hidden(true)
                  .recipient(c.placeMandatoryRangeLocks));
  h.addOption(Option(0, "autolock-suffixes", kReq,
                     "path suffixes for which an exclusive share mode is automatically requested",
                     "suffix1:...:suffixN")
                  .setter([&c](const std::string& value) {
                    // There is no default, so the list stays empty unless the option is given;
                    // giving it twice replaces the list instead of extending it.
                    c.autolockSuffixes = tokenize(value, ":", TokenizeMode::kSkipEmpty);
                  }));
  h.addOption(
      Option(0, "decompose-paths", kOpt, "decompose all paths to the NFD form", "yes|no", "no")
          .recipient(c.decomposePaths));
  h.addOption(Option(0, "fragment-size", kReq,
                     "file system fragment size to be reported from statfs/statvfs", "size",
                     "64KiB")
                  .positiveRecipient(c.fragmentSize));
  h.addOption(Option(0, "block-size", kReq,
                     "file system block size to be reported from statfs/statvfs", "size", "64KiB")
                  .positiveRecipient(c.blockSize));
  // The default passes through parseFuseOptions() during registration, so its items stand ahead of
  // the user's and can be replaced by name.
  h.addOption(Option('o', "fuse-option", kReq, "passes the given options to FUSE",
                     "opt1,opt2,...,optN", "use_ino,big_writes,subtype=lyr,fsname=LYR")
                  .setter([this](const std::string& value) { parseFuseOptions(value); }));
  // Has no default, since a default would run the whole preset during registration.
  h.addOption(Option(0, "on-server", kNone,
                     "enables most of options required to mount the client on Korvalund servers")
                  .setter([this](const std::string&) { applyOnServerOptions(); }));
}

void UnixConfigurationProvider::parsePositionalArguments(
    Configuration& configuration, const std::vector<std::string>& arguments) {
  // Other actions need no mount point, and their positional arguments are ignored here.
  if (configuration.requestedAction != RequestedAction::kRun) {
    return;
  }
  if (arguments.empty()) {
    throw ConfigurationException("mount point argument not provided");
  }
  // The argument is passed on to FUSE unchanged, where a leading dash would make it look like an
  // option.
  if (!arguments[0].empty() && arguments[0].front() == '-') {
    throw ConfigurationException("malformed mount point argument provided");
  }
  // FUSE would mount over a file as readily as over a folder, and the file would then answer
  // every call with an error; a path that does not exist yet is left to the mount to report.
  struct stat status {};
  if (::stat(arguments[0].c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    throw ConfigurationException("mount point '" + arguments[0] + "' is not a directory");
  }
  configuration.mountpoint = arguments[0];
  // Positional arguments after the mount point are passed on too, behind the option pairs
  // collected so far.
  fuseArguments_.insert(fuseArguments_.end(), arguments.begin(), arguments.end());
}

void UnixConfigurationProvider::finalizeConfiguration(Configuration& configuration) {
  ConfigurationProvider::finalizeConfiguration(configuration);
  if (configuration.masterProxy) {
    fuseArguments_.push_back("-o");
    fuseArguments_.push_back("use_ino");
  }
  // The daemon changes to "/" before it first uses these paths.
  configuration.eventFile = makeAbsolutePath(configuration.eventFile);
  configuration.oplogFile = makeAbsolutePath(configuration.oplogFile);
  configuration.tlsCaFile = makeAbsolutePath(configuration.tlsCaFile);
  configuration.tlsCaDir = makeAbsolutePath(configuration.tlsCaDir);
  if (configuration.masterProxyUnixSocketDir) {
    *configuration.masterProxyUnixSocketDir =
        makeAbsolutePath(*configuration.masterProxyUnixSocketDir);
    // Measured after the path became absolute, so a short relative path can fail in a deep
    // directory; 60 characters pass, 61 do not.
    if (configuration.masterProxyUnixSocketDir->size() > kMaxUnixSocketDirLength) {
      throw ConfigurationException("Unix socket directory path too long");
    }
  }
  // Derives the mode from the collected list: the last "ro" or "rw" counts, so "ro" then "rw"
  // leaves false, while a bare "-r" decides at once.
  bool readOnly = false;
  for (size_t i = 0; i < fuseArguments_.size(); ++i) {
    if (fuseArguments_[i] == "-r") {
      readOnly = true;
      break;
    }
    if (fuseArguments_[i] == "-o" && i + 1 < fuseArguments_.size()) {
      ++i;
      if (fuseArguments_[i] == "ro") {
        readOnly = true;
      } else if (fuseArguments_[i] == "rw") {
        readOnly = false;
      }
    }
  }
  // Goes through the handler so that the option's own setter does the work. Nothing is applied
  // otherwise, which leaves an explicit --read-only setting untouched.
  if (readOnly) {
    optionsHandler().parse({"--read-only=yes"});
  }
}

}  // namespace lyr
