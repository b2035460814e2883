// The common option table: 95 options in their fixed registration order, which is both the
// order in which their defaults are applied and the order of the help text.
#include <cctype>
#include <cstdlib>

#include "config/configuration_provider.h"
#include "config/option_parsers.h"
#include "config/sequence_pattern.h"
#include "core/block_buffer.h"
#include "core/exception.h"
#include "core/log_level.h"
#include "core/tokenize.h"

namespace lyr {

namespace {

using Option = OptionsHandler::OptionDescription;
constexpr auto kNone = OptionsHandler::ArgumentKind::kNoArgument;
constexpr auto kOpt = OptionsHandler::ArgumentKind::kOptionalArgument;
constexpr auto kReq = OptionsHandler::ArgumentKind::kRequiredArgument;

// Pairs a word accepted by --metawatch-events with the bits it contributes to the mask. An entry
// may carry more than one bit: "move" stands for 0x30, so code must not assume one bit per name.
struct MetawatchEvent {
  const char* name;
  uint16_t bits;
};

// parseMetawatchEvents compares names exactly, so "Create" is not "create". The same rows, in this
// order, make up the list of possible events in its error text, so a row added here is both
// accepted and advertised.
constexpr MetawatchEvent kMetawatchEvents[] = {
    {"create", kMetawatchCreate}, {"delete", kMetawatchDelete}, {"move", kMetawatchMove},
    {"perm", kMetawatchPerm},     {"length", kMetawatchLength}, {"metafile", kMetawatchMetafile},
};

// Takes either "min:max" or a single number that serves as both bounds: "4:16" gives 4 and 16, "8"
// gives 8 and 8. Parsing goes into locals and the fields are written last, so a rejected value
// leaves the earlier window untouched.
void readWindowSetter(Configuration& configuration, const std::string& value) {
  unsigned int minimum = 0;
  unsigned int maximum = 0;
  if (value.find(':') != std::string::npos) {
    // The third argument picks the part: 0 is the text before the colon, 1 the text after it.
    // Swapping them would turn the default "4:16" into a minimum of 16 and a maximum of 4, which
    // the check below refuses.
    parseColonSeparated(value, 2, 0, minimum);
    parseColonSeparated(value, 2, 1, maximum);
  } else {
    minimum = maximum = parseUnsignedInt(value);
  }
  // Equal bounds pass, which the single-number form depends on. Only a reversed pair such as
  // "16:4" is refused.
  if (maximum < minimum) {
    throw ConfigurationException("minimum read window mustn't be greater than maximum");
  }
  configuration.minReadWindow = minimum;
  configuration.maxReadWindow = maximum;
}

// Reads "X:Y" with the coefficient first and the exponent second, although the exponent is parsed
// first here. Both parts are parsed and checked before either field is written, so the two always
// change together.
void readWindowCoefficientsSetter(Configuration& configuration, const std::string& value) {
  double exponent = 0;
  parseColonSeparated(value, 2, 1, exponent);
  double coefficient = 0;
  parseColonSeparated(value, 2, 0, coefficient);
  // Zero is allowed for either part. By the formula in the option's help, an exponent of 0 makes
  // the window the constant X whatever the bandwidth, while a coefficient of 0 makes the result 0
  // for a running stream.
  if (coefficient < 0 || exponent < 0) {
    throw ConfigurationException("expected 2 non-negative values");
  }
  configuration.readWindowExponent = exponent;
  configuration.readWindowCoefficient = coefficient;
}

// Turns a level name into its number by comparing it with the names of levels 0 to 4 and storing
// the index that matches. The comparison uses an upper-cased copy, so "info" and "Info" both
// select INFO, while the error text still quotes the value as the user typed it.
void minLogSeveritySetter(Configuration& configuration, const std::string& value) {
  std::string upper = value;
  for (char& c : upper) {
    // std::toupper is defined only for unsigned char values and EOF. Where char is signed, a
    // non-ASCII byte would be negative, so it has to pass through unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The bounds must follow the range of levels that logLevelName names. A level added above 4
  // could not be selected by option until this loop is extended.
  for (int level = 0; level <= 4; ++level) {
    if (upper == logLevelName(level)) {
      configuration.minLogSeverity = level;
      return;
    }
  }
  // Reached only when no name matched, so minLogSeverity still holds its previous value.
  throw OptionsHandlerException("invalid log severity: " + value);
}

// Brings each path to one form, with a leading slash and no trailing one, so that equal paths
// compare equal in the set. For example "docs/:/docs:/a/b//" becomes the two entries "/docs" and
// "/a/b". Interior slashes, "." and ".." are left as written.
void blockFilesSetter(Configuration& configuration, const std::string& value) {
  std::set<std::string> paths;
  // Empty parts have to be skipped: an empty part would be turned into "/" by the steps below and
  // refused as the root. The loop variable is a copy, because it is edited and then moved into the
  // set.
  for (std::string path : tokenize(value, ":", TokenizeMode::kSkipEmpty)) {
    // Trailing slashes go first, before the leading slash is added. A part made only of slashes
    // thereby shrinks to an empty string and comes back as exactly "/", so one comparison below
    // catches "/", "//" and longer runs alike.
    while (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    // The empty test must stay on the left, since front() on an empty string is undefined.
    if (path.empty() || path.front() != '/') {
      path.insert(path.begin(), '/');
    }
    // One bad entry rejects the whole option. The paths collected so far are in a local set, so
    // blockFiles is not changed in part.
    if (path == "/") {
      throw ConfigurationException("cannot block the root directory");
    }
    paths.insert(std::move(path));
  }
  // Replaces the previous set instead of adding to it. If the option is given twice, the later
  // list is the one that counts.
  configuration.blockFiles = std::move(paths);
}

}  // namespace

// Shared by the socket mode and the two minimal-permission options. It accepts three or four octal
// digits, or five when the first is 0, so "660", "0660" and "00660" all give octal 660, which is
// 432 in decimal. Anything else throws, the empty string included.
uint16_t parseOctalMode(const std::string& text) {
  // Checking the characters up front shuts out what strtoul would quietly accept or skip, such as
  // leading spaces, a sign or trailing text. The conversion below therefore needs no end pointer
  // or error check.
  const bool digitsOnly = !text.empty() && text.find_first_not_of("01234567") == std::string::npos;
  // At most four digits carry value, because a fifth is accepted only behind a leading 0. The
  // largest result is octal 7777, or 4095, so the cast to uint16_t loses nothing.
  const bool lengthOk =
      text.size() == 3 || text.size() == 4 || (text.size() == 5 && text[0] == '0');
  if (!digitsOnly || !lengthOk) {
    throw ConfigurationException("invalid mode specification");
  }
  // Base 8 is given explicitly so that "660" without a leading zero is still read as octal. Base 0
  // would take it as decimal.
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 8));
}

// Splits the text into names, looks each one up in kMetawatchEvents and ORs the bits together.
// "create:move" gives 0x01 | 0x30 = 0x31. Order does not matter and a repeated name changes
// nothing, but a single unknown name makes the whole list fail.
uint16_t parseMetawatchEvents(const std::string& text) {
  std::vector<std::string> names;
  // One separator is chosen for the whole text, and the colon takes precedence. In
  // "create,delete:move" the comma is not a separator, so "create,delete" is looked up as one name
  // and refused.
  if (text.find(':') != std::string::npos) {
    names = tokenize(text, ":", TokenizeMode::kSkipEmpty);
  } else if (text.find(',') != std::string::npos) {
    names = tokenize(text, ",", TokenizeMode::kSkipEmpty);
  } else {
    // Without a separator the whole text is one name. An empty text also ends up here, matches no
    // event and is refused.
    names.push_back(text);
  }
  uint16_t mask = 0;
  for (const std::string& name : names) {
    const MetawatchEvent* match = nullptr;
    for (const MetawatchEvent& event : kMetawatchEvents) {
      if (name == event.name) {
        match = &event;
        break;
      }
    }
    // The list of valid names is built only on this failure path, and from the table itself, so
    // the message cannot drift from what the lookup accepts.
    if (match == nullptr) {
      std::string possible;
      for (const MetawatchEvent& event : kMetawatchEvents) {
        possible += possible.empty() ? "" : ", ";
        possible += event.name;
      }
      throw ConfigurationException("invalid event: '" + name +
                                   "'. Possible events are: " + possible);
    }
    // OR and not addition: adding "move" twice would give 0x60, which covers the metafile bit 0x40
    // and drops the move bit 0x10.
    mask |= match->bits;
  }
  return mask;
}

// Binds every common option to a field of the given configuration. Several setters capture the
// configuration, the handler or this provider by reference or pointer, so all three must stay
// alive and in place for as long as the handler can still run setters. The order of the four calls
// is part of the registration order, so moving one also changes when its defaults are applied.
void ConfigurationProvider::addOptionDescriptions(Configuration& configuration,
                                                  OptionsHandler& handler) {
  addMasterAndLoggingOptions(configuration, handler);
  addWritePathOptions(configuration, handler);
  addCacheAndPrefetchOptions(configuration, handler);
  addSecurityAndLockOptions(configuration, handler);
}

// The arguments of an Option are the short letter (0 for none), the long name, the argument kind,
// the help text, the placeholder shown for the value and the default. Where the default is left
// out, as for host, the field keeps its empty or zero start value unless the user sets it. A plain
// recipient stores one parsed value; a setter is used where a value needs its own parsing or has
// further effects.
void ConfigurationProvider::addMasterAndLoggingOptions(Configuration& c, OptionsHandler& h) {
  h.addOption(
      Option('H', "host", kReq, "network address of LYR master host", "name").recipient(c.host));
  h.addOption(Option('P', "port", kReq, "port number of LYR master host", "number", "9421")
                  .recipient(c.port));
  h.addOption(Option('U', "user", kReq, "user name for authentication to LYR master", "name")
                  .recipient(c.user));
  // Besides storing the password, the setter notes where on the command line it stood. Each
  // occurrence adds an entry, so with a repeated option the last password is kept but every
  // position is recorded. When the handler reports no source for the value, the password is stored
  // and no position is added.
  h.addOption(Option('p', "password", kReq,
                     "password for given user name for authentication to LYR master", "secret")
                  .setter([this, &c, &h](const std::string& value) {
                    c.password = value;
                    // The argument vector holds the program name before the parsed arguments.
                    if (const auto& source = h.valueSource()) {
                      // An argument index of 0, the first parsed argument, is stored as 1, its
                      // place in the full argument vector. The offset is passed on unchanged.
                      secretArguments_.push_back(
                          {static_cast<int>(source->argument) + 1, source->offset});
                    }
                  }));
  h.addOption(Option(0, "password-file", kReq,
                     "password file for given user name for authentication to LYR master", "path")
                  .recipient(c.passwordFile));
  h.addOption(
      Option('S', "subfolder", kReq, "define subfolder to mount as root on LYR master", "path", "/")
          .recipient(c.subfolder));
  h.addOption(Option(0, "volume-name", kReq, "the name of the mounted volume to be displayed",
                     "name", "LYR")
                  .recipient(c.volumeName));
  // There is no default, so an empty localHostname has to be read as "not given".
  h.addOption(Option(0, "local-hostname", kReq,
                     "the local hostname of the machine where the client runs. If not given, LYR "
                     "client will discover the hostname on its own.",
                     "hostname")
                  .recipient(c.localHostname));
  h.addOption(Option(0, "delayed-init", kOpt,
                     "allow to start client even if master cannot be reached", "yes|no", "no")
                  .recipient(c.delayedInit));
  h.addOption(Option(0, "double-read-ahead-threshold", kOpt,
                     "the bandwidth (per second) which makes read-ahead two times bigger for a "
                     "stream",
                     "bandwidth", "300MiB")
                  .recipient(c.doubleReadAheadThreshold));
  // Needs a setter because one value fills two fields: the default sets minReadWindow to 4 and
  // maxReadWindow to 16.
  h.addOption(Option(0, "read-window", kReq,
                     "how many pending read requests should be maintained on each chunkserver "
                     "connection",
                     "min:max|N", "4:16")
                  .setter([&c](const std::string& value) { readWindowSetter(c, value); }));
  // With the default pair, a stream at 1 MB/s works out at 0.75, and one at 100 MB/s at 0.75 * 100
  // ^ 0.631, or about 13.7.
  h.addOption(
      Option(0, "read-window-coefficients", kReq,
             "read window for a stream is calculated as X * MB/s ^ Y where X and Y are "
             "doubles",
             "X:Y", "0.75:0.631")
          .setter([&c](const std::string& value) { readWindowCoefficientsSetter(c, value); }));
  h.addOption(Option(0, "max-streams-per-descriptor", kReq,
                     "how many sets of connections with chunk servers are allowed for a single "
                     "descriptor",
                     "number", "5")
                  .recipient(c.maxStreamsPerDescriptor));
  h.addOption(Option(0, "read-requests-to-remember", kReq,
                     "how many read requests to remember for each file to make prefetching more "
                     "accurate",
                     "number", "15")
                  .recipient(c.readRequestsToRemember));
  // The field starts false and becomes true only through this default. A record built in code
  // without running the options therefore has the switch off, and the same goes for every other
  // "yes" default in the table.
  h.addOption(Option(0, "show-quota", kOpt,
                     "show quota information of the group owning the mounted directory instead "
                     "of the available/total system size",
                     "yes|no", "yes")
                  .recipient(c.showQuota));
  h.addOption(Option(0, "show-project-quota", kOpt,
                     "show quota information of the project assigned to the queried path instead "
                     "of the available/total system size",
                     "yes|no", "yes")
                  .recipient(c.showProjectQuota));
  h.addOption(Option(0, "log-file", kReq,
                     "path to log file; `-' for standard error, `syslog' for system log",
                     "filename", "-")
                  .recipient(c.logFile));
  h.addOption(Option(0, "log-microseconds", kOpt, "use microsecond-precision timestamps in the log",
                     "yes|no", "no")
                  .recipient(c.logMicroseconds));
  // INFO, the level the process logs at until its options are read; without a default the
  // zero-filled record would mean DEBUG.
  h.addOption(Option(0, "min-log-severity", kReq, "minimum log severity to be produced", "severity",
                     "INFO")
                  .setter([&c](const std::string& value) { minLogSeveritySetter(c, value); }));
  h.addOption(Option(0, "oplog-file", kReq, "filename to write operations log to", "filename")
                  .recipient(c.oplogFile));
  h.addOption(Option(0, "event-file", kReq, "filename to write events log to", "filename")
                  .recipient(c.eventFile));
}

// The timeouts end up in Duration fields, which count microseconds: "10s" becomes 10000000 and
// "10ms" becomes 10000. Code that calls count() on them must expect that unit.
void ConfigurationProvider::addWritePathOptions(Configuration& c, OptionsHandler& h) {
  h.addOption(Option(0, "master-connect-timeout", kReq,
                     "maximum time to wait for responses from master when connecting", "timeout",
                     "10s")
                  .recipient(c.masterConnectTimeout));
  h.addOption(
      Option('t', "request-timeout", kReq, "maximum time to handle a request", "timeout", "30s")
          .recipient(c.requestTimeout));
  h.addOption(Option(0, "cs-connect-timeout", kReq,
                     "maximum time to connect to a chunk server before triggering RushFetch",
                     "timeout", "10ms")
                  .recipient(c.csConnectTimeout));
  h.addOption(Option(0, "cs-read-timeout", kReq,
                     "maximum time to read from a chunk server before triggering RushFetch",
                     "timeout", "30ms")
                  .recipient(c.csReadTimeout));
  // The two limits above trigger RushFetch, whereas this one bounds the wait itself. By default it
  // is 2 s against 30 ms, leaving ample time for the extra fetches to finish.
  h.addOption(Option(0, "cs-hard-read-timeout", kReq,
                     "hard limit for waiting for data from a chunk server", "timeout", "2s")
                  .recipient(c.csHardReadTimeout));
  h.addOption(Option(0, "cs-tcp-rto", kReq,
                     "minimum TCP re-transmission timeout used by LYR servers", "timeout", "50ms")
                  .recipient(c.csTcpRto));
  h.addOption(Option(0, "cs-write-timeout", kReq,
                     "maximum time to wait for a chunk server to acknowledge storing a block of "
                     "data",
                     "timeout", "4s")
                  .recipient(c.csWriteTimeout));
  h.addOption(Option(0, "cs-write-stall-threshold", kReq,
                     "max time of writeback with no progress which is considered normal", "timeout",
                     "500ms")
                  .recipient(c.csWriteStallThreshold));
  h.addOption(Option(0, "max-rush-fetch-connections-per-second", kReq,
                     "how many TCP connections per second can be created due to RushFetch",
                     "number", "10")
                  .recipient(c.maxRushFetchConnectionsPerSecond));
  // At the default rate of 10 connections per second, a burst of 500 equals 50 seconds' worth of
  // connections.
  h.addOption(Option(0, "max-rush-fetch-connections-burst", kReq,
                     "max burst of TCP connections created due to RushFetch", "number", "500")
                  .recipient(c.maxRushFetchConnectionsBurst));
  h.addOption(Option(0, "case-insensitive-lookup", kOpt,
                     "ask server to ignore case when performing lookup operations", "yes|no", "no")
                  .recipient(c.caseInsensitiveLookup));
  // The second argument is a mask, because this setting is one bit of the shared registrationFlags
  // word and not a field of its own. This bit (0x2) and the decomposed one (0x4) are independent
  // and may both be set, giving 0x6.
  h.addOption(Option(0, "precomposed-utf8-lookup", kOpt,
                     "ask server to try both the path sent by the client and its precomposed "
                     "normal form",
                     "yes|no", "no")
                  .recipient(c.registrationFlags, kRegistrationPrecomposedUtf8Lookup));
  h.addOption(Option(0, "decomposed-utf8-lookup", kOpt,
                     "ask server to try both the path sent by the client and its decomposed "
                     "normal form",
                     "yes|no", "no")
                  .recipient(c.registrationFlags, kRegistrationDecomposedUtf8Lookup));
  h.addOption(Option(0, "flush-on-close", kOpt,
                     "whether write buffers should be flushed synchronously when a file is closed",
                     "yes|no", "no")
                  .recipient(c.flushOnClose));
  h.addOption(Option(0, "socket-buffer-size", kReq,
                     "the size of socket buffers; set 0B to use system default", "size", "0B")
                  .recipient(c.socketBufferSize));
  // Carries a lower bound of one block, kLyrBlockSize. The bound belongs to the option and not to
  // the field, which starts at 0 in a record that has not been through the options.
  h.addOption(Option(0, "write-buffers-max-size", kReq,
                     "the maximum amount of data which can be kept in write buffers", "size",
                     "1GiB")
                  .atLeastRecipient(c.writeBuffersMaxSize, DataAmount{kLyrBlockSize}));
  h.addOption(Option(0, "write-buffers-inode-size-soft-limit", kReq,
                     "the amount of data that is usually used for a single node in the write "
                     "buffers",
                     "size", "4MiB")
                  .recipient(c.writeBuffersInodeSizeSoftLimit));
  h.addOption(Option(0, "recent-writes-cache-size", kReq,
                     "max size of recent writes cache for a single file", "size", "0B")
                  .recipient(c.recentWritesCacheSize));
  h.addOption(Option(0, "write-buffers-max-flushed-inodes", kReq,
                     "the maximum number of inodes in flush mode to be kept in write buffers",
                     "number", "15")
                  .positiveRecipient(c.writeBuffersMaxFlushedInodes));
  // Zero is refused here: without a writeback thread nothing would flush the write buffers to the
  // chunkservers.
  h.addOption(Option(0, "writeback-threads", kReq,
                     "the number of threads which flush data from write buffers to chunkservers",
                     "number", "5")
                  .positiveRecipient(c.writebackThreads));
  h.addOption(Option(0, "max-conn-per-send-thread", kReq,
                     "max connections that a data sending thread can be given", "number", "10")
                  .positiveRecipient(c.maxConnPerSendThread));
  // Takes a plain recipient, unlike its neighbours, so this minimum carries no demand to be
  // positive.
  h.addOption(Option(0, "min-send-threads-per-writeback-thread", kReq,
                     "minimum number of data sending threads for one writeback worker", "number",
                     "2")
                  .recipient(c.minSendThreadsPerWritebackThread));
  // Must be positive, because a window of 0 would allow no stripe to be sent before a response,
  // and no response can come before the first stripe.
  h.addOption(Option(0, "write-window", kReq,
                     "the number of stripes which can be written to chunkservers before "
                     "receiving any response",
                     "number", "15")
                  .positiveRecipient(c.writeWindow));
  h.addOption(Option(0, "residual-memory-size", kReq,
                     "the maximum amount of memory in unused data blocks which the client can "
                     "keep allocated",
                     "size", "64MiB")
                  .recipient(c.residualMemorySize));
  h.addOption(
      Option(0, "check-read-crc", kOpt, "validate the CRC checksum of read data", "yes|no", "yes")
          .recipient(c.checkReadCrc));
  h.addOption(Option(0, "write-retry-timeout", kReq,
                     "maximum time to retry failed write operations", "timeout", "120s")
                  .recipient(c.writeRetryTimeout));
}

// Most entries here stand alone, but two groups share a field: prefetch-size writes through
// prefetch-max-request-size, and prefetch-patterns can switch on sort-readdir. Their relative
// order and defaults need care when the table is edited.
void ConfigurationProvider::addCacheAndPrefetchOptions(Configuration& c, OptionsHandler& h) {
  h.addOption(Option(0, "file-attributes-cache-timeout", kReq,
                     "maximum time to cache file attributes", "timeout", "30s")
                  .recipient(c.fileAttributesCacheTimeout));
  h.addOption(Option(0, "negative-lookup-cache-timeout", kReq,
                     "maximum time to keep negative lookup cache entries", "timeout", "10s")
                  .recipient(c.negativeLookupCacheTimeout));
  h.addOption(Option(0, "symlink-cache-timeout", kReq, "maximum time to cache symlink targets",
                     "timeout", "10min")
                  .recipient(c.symlinkCacheTimeout));
  h.addOption(Option(0, "autocache-apple-double", kOpt,
                     "whether Apple Double files should be added to negative cache when reading "
                     "directory",
                     "yes|no", "no")
                  .hidden(true)
                  .recipient(c.autocacheAppleDouble));
  h.addOption(Option(0, "cache-acls", kOpt, "use cache of access control lists", "yes|no", "no")
                  .recipient(c.cacheAcls));
  h.addOption(Option(0, "statfs-cache-timeout", kReq,
                     "maximum time to cache file system statistics", "timeout", "2s")
                  .recipient(c.statfsCacheTimeout));
  h.addOption(Option(0, "xattr-cache-timeout", kReq, "maximum time to cache extended attributes",
                     "timeout", "2s")
                  .recipient(c.xattrCacheTimeout));
  h.addOption(Option(0, "directory-size-summary", kOpt,
                     "show directory size as total number of GiB occupied by the subtree", "yes|no",
                     "yes")
                  .recipient(c.directorySizeSummary));
  h.addOption(Option(0, "stripe-prefetch-threads", kReq,
                     "number of worker threads for stripe prefetching", "number", "5")
                  .recipient(c.stripePrefetchThreads));
  h.addOption(Option(0, "prefetch-files", kReq,
                     "number of files to prefetch based on file name sequences", "num", "7")
                  .recipient(c.prefetchFiles));
  h.addOption(Option(0, "prefetch-min-request-size", kReq,
                     "the minimum amount of data to be prefetched in each prefetch request", "size",
                     "1MiB")
                  .recipient(c.prefetchMinRequestSize));
  h.addOption(Option(0, "prefetch-max-request-size", kReq,
                     "the maximum amount of data which can be requested for prefetching for one "
                     "file",
                     "size", "100MiB")
                  .recipient(c.prefetchMaxRequestSize));
  // Has no default on purpose of its role as an alias: a default would be applied after that of
  // the real option and overwrite its 100MiB. If a user gives both names, they write the same
  // field and the later one wins.
  h.addOption(Option(0, "prefetch-size", kReq,
                     "an alias for --prefetch-max-request-size for backward compatibility", "size")
                  .hidden(true)
                  .setter([&h](const std::string& value) {
                    // Handing the value back to the handler gives the alias the same parsing and
                    // the same errors as the real option. The setter itself runs during a parse,
                    // so parse() has to stay usable from within a setter.
                    h.parse({"--prefetch-max-request-size", value});
                  }));
  h.addOption(Option(0, "prefetch-min-s3-request-size", kReq,
                     "minimum size of S3 GetObject requests used for prefetching", "size", "2MiB")
                  .recipient(c.prefetchMinS3RequestSize));
  // The value is parsed here to check it and to learn whether it holds any pattern, but the
  // configuration keeps the raw text. Code that needs the patterns has to parse prefetchPatterns
  // again.
  h.addOption(Option(0, "prefetch-patterns", kReq,
                     "patterns for which filename-based prefetching is allowed; implies "
                     "--sort-readdir if not empty",
                     "/pattern_1/.../pattern_k/", "//")
                  .setter([&c](const std::string& value) {
                    std::vector<SequencePattern> patterns;
                    // Parsing comes before any assignment, so a bad value changes neither
                    // prefetchPatterns nor sortReaddir. The original exception is passed along as
                    // the cause, so its detail is not lost.
                    try {
                      patterns = parseSequencePredictionPatterns(value);
                    } catch (const Exception& e) {
                      throw OptionsHandlerException("invalid prefetch patterns", e);
                    }
                    c.prefetchPatterns = value;
                    // This only ever turns sorting on. An empty pattern list leaves sortReaddir as
                    // it was, so it does not undo an explicit --sort-readdir.
                    if (!patterns.empty()) {
                      c.sortReaddir = true;
                    }
                  }));
  h.addOption(Option(0, "prefetch-eagerly", kOpt,
                     "eagerly prefetch data for next files in sequences", "yes|no", "no")
                  .recipient(c.prefetchEagerly));
  // Registered after prefetch-patterns, so this "no" is the last default written to sortReaddir.
  // Sorting is then implied only by patterns set after the defaults. Between the two options, the
  // one handled last decides the field.
  h.addOption(Option(0, "sort-readdir", kOpt, "sort results of readdir requests alphabetically",
                     "yes|no", "no")
                  .recipient(c.sortReaddir));
  // The setter only records the request, and acting on it is left to whoever reads requestedAction
  // later. --version writes the same field, so if both are given the later one wins.
  h.addOption(
      Option('h', "help", kNone, "print this help message and stop")
          .setter([&c](const std::string&) { c.requestedAction = RequestedAction::kHelp; }));
  // Only widens what the help text lists. On its own it leaves requestedAction at kRun, so it does
  // not print anything by itself.
  h.addOption(Option(0, "hidden-options", kNone, "with -h or --help, also prints hidden options")
                  .hidden(true)
                  .recipient(c.hiddenOptions));
  h.addOption(
      Option('v', "version", kNone, "print the version information")
          .setter([&c](const std::string&) { c.requestedAction = RequestedAction::kVersion; }));
}

void ConfigurationProvider::addSecurityAndLockOptions(Configuration& c, OptionsHandler& h) {
  h.addOption(Option(0, "tls", kOpt, "send the authentication information over TLS", "yes|no", "no")
                  .recipient(c.tls));
  h.addOption(Option(0, "tls-ca-file", kReq, "file of trusted CAs to use during TLS authentication",
                     "filename")
                  .recipient(c.tlsCaFile));
  h.addOption(Option(0, "tls-ca-dir", kReq,
                     "directory of trusted CAs to use during TLS authentication", "dirname")
                  .recipient(c.tlsCaDir));
  // The empty setter takes the value and drops it, so existing command lines that name the option
  // still parse. It has to remain kReq, or the group name that follows would no longer be consumed
  // as its argument.
  h.addOption(Option(0, "limitGroup", kReq,
                     "This option is ignored; preserved for compatibility only", "group")
                  .setter([](const std::string&) {}));
  h.addOption(Option(0, "master-proxy", kOpt,
                     "enable the master proxy to communicate with lyr-tools; only works properly "
                     "if use_ino is passed as a FUSE option",
                     "yes|no", "no")
                  .recipient(c.masterProxy));
  // The field is an optional and there is no default, so it stays absent unless the user names a
  // directory, and absent means TCP. Adding a default here would make it present in every run.
  h.addOption(Option(0, "master-proxy-unix-socket-dir", kReq,
                     "use a Unix domain socket in a given directory instead of TCP for "
                     "connections from lyr-tools when master proxy is enabled",
                     "path")
                  .recipient(c.masterProxyUnixSocketDir));
  // The default "0666" is stored as the number 438, which gives read and write to owner, group and
  // others.
  h.addOption(Option(0, "master-proxy-unix-socket-mode", kReq,
                     "permissions for the master proxy's Unix socket", "octal-mode", "0666")
                  .setter([&c](const std::string& value) {
                    c.masterProxyUnixSocketMode = parseOctalMode(value);
                  }));
  h.addOption(Option(0, "closed-files-interval", kReq,
                     "interval between reporting closed files to master server", "timeout", "10s")
                  .recipient(c.closedFilesInterval));
  h.addOption(Option(0, "locks-held-interval", kReq,
                     "interval between reporting locked files to master server", "timeout", "10s")
                  .recipient(c.locksHeldInterval));
  h.addOption(Option(0, "keep-retrying-auth", kOpt,
                     "while reconnecting, keep retrying to authenticate indefinitely", "yes|no",
                     "no")
                  .recipient(c.keepRetryingAuth));
  h.addOption(Option(0, "master-netbios-name", kReq,
                     "NetBIOS name of the master server; required for Kerberos/AD authentication",
                     "hostname")
                  .recipient(c.masterNetbiosName));
  h.addOption(Option(0, "kerberos", kOpt, "authenticate using Kerberos/AD", "yes|no", "no")
                  .recipient(c.kerberos));
  h.addOption(Option(0, "metawatch", kOpt, "enable notifications about external metadata changes",
                     "yes|no", "no")
                  .recipient(c.metawatch));
  // The default works out as 0x01 | 0x02 | 0x30 | 0x04 = 0x37. The "length" (0x08) and "metafile"
  // (0x40) events are left out and have to be asked for by name.
  h.addOption(Option(0, "metawatch-events", kReq,
                     "events to request notifications for; comma- or colon-separated list",
                     "event1,event2,...", "create,delete,move,perm")
                  .setter([&c](const std::string& value) {
                    c.metawatchEvents = parseMetawatchEvents(value);
                  }));
  h.addOption(Option(0, "max-chunk-lock-time", kReq,
                     "the maximum time a chunk lock can be held; also the maximum time the master "
                     "can be not notified about file size changes",
                     "timeout", "2s")
                  .recipient(c.maxChunkLockTime));
  h.addOption(Option(0, "file-lock-timeout", kReq,
                     "maximum time a process will block waiting for a file lock", "timeout", "8min")
                  .recipient(c.fileLockTimeout));
  // Declared kReq, as is the next option, so yes or no has to be written out. The kOpt switches in
  // this table can be given without a value.
  h.addOption(Option(0, "enable-distributed-file-range-locks", kReq,
                     "enables distributed file range locking", "yes|no", "yes")
                  .recipient(c.enableDistributedFileRangeLocks));
  h.addOption(Option(0, "synchronize-files-with-locked-range", kReq,
                     "enables automatic synchronization on locking and unlocking a file range",
                     "yes|no", "yes")
                  .recipient(c.synchronizeFilesWithLockedRange));
  h.addOption(Option(0, "obey-mandatory-range-locks", kOpt,
                     "enables obeying mandatory byte range locks", "yes|no", "yes")
                  .recipient(c.obeyMandatoryRangeLocks));
  h.addOption(Option(0, "minimal-file-permissions", kReq,
                     "make newly created files have at least the given permissions", "octal-mode",
                     "0660")
                  .setter([&c](const std::string& value) {
                    c.minimalFilePermissions = parseOctalMode(value);
                  }));
  // The default differs from the one for files by the execute bits for owner and group (0770
  // against 0660), since a directory needs them to be entered.
  h.addOption(Option(0, "minimal-directory-permissions", kReq,
                     "make newly created directories have at least the given permissions",
                     "octal-mode", "0770")
                  .setter([&c](const std::string& value) {
                    c.minimalDirectoryPermissions = parseOctalMode(value);
                  }));
  // There is no default, so the set stays empty and nothing is blocked unless the option is given.
  h.addOption(Option(0, "block-files", kOpt,
                     "colon-separated list of paths for which any access is blocked",
                     "path1:...:pathN")
                  .setter([&c](const std::string& value) { blockFilesSetter(c, value); }));
  // Of the four options that share registrationFlags, this is the only one that defaults to "yes",
  // so together their defaults leave just bit 0x8 set. Adding --read-only then gives 0x8 | 0x10 =
  // 0x18.
  h.addOption(Option(0, "fail-open-when-no-chunkservers", kOpt,
                     "ask the metadata server to fail mknod and opening for writing when not "
                     "enough chunkservers are available",
                     "yes|no", "yes")
                  .recipient(c.registrationFlags, kRegistrationFailOpenWithoutChunkservers));
  h.addOption(Option(0, "read-only", kOpt,
                     "mount the filesystem read-only; consider using -o ro for full-fledged "
                     "read-only mount",
                     "yes|no", "no")
                  .recipient(c.registrationFlags, kRegistrationReadOnly));
  // Both histogram options must be positive, as publishConfiguration applies the layout only when
  // size and count are above zero. The size is handed over in microseconds, so "100ms" becomes
  // 100000, and ten such buckets span one second.
  h.addOption(Option(0, "histogram-bucket-size", kReq, "size of buckets in histograms in stats",
                     "duration", "100ms")
                  .positiveRecipient(c.histogramBucketSize));
  h.addOption(Option(0, "histogram-bucket-count", kReq,
                     "number of buckets in histograms in stats", "count", "10")
                  .positiveRecipient(c.histogramBucketCount));
  h.addOption(Option(0, "object-storage-credentials-prefetch-period", kReq,
                     "prefetch fresh object storage credentials if the current ones will expire "
                     "sooner than the provided value",
                     "duration", "60s")
                  .recipient(c.objectStorageCredentialsPrefetchPeriod));
  h.addOption(Option(0, "object-storage-debug", kOpt,
                     "put more logs from accessing object storage data into the client log",
                     "yes|no", "no")
                  .hidden(true)
                  .recipient(c.objectStorageDebug));
}

}  // namespace lyr
