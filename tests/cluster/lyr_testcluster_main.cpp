// lyr-testcluster: runs a local LYR test cluster until SIGTERM or SIGINT. Prints one
// "<role> 127.0.0.1:<port>" line per server once it accepts connections (and one for the admin
// interface), then serves.
#include <getopt.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/cluster/admin_commands.h"
#include "tests/cluster/chunk_admin_commands.h"
#include "tests/cluster/chunk_store.h"
#include "tests/cluster/s3_endpoint.h"
#include "tests/cluster/session_admin_commands.h"
#include "tests/cluster/admin_server.h"
#include "tests/cluster/test_cluster.h"

namespace {

// Ends with the heading of the admin commands because main() prints the command lists of the admin
// modules straight after it.
const char* const kUsage =
    "usage: lyr-testcluster [options]\n"
    "\n"
    "Runs a local LYR cluster (topology advertiser, master, shadows) on 127.0.0.1 until\n"
    "SIGTERM or SIGINT. Prints one \"<role> 127.0.0.1:<port>\" line per server once it accepts\n"
    "connections: advertiser, master, shadow1, ..., chunkserver0, ..., and admin when the admin\n"
    "interface is on.\n"
    "\n"
    "options:\n"
    "  -h, --help                 this text\n"
    "  --shadows <n>              number of shadow servers (default 0)\n"
    "  --chunk-size-bits <n>      chunk size of 2^n bytes, n in 0..255 (default 26)\n"
    "  --port <port>              advertiser port (default 0: any free port)\n"
    "  --server-port <port>       port of the next metadata server, master first (repeatable)\n"
    "  --non-ha                   one server below 2.11.0 that is the master itself\n"
    "  --version <x.y.z>          version of every component (default 5.13.1; non-HA 2.10.0)\n"
    "  --users-file <file>        accepted users, one \"user:password\" per line\n"
    "                             (default: every user and password is accepted)\n"
    "  --tls                      accept TLS around registration\n"
    "  --tls-cert <file>          server certificate chain, PEM (default: the test PKI's)\n"
    "  --tls-key <file>           server key, PKCS#8 PEM (default: the test PKI's)\n"
    "  --kerberos                 accept Kerberos registration\n"
    "  --keytab <file>            service keytab (default: KRB5_KTNAME)\n"
    "  --chunkservers <n>         chunk servers to start (default 0)\n"
    "  --layout <layout>          layout of new files: copies:<n> or ec:<k>+<m> (default copies:1)\n"
    "  --memory-limit <size>      most bytes the chunk servers keep, as <n>[KiB|MiB|GiB]; past it\n"
    "                             chunk writes fail with \"No space left\" (default 1GiB; 0: none)\n"
    "  --reserve-memory <size>    fault in memory for this many bytes of blocks before serving, so\n"
    "                             that storing them later faults no page (for benchmarks)\n"
    "  --session-lifetime <ms>    how long a session outlives its connections (default 60000)\n"
    "  --s3                       start the S3 endpoint of tools/s3 (prints an \"s3\" line)\n"
    "  --admin-port <port>        admin interface: text commands, one per line, answered\n"
    "                             \"ok\" or \"error <text>\" (0: any free port; default off)\n"
    "\n"
    "admin commands:\n";

// Parses a decimal number of at most `max` that must fill the whole text; `what` names it in the
// error. For "12x" std::stoull stops after 2 of 3 characters, so the lengths differ and the text
// is refused.
uint64_t parseNumber(const char* text, uint64_t max, const char* what) {
  std::string value(text);
  size_t used = 0;
  unsigned long long number = 0;
  try {
    number = std::stoull(value, &used, 10);
  } catch (const std::exception&) {
    // Empty text, text without digits and values too large for stoull all end up in the one error
    // below.
    used = 0;
  }
  // The minus sign needs its own test, since stoull accepts it and wraps: "-1" would become the
  // largest value. An empty text stops at the first condition, before value[0] is looked at.
  if (used == 0 || used != value.size() || value[0] == '-' || number > max) {
    throw std::invalid_argument(std::string("bad ") + what + ": " + value);
  }
  return number;
}

// Reads a byte count with an optional unit. "1MiB" matches the suffix MiB, leaves "1" and gives 1
// * 2^20 = 1048576; plain digits are bytes.
uint64_t parseSize(const std::string& text) {
  // "B" must come last, because the other units end in it too: tried first, it would take "1MiB"
  // and leave "1Mi".
  static const std::pair<const char*, uint64_t> kUnits[] = {
      {"GiB", uint64_t{1} << 30}, {"MiB", uint64_t{1} << 20}, {"KiB", uint64_t{1} << 10}, {"B", 1}};
  for (const auto& [unit, scale] : kUnits) {
    std::string suffix(unit);
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      // The limit is divided by the unit so that the product below cannot overflow. For GiB the
      // largest number accepted is 2^34 - 1.
      uint64_t number = parseNumber(text.substr(0, text.size() - suffix.size()).c_str(),
                                    UINT64_MAX / scale, "size");
      return number * scale;
    }
  }
  return parseNumber(text.c_str(), UINT64_MAX, "size");
}

