/*
 * Tests the full path from an argument vector to a finished configuration record on Unix. The
 * provider applies option values in command-line order, then settles what depends on several of
 * them, such as absolute paths, the host name, the password file and the final checks. Besides the
 * returned record it keeps results of its own, namely the FUSE arguments, the positions of
 * passwords in argv and the reason a password file was refused, which the tests read after
 * parse(). Most tests therefore use a new provider for each command line.
 */
#include "config/unix_configuration_provider.h"

#include <apr_general.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "tests/support/temp_dir.h"

namespace lyr {
namespace {

using test::TempDir;

using Strings = std::vector<std::string>;
using std::chrono::microseconds;

// The host-name look-up allocates from APR, as in the client, where main initialises it.
const bool kAprInitialized = [] {
  // This initialiser belongs to a constant at namespace scope, so APR is set up before the tests
  // run and ended at process exit.
  apr_initialize();
  std::atexit(apr_terminate);
  return true;
}();

// Puts the program name in front of the words, as a real argv has it. The pointers borrow from
// args and program, which may be temporaries that end with the call, so whatever the provider
// needs later, such as the name in the usage text, it has to copy.
std::unique_ptr<UnixConfiguration> parseWith(UnixConfigurationProvider& provider,
                                             const Strings& args,
                                             const std::string& program = "lyr-client") {
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) {
    argv.push_back(a.c_str());
  }
  // The vector has no closing null pointer, so the provider must rely on the count.
  return provider.parse(static_cast<int>(argv.size()), argv.data());
}

// Host, password and mount point given, so that every check passes and nothing is read.
Strings runnable(Strings extra) {
  // The fixed options come first, so a test's own words can override them.
  Strings args{"-H", "master", "-p", "pw"};
  args.insert(args.end(), extra.begin(), extra.end());
  // With the mount point last, a bare option that takes an optional value must not end the extra
  // words, or it would take "/mnt/v" as its value. The tables below therefore put another option
  // behind it, as in "--delayed-init --tls=no".
  args.push_back("/mnt/v");
  return args;
}

// An empty word still gets its separating space unless it comes first, so an empty mount point
// shows up as two spaces in a row in the expected FUSE arguments.
std::string joined(const Strings& words) {
  std::string text;
  for (const auto& w : words) {
    text += (text.empty() ? "" : " ") + w;
  }
  return text;
}


TEST(UnixConfigurationProvider, DefaultsLandInTheRecord) {
  UnixConfigurationProvider provider;
  // No extra words are given, so apart from host, password and mount point the record holds what
  // the option defaults and the final settling put there.
  const auto c = parseWith(provider, runnable({}));
  EXPECT_EQ(c->requestedAction, RequestedAction::kRun);
  EXPECT_EQ(c->port, 9421);
  EXPECT_EQ(c->subfolder, "/");
  EXPECT_EQ(c->volumeName, "LYR");
  EXPECT_EQ(c->logFile, "-");
  EXPECT_EQ(c->mountpoint, "/mnt/v");
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->passwordFile, "");
  EXPECT_EQ(c->oplogFile, "");
  EXPECT_EQ(c->eventFile, "");
  // 300 MiB, that is 300 times 1048576 bytes.
  EXPECT_EQ(c->doubleReadAheadThreshold.count(), 314572800u);
  EXPECT_EQ(c->minReadWindow, 4u);
  EXPECT_EQ(c->maxReadWindow, 16u);
  EXPECT_DOUBLE_EQ(c->readWindowCoefficient, 0.75);
  EXPECT_DOUBLE_EQ(c->readWindowExponent, 0.631);
  EXPECT_EQ(c->maxStreamsPerDescriptor, 5u);
  EXPECT_EQ(c->readRequestsToRemember, 15u);
  EXPECT_TRUE(c->showQuota);
  EXPECT_TRUE(c->showProjectQuota);
  EXPECT_FALSE(c->delayedInit);
  EXPECT_FALSE(c->logMicroseconds);
  EXPECT_EQ(c->minLogSeverity, 1);  // INFO
  // Time limits are held in microseconds, so 10000000 is ten seconds; the shortest of the defaults
  // here is 10000, or ten milliseconds.
  EXPECT_EQ(c->masterConnectTimeout, microseconds(10000000));
  EXPECT_EQ(c->requestTimeout, microseconds(30000000));
  EXPECT_EQ(c->csConnectTimeout, microseconds(10000));
  EXPECT_EQ(c->csReadTimeout, microseconds(30000));
  EXPECT_EQ(c->csHardReadTimeout, microseconds(2000000));
  EXPECT_EQ(c->csTcpRto, microseconds(50000));
  EXPECT_EQ(c->csWriteTimeout, microseconds(4000000));
  EXPECT_EQ(c->csWriteStallThreshold, microseconds(500000));
  EXPECT_EQ(c->writeRetryTimeout, microseconds(120000000));
  EXPECT_EQ(c->maxRushFetchConnectionsPerSecond, 10u);
  EXPECT_EQ(c->maxRushFetchConnectionsBurst, 500u);
  EXPECT_EQ(c->socketBufferSize.count(), 0u);
  // 1 GiB for the whole buffer, against the 4 MiB soft limit per inode on the next line.
  EXPECT_EQ(c->writeBuffersMaxSize.count(), 1073741824u);
  EXPECT_EQ(c->writeBuffersInodeSizeSoftLimit.count(), 4194304u);
  EXPECT_EQ(c->recentWritesCacheSize.count(), 0u);
  EXPECT_EQ(c->residualMemorySize.count(), 67108864u);
  EXPECT_EQ(c->writeBuffersMaxFlushedInodes, 15u);
  EXPECT_EQ(c->writebackThreads, 5u);
  EXPECT_EQ(c->maxConnPerSendThread, 10u);
  EXPECT_EQ(c->minSendThreadsPerWritebackThread, 2u);
  EXPECT_EQ(c->writeWindow, 15u);
  EXPECT_FALSE(c->caseInsensitiveLookup);
  EXPECT_FALSE(c->flushOnClose);
  EXPECT_TRUE(c->checkReadCrc.load());
  EXPECT_EQ(c->fileAttributesCacheTimeout, microseconds(30000000));
  EXPECT_EQ(c->negativeLookupCacheTimeout, microseconds(10000000));
  EXPECT_EQ(c->symlinkCacheTimeout, microseconds(600000000));
  EXPECT_EQ(c->statfsCacheTimeout, microseconds(2000000));
  EXPECT_EQ(c->xattrCacheTimeout, microseconds(2000000));
  EXPECT_FALSE(c->autocacheAppleDouble);
  EXPECT_FALSE(c->cacheAcls);
  EXPECT_FALSE(c->prefetchEagerly);
  EXPECT_FALSE(c->sortReaddir);
  EXPECT_TRUE(c->directorySizeSummary);
  EXPECT_EQ(c->stripePrefetchThreads, 5u);
  EXPECT_EQ(c->prefetchFiles, 7u);
  // The three request sizes are 1 MiB, 100 MiB and 2 MiB.
  EXPECT_EQ(c->prefetchMinRequestSize.count(), 1048576u);
  EXPECT_EQ(c->prefetchMaxRequestSize.count(), 104857600u);
  EXPECT_EQ(c->prefetchMinS3RequestSize.count(), 2097152u);
  // Two slashes are the empty pattern list, not a missing value; an empty text would be refused by
  // the pattern parser.
  EXPECT_EQ(c->prefetchPatterns, "//");
  EXPECT_FALSE(c->hiddenOptions);
  // Modes are compared as octal numbers: the option text "0666" must not be read as decimal.
  EXPECT_EQ(c->masterProxyUnixSocketMode, 0666);
  EXPECT_EQ(c->minimalFilePermissions, 0660);
  EXPECT_EQ(c->minimalDirectoryPermissions, 0770);
  // 0x37 is the mask for create, delete, move and perm; length and metafile are left out.
  EXPECT_EQ(c->metawatchEvents, 0x37);
  EXPECT_TRUE(c->blockFiles.empty());
  EXPECT_EQ(c->closedFilesInterval, microseconds(10000000));
  EXPECT_EQ(c->locksHeldInterval, microseconds(10000000));
  EXPECT_EQ(c->maxChunkLockTime, microseconds(2000000));
  EXPECT_EQ(c->fileLockTimeout, microseconds(480000000));
  EXPECT_TRUE(c->enableDistributedFileRangeLocks);
  EXPECT_TRUE(c->synchronizeFilesWithLockedRange);
  EXPECT_TRUE(c->obeyMandatoryRangeLocks);
  EXPECT_EQ(c->histogramBucketSize, microseconds(100000));
  EXPECT_EQ(c->histogramBucketCount, 10u);
  EXPECT_EQ(c->objectStorageCredentialsPrefetchPeriod, microseconds(60000000));
  EXPECT_FALSE(c->tls);
  EXPECT_FALSE(c->masterProxy);
  EXPECT_FALSE(c->kerberos);
  EXPECT_FALSE(c->metawatch);
  EXPECT_FALSE(c->keepRetryingAuth);
  EXPECT_FALSE(c->objectStorageDebug);
  // Not given is kept apart from given as empty; a later case shows that an empty value makes this
  // optional hold "".
  EXPECT_FALSE(c->masterProxyUnixSocketDir.has_value());
  // The one bit set by default, 0x8, belongs to --fail-open-when-no-chunkservers; turning that
  // option off leaves 0.
  EXPECT_EQ(c->registrationFlags.load(), 0x8u);
  EXPECT_EQ(c->clientSymlinks, ClientSymlinks::kAuto);
  EXPECT_FALSE(c->showRealOwners);
  // These defaults come from the running process, so they are compared with the system's answer
  // and not with a constant.
  EXPECT_EQ(c->fakeUid, ::getuid());
  EXPECT_EQ(c->fakeGid, ::getgid());
  EXPECT_TRUE(c->dataCache);
  EXPECT_TRUE(c->enableDistributedFileLocks);
  EXPECT_FALSE(c->metawatchShowPath);
  EXPECT_FALSE(c->metawatchGetMine);
  EXPECT_FALSE(c->dropCacheSubtreeOnExternalChanges);
  EXPECT_FALSE(c->obeyWindowsSharing);
  EXPECT_FALSE(c->placeMandatoryRangeLocks);
  EXPECT_FALSE(c->decomposePaths);
  EXPECT_FALSE(c->allowChangingPermissions);
  EXPECT_EQ(c->metawatchRepeatDelay, microseconds(1200000));
  EXPECT_EQ(c->fragmentSize.count(), 65536u);
  EXPECT_EQ(c->blockSize.count(), 65536u);
  EXPECT_TRUE(c->autolockSuffixes.empty());
  // The name depends on the machine, so only its presence is checked here; a separate test
  // compares it with the system's name.
  EXPECT_FALSE(c->localHostname.empty());
}

// Extra words for the command line, and a check that looks only at the fields they should affect.
struct EffectCase {
  Strings args;
  std::function<void(const UnixConfiguration&)> check;
};

TEST(UnixConfigurationProvider, OptionValuesLandInCommandLineOrder) {
  // The flag cases can be worked out from the default 0x8. With precomposed and decomposed look-up
  // both on, the word is 0xE; turning precomposed off again gives 0xC, so precomposed is 0x2 and
  // decomposed 0x4. Read-only adds 0x10, giving 0x18. Each option changes its own bit and leaves
  // the others alone, which is why the cases compare the whole word.
  const EffectCase cases[] = {
      {{"--read-window=8"},
       [](const UnixConfiguration& c) {
         // A single number sets both ends of the window, so 8 means 8:8.
         EXPECT_EQ(c.minReadWindow, 8u);
         EXPECT_EQ(c.maxReadWindow, 8u);
       }},
      {{"--read-window=0:0"}, [](const UnixConfiguration& c) { EXPECT_EQ(c.maxReadWindow, 0u); }},
      {{"--read-window-coefficients=0:0"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.readWindowCoefficient, 0.0); }},
      {{"--read-window-coefficients=1.5:2"},
       [](const UnixConfiguration& c) {
         EXPECT_EQ(c.readWindowCoefficient, 1.5);
         EXPECT_EQ(c.readWindowExponent, 2.0);
       }},
      {{"--min-log-severity=warning"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.minLogSeverity, 2); }},
      {{"--min-log-severity=Critical"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.minLogSeverity, 4); }},
      {{"--delayed-init", "--tls=no"},
       [](const UnixConfiguration& c) { EXPECT_TRUE(c.delayedInit); }},
      {{"--delayed-init", "no"}, [](const UnixConfiguration& c) { EXPECT_FALSE(c.delayedInit); }},
      {{"--show-quota=no"}, [](const UnixConfiguration& c) { EXPECT_FALSE(c.showQuota); }},
      {{"--volume-name="}, [](const UnixConfiguration& c) { EXPECT_EQ(c.volumeName, ""); }},
      {{"-P", "1", "--port=65535"}, [](const UnixConfiguration& c) { EXPECT_EQ(c.port, 65535); }},
      {{"-t", "5s"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.requestTimeout, microseconds(5000000)); }},
      {{"--precomposed-utf8-lookup", "--decomposed-utf8-lookup=yes"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.registrationFlags.load(), 0xEu); }},
      {{"--precomposed-utf8-lookup", "--decomposed-utf8-lookup", "--precomposed-utf8-lookup=0"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.registrationFlags.load(), 0xCu); }},
      {{"--read-only=true"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.registrationFlags.load(), 0x18u); }},
      {{"--fail-open-when-no-chunkservers=no"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.registrationFlags.load(), 0x0u); }},
      {{"--check-read-crc=no"}, [](const UnixConfiguration& c) { EXPECT_FALSE(c.checkReadCrc); }},
      {{"--check-read-crc=no", "--check-read-crc", "--tls=1"},
       [](const UnixConfiguration& c) {
         // The last occurrence wins, and a bare option means yes. The --tls=1 behind it keeps the
         // bare option from taking the mount point as its value.
         EXPECT_TRUE(c.checkReadCrc);
         EXPECT_TRUE(c.tls);
       }},
      {{"--prefetch-size=64MiB"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.prefetchMaxRequestSize.count(), 67108864u); }},
      {{"--prefetch-patterns=/shot_*/", "--sort-readdir=no"},
       [](const UnixConfiguration& c) {
         // A list with at least one pattern also switches sorted directory reading on, but a later
         // --sort-readdir=no still turns it off. The next case has the two in reverse order and
         // ends with sorting on.
         EXPECT_EQ(c.prefetchPatterns, "/shot_*/");
         EXPECT_FALSE(c.sortReaddir);
       }},
      {{"--sort-readdir=no", "--prefetch-patterns=/shot_*/"},
       [](const UnixConfiguration& c) { EXPECT_TRUE(c.sortReaddir); }},
      {{"--prefetch-patterns=//"},
       [](const UnixConfiguration& c) {
         // An empty list has no such side effect, so sorting stays at its default.
         EXPECT_EQ(c.prefetchPatterns, "//");
         EXPECT_FALSE(c.sortReaddir);
       }},
      {{"--hidden-options"},
       [](const UnixConfiguration& c) {
         // Asking for hidden options does not by itself request the help text; the action remains
         // a normal run.
         EXPECT_TRUE(c.hiddenOptions);
         EXPECT_EQ(c.requestedAction, RequestedAction::kRun);
       }},
      {{"--autocache-apple-double", "--object-storage-debug=yes"},
       [](const UnixConfiguration& c) {
         EXPECT_TRUE(c.autocacheAppleDouble);
         EXPECT_TRUE(c.objectStorageDebug);
       }},
      {{"--minimal-file-permissions=0000", "--minimal-directory-permissions=777",
        "--master-proxy-unix-socket-mode=01777"},
       [](const UnixConfiguration& c) {
         // "0000" is a real value that clears the minimum, and a fifth digit is needed to carry
         // the sticky bit together with a leading zero.
         EXPECT_EQ(c.minimalFilePermissions, 0);
         EXPECT_EQ(c.minimalDirectoryPermissions, 0777);
         EXPECT_EQ(c.masterProxyUnixSocketMode, 01777);
       }},
      {{"--metawatch-events=create:length"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.metawatchEvents, 0x09); }},
      {{"--metawatch-events=move"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.metawatchEvents, 0x30); }},
      {{"--metawatch-events=create,,delete"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.metawatchEvents, 0x03); }},
      {{"--metawatch-events=:"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.metawatchEvents, 0); }},
      {{"--block-files=a/b/:/c//:a/b"},
       [](const UnixConfiguration& c) {
         // Each piece gets a leading slash and loses its trailing ones, and the set drops the
         // repeat: "a/b/", "/c//" and "a/b" leave "/a/b" and "/c". A doubled slash inside a path
         // is kept, as the "/a//b" case shows.
         EXPECT_EQ(c.blockFiles, (std::set<std::string>{"/a/b", "/c"}));
       }},
      {{"--block-files=/x", "--block-files=:"},
       [](const UnixConfiguration& c) { EXPECT_TRUE(c.blockFiles.empty()); }},
      {{"--block-files=/a//b"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.blockFiles, std::set<std::string>{"/a//b"}); }},
      {{"--master-proxy-unix-socket-dir="},
       [](const UnixConfiguration& c) {
         // An empty directory counts as given, and it is not turned into the working directory
         // when paths are made absolute.
         ASSERT_TRUE(c.masterProxyUnixSocketDir.has_value());
         EXPECT_EQ(*c.masterProxyUnixSocketDir, "");
       }},
      {{"--limitGroup=anything"}, [](const UnixConfiguration&) {}},
      {{"--client-symlinks=never"},
       [](const UnixConfiguration& c) {
         // Never adds 0x60 to the default 0x8, always adds 0x20, and auto adds nothing.
         EXPECT_EQ(c.clientSymlinks, ClientSymlinks::kNever);
         EXPECT_EQ(c.registrationFlags.load(), 0x68u);
       }},
      {{"--client-symlinks=never", "--client-symlinks=yes"},
       [](const UnixConfiguration& c) {
         // Changing from never to always has to clear 0x40 as well as set 0x20; merely ORing the
         // new bits in would leave 0x68.
         EXPECT_EQ(c.clientSymlinks, ClientSymlinks::kAlways);
         EXPECT_EQ(c.registrationFlags.load(), 0x28u);
       }},
      {{"--client-symlinks=no", "--client-symlinks=auto"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.registrationFlags.load(), 0x8u); }},
      {{"--fake-uid=0", "-g", "100"},
       [](const UnixConfiguration& c) {
         // Zero is a valid user id here, so it cannot serve as a sign for "not set".
         EXPECT_EQ(c.fakeUid, 0u);
         EXPECT_EQ(c.fakeGid, 100u);
       }},
      {{"--autolock-suffixes=.doc::.xls:"},
       [](const UnixConfiguration& c) {
         // Empty pieces are skipped and the order is kept. Giving the option again replaces the
         // list instead of extending it, as the next case shows.
         EXPECT_EQ(c.autolockSuffixes, (Strings{".doc", ".xls"}));
       }},
      {{"--autolock-suffixes=.doc", "--autolock-suffixes=.ppt"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.autolockSuffixes, Strings{".ppt"}); }},
      {{"--metawatch-repeat-delay=0s", "--block-size=4KiB", "--fragment-size=512B"},
       [](const UnixConfiguration& c) {
         // A zero delay is accepted here, unlike a zero block or fragment size.
         EXPECT_EQ(c.metawatchRepeatDelay, microseconds(0));
         EXPECT_EQ(c.blockSize.count(), 4096u);
         EXPECT_EQ(c.fragmentSize.count(), 512u);
       }},
      {{"--show-real-owners=no", "--on-server"},
       [](const UnixConfiguration& c) {
         // --on-server is a bundle of settings applied at its place in the command line, so it
         // overrides the earlier --show-real-owners=no. It also changes values that have other
         // defaults, such as 15 writeback threads instead of 5.
         EXPECT_TRUE(c.showRealOwners);
         EXPECT_TRUE(c.masterProxy);
         EXPECT_TRUE(c.delayedInit);
         EXPECT_TRUE(c.cacheAcls);
         EXPECT_TRUE(c.keepRetryingAuth);
         EXPECT_TRUE(c.allowChangingPermissions);
         EXPECT_FALSE(c.showQuota);
         EXPECT_EQ(c.logFile, "syslog");
         EXPECT_EQ(c.minimalFilePermissions, 0);
         EXPECT_EQ(c.minimalDirectoryPermissions, 0);
         EXPECT_EQ(c.writebackThreads, 15u);
         EXPECT_EQ(c.clientSymlinks, ClientSymlinks::kAlways);
       }},
      {{"--on-server", "--show-real-owners=no", "--log-file=/tmp/c.log"},
       [](const UnixConfiguration& c) {
         // Options behind --on-server win over the bundle, which lets a user take it and adjust
         // single settings.
         EXPECT_FALSE(c.showRealOwners);
         EXPECT_EQ(c.logFile, "/tmp/c.log");
       }},
      {{"--local-hostname=first.second.third"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.localHostname, "first.second.third"); }},
      {{"--histogram-bucket-size=1us", "--histogram-bucket-count=1"},
       [](const UnixConfiguration& c) {
         // One is accepted for both settings, while zero is refused in the table of bad values.
         EXPECT_EQ(c.histogramBucketSize, microseconds(1));
         EXPECT_EQ(c.histogramBucketCount, 1u);
       }},
  };
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // A provider keeps state between calls, so each case gets its own.
    UnixConfigurationProvider provider;
    const auto configuration = parseWith(provider, runnable(c.args));
    c.check(*configuration);
  }
}