// Accepts exactly three numbers with dots between them. The bounds are those of the 16-bit and
// 8-bit fields, so the casts lose nothing.
lyr::LyrVersion parseVersion(const std::string& text) {
  unsigned major = 0, minor = 0, micro = 0;
  char end = 0;
  // The final %c is there to catch trailing text: "5.13.1" converts 3 items, "5.13.1x" converts 4
  // and "5.13" only 2.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &micro, &end) != 3 ||
      major > 65535 || minor > 255 || micro > 255) {
    throw std::invalid_argument("bad version: " + text);
  }
  return lyr::LyrVersion{static_cast<uint16_t>(major), static_cast<uint8_t>(minor),
                         static_cast<uint8_t>(micro)};
}

// Adds the file's users to `passwords`; for a user named twice the later line wins. Blank lines
// and lines starting with # are skipped.
void readUsersFile(const std::string& file, std::map<std::string, std::string>& passwords) {
  std::ifstream in(file);
  if (!in) throw std::invalid_argument("cannot read the users file " + file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      throw std::invalid_argument("users file lines are user:password");
    }
    // Only the first colon separates, so "user:a:b" gives the password "a:b". The password may be
    // empty, the user name may not.
    passwords[line.substr(0, colon)] = line.substr(colon + 1);
  }
}

// The parsed command line. `options` goes to the cluster's constructor, while main() applies the
// remaining fields around it.
struct Arguments {
  lyr::test::TestCluster::Options options;
  // Optional because 0 is a meaningful value here: it asks for any free port, while an empty value
  // means no admin interface.
  std::optional<uint16_t> adminPort;
  std::optional<std::chrono::milliseconds> sessionLifetime;
  uint64_t reservedMemory = 0;
  bool s3 = false;
  bool help = false;
};

// One GiB, the figure the help text gives for --memory-limit.
constexpr uint64_t kDefaultMemoryLimit = uint64_t{1} << 30;