// The general provider allows one positional word, the mount point. The Unix one differs: it hands
// further words on to FUSE.
TEST(ConfigurationProvider, RefusesSuperfluousPositionalArguments) {
  ConfigurationProvider provider;
  Configuration configuration;
  const char* argv[] = {"lyr-client", "-H", "m", "-p", "x", "a", "b", "c"};
  try {
    provider.parse(8, argv, configuration);
    ADD_FAILURE();
  } catch (const ConfigurationException& e) {
    // The message names the first word too many, and the dots stand for the rest, here "c".
    EXPECT_STREQ(e.what(), "superfluous arguments: b ...");
  }
  ConfigurationProvider single;
  Configuration accepted;
  // The count 6 ends the same array after "a", so "b" and "c" must not be looked at although they
  // are still there.
  single.parse(6, argv, accepted);
  EXPECT_EQ(accepted.mountpoint, "a");
  EXPECT_EQ(accepted.registrationFlags.load(), 0x8u);
}

TEST(UnixConfigurationProvider, LocalHostnameFromTheSystemIsCutAtTheFirstDot) {
  char name[300] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut off.
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  const std::string system = name;
  UnixConfigurationProvider provider;
  // An empty value asks for the system's name. A name given on the command line is kept whole, as
  // "first.second.third" is in the table above.
  const auto c = parseWith(provider, runnable({"--local-hostname="}));
  // Without a dot find() returns npos, and substr() then yields the whole name.
  EXPECT_EQ(c->localHostname, system.substr(0, system.find('.')));
}

// A command line and the exact text of the exception it must cause. It serves both for values that
// cannot be converted and for records that fail the final checks.
struct ErrorCase {
  Strings args;
  std::string message;
};

TEST(UnixConfigurationProvider, RefusesBadValuesWithTheirCauses) {
  // The middle part shared by the wrapped messages; each row adds the value in front and the
  // option name behind.
  const std::string value = "' is not a correct value for the ";
  // Limits are tested one step outside: 4294967296 is one more than 32 unsigned bits hold,
  // 2147483648 one more than a signed int, and 65535B one byte short of 64 KiB. "4:" is not taken
  // as the single number 4, though "8" alone is valid. --prefetch-size passes its value on to
  // --prefetch-max-request-size, so its failure is wrapped twice. A bare
  // --double-read-ahead-threshold receives "1", which fails for want of a unit. "--help=yes" is
  // refused by the option parser itself and so has no cause line.
  const ErrorCase cases[] = {
      {{"--read-window=16:4"},
       "'16:4" + value +
           "--read-window option which expects min:max|N\n"
           "  caused by: minimum read window mustn't be greater than maximum"},
      {{"--read-window=4:"},
       "'4:" + value +
           "--read-window option which expects min:max|N\n"
           "  caused by: expected exactly 2 values separated by colons"},
      {{"--read-window=1:2:3"},
       "'1:2:3" + value +
           "--read-window option which expects min:max|N\n"
           "  caused by: expected exactly 2 values separated by colons"},
      {{"--read-window-coefficients=0.5"},
       "'0.5" + value +
           "--read-window-coefficients option which expects X:Y\n"
           "  caused by: expected exactly 2 values separated by colons"},
      {{"--read-window-coefficients=-1:0.5"},
       "'-1:0.5" + value +
           "--read-window-coefficients option which expects X:Y\n"
           "  caused by: expected 2 non-negative values"},
      {{"--min-log-severity=WARN"},
       "'WARN" + value +
           "--min-log-severity option which expects severity\n"
           "  caused by: invalid log severity: WARN"},
      {{"--double-read-ahead-threshold", "--tls"},
       "'1" + value +
           "--double-read-ahead-threshold option which expects bandwidth\n"
           "  caused by: no unit provided for data amount expression"},
      {{"--max-rush-fetch-connections-per-second=-1"},
       "'-1" + value +
           "--max-rush-fetch-connections-per-second option which expects number\n"
           "  caused by: only non-negative values accepted"},
      {{"--writeback-threads=4294967296"},
       "'4294967296" + value +
           "--writeback-threads option which expects number\n"
           "  caused by: out of range -- should be less or equal to 4294967295"},
      {{"--port=2147483648"},
       "'2147483648" + value +
           "--port option which expects number\n"
           "  caused by: out of range -- should be between-2147483648 and 2147483647"},
      {{"--prefetch-size=64"},
       "'64" + value + "--prefetch-size option which expects size\n  caused by: '64" + value +
           "--prefetch-max-request-size option which expects size\n"
           "  caused by: no unit provided for data amount expression"},
      {{"--prefetch-patterns=abc"},
       "'abc" + value +
           "--prefetch-patterns option which expects /pattern_1/.../pattern_k/\n"
           "  caused by: invalid prefetch patterns\n"
           "  caused by: invalid pattern definition for sequence prediction: 'abc' (must start "
           "and end with a slash)"},
      {{"--prefetch-patterns=/a*b*/"},
       "'/a*b*/" + value +
           "--prefetch-patterns option which expects /pattern_1/.../pattern_k/\n"
           "  caused by: invalid prefetch patterns\n"
           "  caused by: invalid pattern definition for sequence prediction: 'a*b*' (must "
           "contain only one asterisk)"},
      {{"--minimal-file-permissions=778"},
       "'778" + value +
           "--minimal-file-permissions option which expects octal-mode\n"
           "  caused by: invalid mode specification"},
      {{"--metawatch-events=Create"},
       "'Create" + value +
           "--metawatch-events option which expects event1,event2,...\n"
           "  caused by: invalid event: 'Create'. Possible events are: create, delete, move, "
           "perm, length, metafile"},
      {{"--metawatch-events=create:delete,move"},
       "'create:delete,move" + value +
           "--metawatch-events option which expects event1,event2,...\n"
           "  caused by: invalid event: 'delete,move'. Possible events are: create, delete, "
           "move, perm, length, metafile"},
      {{"--block-files=/x:/"},
       "'/x:/" + value +
           "--block-files option which expects path1:...:pathN\n"
           "  caused by: cannot block the root directory"},
      {{"--client-symlinks=Always"},
       "'Always" + value +
           "--client-symlinks option which expects always|never|auto|yes|no\n"
           "  caused by: expected 'always', 'never' or 'auto'"},
      {{"--fake-uid=00"},
       "'00" + value + "--fake-uid option which expects uid\n  caused by: malformed number"},
      {{"--fuse-option=a,=b"},
       "'a,=b" + value +
           "--fuse-option option which expects opt1,opt2,...,optN\n"
           "  caused by: FUSE option with no name"},
      {{"--help=yes"}, "--help does not allow an extra argument: yes"},
      {{"--tls=maybe"},
       "'maybe" + value +
           "--tls option which expects yes|no\n"
           "  caused by: wrong boolean value, expected 0/1, true/false, or yes/no"},
      {{"--master-connect-timeout=5"},
       "'5" + value +
           "--master-connect-timeout option which expects timeout\n"
           "  caused by: no unit provided for time interval expression"},
      // Values that would later divide by zero are refused here.
      {{"--histogram-bucket-size=0ms"},
       "'0ms" + value +
           "--histogram-bucket-size option which expects duration\n"
           "  caused by: must be greater than zero"},
      {{"--histogram-bucket-count=0"},
       "'0" + value +
           "--histogram-bucket-count option which expects count\n"
           "  caused by: must be greater than zero"},
      {{"--fragment-size=0B"},
       "'0B" + value +
           "--fragment-size option which expects size\n  caused by: must be greater than zero"},
      {{"--block-size=0KiB"},
       "'0KiB" + value +
           "--block-size option which expects size\n  caused by: must be greater than zero"},
      // Values with which the write path could never write anything, or never finish.
      {{"--writeback-threads=0"},
       "'0" + value +
           "--writeback-threads option which expects number\n"
           "  caused by: must be greater than zero"},
      {{"--write-window=0"},
       "'0" + value +
           "--write-window option which expects number\n  caused by: must be greater than zero"},
      {{"--write-buffers-max-flushed-inodes=0"},
       "'0" + value +
           "--write-buffers-max-flushed-inodes option which expects number\n"
           "  caused by: must be greater than zero"},
      {{"--max-conn-per-send-thread=0"},
       "'0" + value +
           "--max-conn-per-send-thread option which expects number\n"
           "  caused by: must be greater than zero"},
      {{"--write-buffers-max-size=65535B"},
       "'65535B" + value +
           "--write-buffers-max-size option which expects size\n"
           "  caused by: must be at least 64 KiB"},
      {{"--write-buffers-max-size=0B"},
       "'0B" + value +
           "--write-buffers-max-size option which expects size\n"
           "  caused by: must be at least 64 KiB"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    UnixConfigurationProvider provider;
    try {
      parseWith(provider, runnable(c.args));
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.message);
      // The status stays 22 through every level of wrapping, so callers may rely on it as well as
      // on the text.
      EXPECT_EQ(e.status(), LyrStatus{22});
    }
  }
}