Arguments parseArguments(int argc, char** argv) {
  // Starts at 1000 so that no long-only option can collide with a character code getopt_long
  // returns, such as 'h' or '?'.
  enum {
    kShadows = 1000, kChunkSizeBits, kPort, kServerPort, kNonHa, kVersion, kUsersFile, kTls,
    kTlsCert, kTlsKey, kKerberos, kKeytab, kAdminPort, kChunkservers, kLayout, kMemoryLimit,
    kSessionLifetime, kS3, kReserveMemory,
  };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"shadows", required_argument, nullptr, kShadows},
      {"chunk-size-bits", required_argument, nullptr, kChunkSizeBits},
      {"port", required_argument, nullptr, kPort},
      {"server-port", required_argument, nullptr, kServerPort},
      {"non-ha", no_argument, nullptr, kNonHa},
      {"version", required_argument, nullptr, kVersion},
      {"users-file", required_argument, nullptr, kUsersFile},
      {"tls", no_argument, nullptr, kTls},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"kerberos", no_argument, nullptr, kKerberos},
      {"keytab", required_argument, nullptr, kKeytab},
      {"admin-port", required_argument, nullptr, kAdminPort},
      {"chunkservers", required_argument, nullptr, kChunkservers},
      {"layout", required_argument, nullptr, kLayout},
      {"memory-limit", required_argument, nullptr, kMemoryLimit},
      {"reserve-memory", required_argument, nullptr, kReserveMemory},
      {"session-lifetime", required_argument, nullptr, kSessionLifetime},
      {"s3", no_argument, nullptr, kS3},
      {nullptr, 0, nullptr, 0},
  };
  Arguments arguments;
  auto& o = arguments.options;
  o.storeLimit = kDefaultMemoryLimit;
  // Silences getopt's own message; the default case below reports the error instead.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h': arguments.help = true; break;
      case kShadows: o.shadows = static_cast<int>(parseNumber(optarg, 64, "shadow count")); break;
      case kChunkSizeBits:
        o.chunkSizeBits = static_cast<uint8_t>(parseNumber(optarg, 255, "chunk-size bits"));
        break;
      case kPort: o.advertiserPort = static_cast<uint16_t>(parseNumber(optarg, 65535, "port")); break;
      case kServerPort:
        // Each use adds a port, so the order on the command line decides which server gets which,
        // the master first.
        o.serverPorts.push_back(static_cast<uint16_t>(parseNumber(optarg, 65535, "port")));
        break;
      case kNonHa: o.nonHa = true; break;
      case kVersion: o.version = parseVersion(optarg); break;
      // The file is read while parsing, so an unreadable one counts as a bad command line and ends
      // with status 2.
      case kUsersFile: readUsersFile(optarg, o.passwords); break;
      case kTls: o.tls = true; break;
      case kTlsCert: o.tlsCertFile = optarg; break;
      case kTlsKey: o.tlsKeyFile = optarg; break;
      case kKerberos: o.kerberos = true; break;
      case kKeytab: o.keytab = optarg; break;
      case kAdminPort:
        arguments.adminPort = static_cast<uint16_t>(parseNumber(optarg, 65535, "port"));
        break;
      case kChunkservers:
        o.chunkservers = static_cast<int>(parseNumber(optarg, 256, "chunk-server count"));
        break;
      case kLayout: o.layout = lyr::test::ChunkLayout::parse(optarg); break;
      case kMemoryLimit: o.storeLimit = parseSize(optarg); break;
      case kReserveMemory: arguments.reservedMemory = parseSize(optarg); break;
      case kS3: arguments.s3 = true; break;
      case kSessionLifetime:
        // At most 86,400,000 ms, which is 24 hours.
        arguments.sessionLifetime =
            std::chrono::milliseconds(parseNumber(optarg, 86'400'000, "session lifetime"));
        break;
      default:
        // optind has already moved past the element that failed, hence the step back.
        throw std::invalid_argument(std::string("unknown option or missing value: ") +
                                    argv[optind - 1]);
    }
  }
  // Words that are not options remain after the loop from optind on. The program takes none.
  if (optind < argc) throw std::invalid_argument(std::string("unexpected argument: ") + argv[optind]);
  return arguments;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the cluster cannot be set up, and 0 after the help
// text or a stop by signal.
int main(int argc, char** argv) {
  Arguments arguments;
  try {
    arguments = parseArguments(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lyr-testcluster: " << e.what() << "\n" << "try lyr-testcluster --help\n";
    return 2;
  }
  // Looked at only after the whole command line has been parsed, so --help beside a malformed
  // option still ends with status 2.
  if (arguments.help) {
    std::cout << kUsage << lyr::test::kAdminHelp << lyr::test::kChunkAdminHelp
              << lyr::test::kSessionAdminHelp;
    return 0;
  }
  // Every thread inherits the blocked signals; the main thread takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  try {
    // Done before the cluster exists, so that the memory is in place before the first request is
    // served.
    lyr::test::reserveBlockMemory(arguments.reservedMemory);
    lyr::test::TestCluster cluster(arguments.options);
    // Set before the address lines are printed, so a client that waits for them finds the lifetime
    // in force.
    if (arguments.sessionLifetime) cluster.setSessionLifetime(*arguments.sessionLifetime);
    // Declared after the cluster it works on and therefore destroyed before it. The same holds for
    // the S3 endpoint below.
    std::unique_ptr<lyr::test::AdminServer> admin;
    if (arguments.adminPort) {
      admin = std::make_unique<lyr::test::AdminServer>(cluster, *arguments.adminPort);
    }
    for (const auto& [role, address] : cluster.addressLines()) {
      std::cout << role << " " << address.toString() << "\n";
    }
    std::unique_ptr<lyr::test::S3Endpoint> s3;
    if (arguments.s3) {
      s3 = std::make_unique<lyr::test::S3Endpoint>();
      cluster.attachS3Endpoint(*s3);
      std::cout << "s3 " << s3->address().toString() << "\n";
    }
    // Printed last, so a reader that has seen the admin line has seen all the others.
    if (admin) std::cout << "admin 127.0.0.1:" << admin->port() << "\n";
    // Output to a pipe is buffered in blocks. Without the flush a parent process waiting for the
    // lines would not see them while this one sleeps in sigwait().
    std::cout.flush();
    int received = 0;
    // Returns once one of the two blocked signals arrives. Leaving the try block then tears down
    // the S3 endpoint, the admin interface and the cluster, in that order.
    sigwait(&signals, &received);
    std::cerr << "lyr-testcluster: stopping on signal " << received << "\n";
  } catch (const std::exception& e) {
    std::cerr << "lyr-testcluster: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