TEST(UnixConfigurationProvider, ChecksTheSettledRecord) {
  // These command lines bypass runnable() because the missing parts are the point. Ports 0, 65536
  // and -1 are valid integers, so the option accepts them and only the final check refuses them.
  // The "--" lets "-mnt" through as a positional word, and the check then rejects it for its
  // leading dash. The Kerberos row has no password and still fails on the missing NetBIOS name.
  const ErrorCase cases[] = {
      {{"-H", "m", "-p", "x"}, "mount point argument not provided"},
      {{"-H", "m", "-p", "x", "--", "-mnt"}, "malformed mount point argument provided"},
      {{"-p", "x", "/mnt"}, "host not set"},
      {{"-H", "m", "-p", "x", "-P", "0", "/mnt"}, "invalid port value: 0"},
      {{"-H", "m", "-p", "x", "-P", "65536", "/mnt"}, "invalid port value: 65536"},
      {{"-H", "m", "-p", "x", "-P", "-1", "/mnt"}, "invalid port value: -1"},
      {{"-H", "m", "--kerberos=yes", "/mnt"},
       "Kerberos authentication requires the master server NetBIOS name"},
      {{"-p", "x", "--limitGroup"}, "--limitGroup requires an argument"},
      // A bad value is reported before a missing mount point, and that before a missing host.
      {{"--port=x"},
       "'x' is not a correct value for the --port option which expects number\n"
       "  caused by: not a number"},
      {{"-p", "x"}, "mount point argument not provided"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    UnixConfigurationProvider provider;
    try {
      parseWith(provider, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // Only the text is compared, since the rows mix errors from the option parser with errors
      // from the final checks; both are caught through their common base.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Only a path that exists and is something other than a directory is refused while parsing.
TEST(UnixConfigurationProvider, RefusesAMountPointThatExistsAndIsNotADirectory) {
  TempDir dir;
  const std::string file = dir.file("file", "");
  const std::string linkToFolder = dir / "folder-link";
  // The link is accepted because the check looks at its target and not at the link itself.
  ASSERT_EQ(::symlink(dir.path().c_str(), linkToFolder.c_str()), 0);
  // A folder, a link to one, and a path the mount itself reports as missing are taken.
  for (const std::string& taken : {dir.path().string(), linkToFolder, dir / "missing"}) {
    SCOPED_TRACE(taken);
    UnixConfigurationProvider provider;
    // The record keeps the path as typed; the link is not replaced by its target.
    EXPECT_EQ(parseWith(provider, {"-H", "m", "-p", "x", taken})->mountpoint, taken);
  }
  UnixConfigurationProvider provider;
  try {
    // An ordinary file exists but cannot be mounted on, so parse() throws and names the path.
    parseWith(provider, {"-H", "m", "-p", "x", file});
    ADD_FAILURE() << "accepted";
  } catch (const ConfigurationException& e) {
    EXPECT_EQ(e.what(), "mount point '" + file + "' is not a directory");
  }
}

TEST(UnixConfigurationProvider, HelpAndVersionSkipTheChecksButNotTheValues) {
  {
    UnixConfigurationProvider provider;
    // There is no host or mount point here, yet nothing is thrown, because a request other than
    // run skips those checks. When both are asked for, the later one wins.
    EXPECT_EQ(parseWith(provider, {"-h", "-v"})->requestedAction, RequestedAction::kVersion);
  }
  {
    UnixConfigurationProvider provider;
    EXPECT_EQ(parseWith(provider, {"-v", "-h"})->requestedAction, RequestedAction::kHelp);
  }
  {
    UnixConfigurationProvider provider;
    // The scan goes on after --help, so an unknown option behind it is still an error.
    EXPECT_THROW(parseWith(provider, {"--help", "--nope"}), OptionsHandlerException);
  }
  {
    UnixConfigurationProvider provider;
    // Setters run as usual, so a bad value is reported too, even though the port would not be
    // used.
    EXPECT_THROW(parseWith(provider, {"--help", "--port=x"}), OptionsHandlerException);
  }
  {
    // Finalisation still runs: the socket directory length is checked.
    UnixConfigurationProvider provider;
    // The slash and 60 letters make 61 characters, one over the limit.
    EXPECT_THROW(
        parseWith(provider, {"--help", "--master-proxy-unix-socket-dir=/" + std::string(60, 'd')}),
        ConfigurationException);
  }
}

TEST(UnixConfigurationProvider, BuildsTheFuseArgumentList) {
  // The built-in options come first, each left out if the user gives one of the same name, with or
  // without a value: "use_ino=1" removes "use_ino". The --on-server bundle brings big_writes and
  // use_ino itself, so the built-in ones disappear. The mount point follows, then further
  // positional words. When the master proxy is on, whether directly or through --on-server,
  // another "-o use_ino" is added at the very end. A text of commas alone adds nothing.
  const std::pair<Strings, std::string> cases[] = {
      {{"/mnt/v"}, "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR /mnt/v"},
      {{"-o", "big_writes,max_read=131072", "/mnt/v"},
       "lyr-client -o use_ino -o subtype=lyr -o fsname=LYR -o big_writes -o max_read=131072 "
       "/mnt/v"},
      {{"-o", "fsname=other,use_ino=1", "/mnt/v"},
       "lyr-client -o big_writes -o subtype=lyr -o fsname=other -o use_ino=1 /mnt/v"},
      {{"--on-server", "/mnt/v"},
       "lyr-client -o subtype=lyr -o fsname=LYR -o big_writes -o allow_other -o "
       "default_permissions -o use_ino -o max_readahead=262144 /mnt/v -o use_ino"},
      {{"-o", ",,,", "/mnt/v"},
       "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR /mnt/v"},
      {{"/mnt/v", "extra"},
       "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR /mnt/v extra"},
      {{"--", "/mnt/v", "-r"},
       "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR /mnt/v -r"},
      {{"--master-proxy=yes", ""},
       "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR  -o use_ino"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(joined(args));
    UnixConfigurationProvider provider;
    Strings full{"-H", "m", "-p", "x"};
    full.insert(full.end(), args.begin(), args.end());
    // The invoked name differs on purpose: the expected lists start with "lyr-client" whatever
    // argv[0] says.
    parseWith(provider, full, "/usr/local/bin/other-name");
    // The list is built by parse(), so it is read afterwards.
    EXPECT_EQ(joined(provider.fuseArguments()), expected);
  }
}

TEST(UnixConfigurationProvider, ReadOnlyFuseMountsSetTheReadOnlyFlag) {
  // The last of ro and rw decides, so "ro" then "rw" mounts writable. A "-r" among the words
  // passed on to FUSE counts as well, and with neither the flag stays clear.
  const std::pair<Strings, bool> cases[] = {
      {{"-o", "ro"}, true},
      {{"-o", "ro,noatime"}, true},
      {{"-o", "ro", "-o", "rw"}, false},
      {{"-o", "rw", "-o", "ro"}, true},
      {{"-o", "rw"}, false},
      {{"--", "/mnt", "-r"}, true},
      {{}, false},
  };
  for (const auto& [args, readOnly] : cases) {
    SCOPED_TRACE(joined(args));
    UnixConfigurationProvider provider;
    Strings full{"-H", "m", "-p", "x"};
    full.insert(full.end(), args.begin(), args.end());
    // The row ending in "-r" already has its mount point, and it must stay last to reach FUSE as a
    // positional word.
    if (full.back() != "-r") full.push_back("/mnt");
    const auto c = parseWith(provider, full);
    // Only the read-only bit is looked at, since the flag word also holds the default 0x8.
    EXPECT_EQ((c->registrationFlags.load() & kRegistrationReadOnly) != 0, readOnly);
    EXPECT_EQ(c->mountpoint, "/mnt");
  }
}

TEST(UnixConfigurationProvider, MakesFilePathsAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // Relative paths are resolved against the directory of the test process, so the expected values
  // are built from it.
  const std::string here = cwd;
  UnixConfigurationProvider provider;
  const auto c = parseWith(
      provider, runnable({"--oplog-file=log.txt", "--event-file=/abs/e", "--tls-ca-file=ca.pem",
                          "--tls-ca-dir=cas", "--master-proxy-unix-socket-dir=sock"}));
  EXPECT_EQ(c->oplogFile, here + "/log.txt");
  // A path that is already absolute is left as it is.
  EXPECT_EQ(c->eventFile, "/abs/e");
  EXPECT_EQ(c->tlsCaFile, here + "/ca.pem");
  EXPECT_EQ(c->tlsCaDir, here + "/cas");
  EXPECT_EQ(*c->masterProxyUnixSocketDir, here + "/sock");

  // An option that was not given must stay empty; prefixing it would turn "no CA file" into the
  // working directory.
  UnixConfigurationProvider empty;
  EXPECT_EQ(parseWith(empty, runnable({}))->tlsCaFile, "");
}

TEST(UnixConfigurationProvider, LimitsTheUnixSocketDirectoryTo60Characters) {
  {
    UnixConfigurationProvider provider;
    // A slash and 59 letters are exactly 60 characters, the longest path accepted. It is already
    // absolute, so the working directory adds nothing to its length.
    const std::string sixty = "/" + std::string(59, 'd');
    EXPECT_EQ(*parseWith(provider, runnable({"--master-proxy-unix-socket-dir=" + sixty}))
                   ->masterProxyUnixSocketDir,
              sixty);
  }
  UnixConfigurationProvider provider;
  try {
    // One letter more gives 61 characters, and parsing fails instead of cutting the path.
    parseWith(provider, runnable({"--master-proxy-unix-socket-dir=/" + std::string(60, 'd')}));
    ADD_FAILURE();
  } catch (const ConfigurationException& e) {
    EXPECT_STREQ(e.what(), "Unix socket directory path too long");
  }
}

TEST(UnixConfigurationProvider, UsageTextNamesTheProgramAsInvoked) {
  UnixConfigurationProvider provider;
  // The name is a temporary that is gone when usageText() runs, so this also needs the provider's
  // own copy.
  parseWith(provider, {"--help"}, "/opt/bin/lyr-client");
  const std::string usage = provider.usageText(false);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(usage.rfind("/opt/bin/lyr-client - LYR native client program\n\n"
                        "usage: /opt/bin/lyr-client [options...] mountpoint\n\n"
                        "where options are:\n\n\n  -H, --host=name",
                        0),
            0u);
  // Hidden options are absent from the normal usage text and appear only when the argument is
  // true.
  EXPECT_EQ(usage.find("place-mandatory-range-locks"), std::string::npos);
  EXPECT_NE(provider.usageText(true).find("place-mandatory-range-locks"), std::string::npos);
}

TEST(UnixConfigurationProvider, AnEmptyArgumentVectorKeepsTheDefaultProgramName) {
  const char* argv[] = {nullptr};
  UnixConfigurationProvider provider;
  try {
    // With a count of zero even argv[0] must not be used as a name; here it is null.
    provider.parse(0, argv);
    ADD_FAILURE();
  } catch (const ConfigurationException& e) {
    EXPECT_STREQ(e.what(), "mount point argument not provided");
  }
  // The text can still be asked for after parse() has thrown, and it falls back on the built-in
  // name.
  EXPECT_EQ(provider.usageText(false).rfind("lyr-client - LYR native client program\n\n"
                                            "usage: lyr-client [options...] mountpoint",
                                            0),
            0u);
}

TEST(UnixConfigurationProvider, KeepsWhereEveryCommandLinePasswordStandsForWiping) {
  UnixConfigurationProvider provider;
  // argv: 0 program, 1 -H, 2 m, 3 -pfirst, 4 --password, 5 second, 6 --password=third, 7 -Hfourth,
  // 8 -p, 9 -fifth (a value that looks like an option), 10 /mnt.
  const auto c = parseWith(provider, {"-H", "m", "-pfirst", "--password", "second\r",
                                      "--password=third", "-Hfourth", "-p", "-fifth", "/mnt"});
  EXPECT_EQ(c->password, "-fifth");  // a command-line password is used unchanged
  std::vector<std::pair<int, size_t>> positions;
  for (const SecretArgument& secret : provider.secretArguments()) {
    positions.emplace_back(secret.index, secret.offset);
  }
  // Every password is recorded, including those a later one replaces, since each remains readable
  // in argv. Offset 2 skips "-p" and 11 skips "--password=", while a value in a word of its own
  // starts at 0. "-Hfourth" is a host and does not appear. Indices count the program name as 0,
  // the same form that wipeSecretArguments takes.
  EXPECT_EQ(positions, (std::vector<std::pair<int, size_t>>{{3, 2}, {5, 0}, {6, 11}, {9, 0}}));
}

// Gives each test a temporary directory and a provider. The command line it builds has no -p, so
// the password has to come from the file.
class PasswordFileTest : public ::testing::Test {
 protected:
  // The extra words go between the file option and the mount point. Call it once per test, since
  // the provider keeps state; tests that need a second parse create another provider.
  std::unique_ptr<UnixConfiguration> parseFile(const std::string& path, Strings extra = {}) {
    Strings args{"-H", "m", "--password-file", path};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("/mnt");
    return parseWith(provider_, args);
  }

  TempDir dir_;
  UnixConfigurationProvider provider_;
};

TEST_F(PasswordFileTest, ReadsTheWholeFileWithoutTrailingLineEnds) {
  // The carriage return and both line feeds at the end are removed, so a file saved by an editor
  // gives the bare password.
  const auto c = parseFile(dir_.file("pw", "s3cret\r\n\n", 0600));
  EXPECT_EQ(c->password, "s3cret");
  // An empty refusal text means that the file was accepted.
  EXPECT_EQ(provider_.passwordFileRefusal(), "");
}

TEST_F(PasswordFileTest, AcceptsGroupBitsAndAnEmptyFile) {
  // Group read permission is no reason to refuse, and the line feed between the two lines stays
  // part of the password.
  EXPECT_EQ(parseFile(dir_.file("pw", "a\nb\n", 0640))->password, "a\nb");
  UnixConfigurationProvider other;
  Strings args{"-H", "m", "--password-file", dir_.file("empty", "", 0600), "/mnt"};
  // An empty file yields an empty password without a refusal, so an empty password alone does not
  // show that something went wrong.
  EXPECT_EQ(parseWith(other, args)->password, "");
  EXPECT_EQ(other.passwordFileRefusal(), "");
}

TEST_F(PasswordFileTest, RefusesFilesOthersCanReach) {
  // One mode each for read, write and execute by others, then the common 0644; a single such bit
  // is enough to refuse the file.
  for (mode_t mode : {0604, 0602, 0601, 0644}) {
    SCOPED_TRACE(mode);
    UnixConfigurationProvider provider;
    Strings args{"-H", "m", "--password-file", dir_.file("open", "pw\n", mode), "/mnt"};
    // parse() does not throw for a refused file. It returns a record without the password, so the
    // caller has to ask passwordFileRefusal() before using it.
    const auto c = parseWith(provider, args);
    EXPECT_EQ(provider.passwordFileRefusal(), "Password file is world-accessible");
    EXPECT_EQ(c->password, "");  // never read
  }
}

TEST_F(PasswordFileTest, RefusesWhatIsNotARegularFileOfSensibleSize) {
  // A directory can be opened for reading, so a successful open alone does not show that the path
  // is an ordinary file.
  parseFile(dir_.path().string());
  EXPECT_EQ(provider_.passwordFileRefusal(), "Password file is not a regular file");

  const std::string fifo = dir_ / "fifo";
  // The FIFO has no writer, and a plain blocking open for reading would wait for one forever, so a
  // change to how the file is opened can make this test hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UnixConfigurationProvider fifoProvider;
  parseWith(fifoProvider, {"-H", "m", "--password-file", fifo, "/mnt"});
  EXPECT_EQ(fifoProvider.passwordFileRefusal(), "Password file is not a regular file");

  UnixConfigurationProvider bigProvider;
  // One byte over 64 KiB; the content is dropped entirely, not cut to the limit.
  const std::string big = dir_.file("big", std::string(64 * 1024 + 1, 'x'), 0600);
  EXPECT_EQ(parseWith(bigProvider, {"-H", "m", "--password-file", big, "/mnt"})->password, "");
  EXPECT_EQ(bigProvider.passwordFileRefusal(), "Password file is too large");

  UnixConfigurationProvider limitProvider;
  // Exactly 65536 bytes are still accepted and returned in full.
  const std::string limit = dir_.file("limit", std::string(64 * 1024, 'x'), 0600);
  EXPECT_EQ(
      parseWith(limitProvider, {"-H", "m", "--password-file", limit, "/mnt"})->password.size(),
      64u * 1024);
}

TEST_F(PasswordFileTest, AMissingFileFailsTheReadOrTheCheck) {
  const std::string missing = dir_ / "missing";
  try {
    // Without another password the file is needed, so failing to open it throws instead of leaving
    // a refusal text.
    parseFile(missing);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "error opening password file");
  }
  // With the password on the command line the file is not read, but it is still examined.
  UnixConfigurationProvider provider;
  const auto c =
      parseWith(provider, {"-H", "m", "-p", "given", "--password-file", missing, "/mnt"});
  EXPECT_EQ(c->password, "given");
  // The reason includes the system's own error text, here the one for a missing file.
  EXPECT_EQ(provider.passwordFileRefusal(),
            "Can't stat() password file: No such file or directory");
}

TEST_F(PasswordFileTest, AFileThatCannotBeOpenedIsStillExaminedByItsPath) {
  // A socket cannot be opened, but its status can be read.
  const std::string socketPath = dir_ / "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address has a small fixed array for the path. A long temporary directory stops the test
  // here, before the copy could overrun it, and the strict comparison leaves room for the
  // terminating null.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket's entry in the file system, which is what the provider will find at
  // that path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const auto c =
      parseWith(provider_, {"-H", "m", "-p", "given", "--password-file", socketPath, "/mnt"});
  ::close(fd);
  EXPECT_EQ(c->password, "given");
  // The refusal names the kind of file and not the failed open, so the status must have been taken
  // from the path.
  EXPECT_EQ(provider_.passwordFileRefusal(), "Password file is not a regular file");
}

TEST_F(PasswordFileTest, IsReadEvenWithKerberos) {
  // The NetBIOS name is needed because Kerberos without it fails the final checks, which would
  // hide whether the file was read.
  const auto c = parseFile(dir_.file("pw", "k\n", 0600), {"--kerberos", "--master-netbios-name=N"});
  EXPECT_EQ(c->password, "k");
}

}  // namespace
}  // namespace lyr
