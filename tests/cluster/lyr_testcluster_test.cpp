// The lyr-testcluster program: help text, address lines, admin interface and clean stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/network_address.h"
#include "protocol/packet.h"
#include "protocol/record_serialization.h"
#include "protocol/session_messages.h"
#include "tests/cluster/wire_test_client.h"
#include "tests/support/tls_test_server.h"

namespace lyr::test {
namespace {

// lyr-testcluster as a child in its own process group, its standard output on a pipe.
class ClusterProcess {
 public:
  // Forks and runs the program with its standard output on the pipe. If the program cannot be run
  // the child exits with 127, which a test sees as output that ends early.
  explicit ClusterProcess(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      std::string program = LYR_TESTCLUSTER_BIN;
      argv.push_back(program.data());
      for (auto& argument : arguments) argv.push_back(argument.data());
      // execv() needs the null at the end. The other pointers refer to strings that live until the
      // program is replaced.
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now. Otherwise reading would not reach the end of
    // output after the child exits.
    out_ = out[0];
  }
  ~ClusterProcess() {
    // Skipped after stop(), which has already reaped the child. The negative pid kills the whole
    // process group, including children the program started in it.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of standard output; none at its end.
  std::optional<std::string> readLine() {
    while (true) {
      // Looks in the buffer before reading, because one read may bring several lines.
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd fd{out_, POLLIN, 0};
      // Waits at most 20 seconds for more output; a timeout counts as the end, so a silent child
      // cannot hang the test.
      if (::poll(&fd, 1, 20000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads "<role> 127.0.0.1:<port>" lines until `lastRole` has been printed.
  std::map<std::string, NetworkAddress> readAddresses(const std::string& lastRole) {
    std::map<std::string, NetworkAddress> addresses;
    while (true) {
      std::optional<std::string> next = readLine();
      // The output ended before `lastRole` came. The caller gets what was read and notices by the
      // number of entries.
      if (!next) break;
      const std::string& line = *next;
      size_t blank = line.find(' ');
      addresses[line.substr(0, blank)] = NetworkAddress::parse(line.substr(blank + 1));
      if (line.substr(0, blank) == lastRole) break;
    }
    return addresses;
  }

  // Sends `signal` and returns the exit status.
  int stop(int signal) {
    ::kill(pid_, signal);
    // Receives the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that no child is left to kill or wait for.
    pid_ = -1;
    return status;
  }

  // Collects lines until the output ends, so it suits runs that finish by themselves, such as
  // --help.
  std::string allOutput() {
    std::string all;
    while (auto line = readLine()) all += *line + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// One admin connection: a line out, a line back.
class AdminClient {
 public:
  explicit AdminClient(const NetworkAddress& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address.ip);
    peer.sin_port = htons(address.port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
      throw std::runtime_error("cannot connect to the admin port");
    }
  }
  ~AdminClient() { ::close(fd_); }

  // Sends one command and reads its reply a byte at a time, so that nothing after the newline is
  // taken. The newline is not part of the result.
  std::string command(const std::string& line) {
    std::string text = line + "\n";
    writeAll(fd_, text.data(), text.size());
    std::string reply;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
};

TEST(LyrTestclusterTest, HelpDocumentsTheOptions) {
  ClusterProcess process({"--help"});
  std::string help = process.allOutput();
  for (const char* option : {"--shadows", "--chunk-size-bits", "--port", "--non-ha", "--version",
                             "--users-file", "--tls", "--kerberos", "--keytab", "--admin-port",
                             "--chunkservers", "--layout", "--memory-limit",
                             "promote", "fault", "script"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(help.find(option), std::string::npos);
  }
  // The program is already finishing when its output ends. A raw status of 0 means that it exited
  // by itself with 0.
  EXPECT_EQ(process.stop(SIGTERM), 0);
}

TEST(LyrTestclusterTest, BadOptionFailsWithStatusTwo) {
  ClusterProcess process({"--shadows", "many"});
  // Signal 0 delivers nothing, so this only waits for the program to exit by itself.
  int status = process.stop(0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(LyrTestclusterTest, ServesAndStopsCleanlyOnEachSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ClusterProcess process({"--shadows", "2", "--chunk-size-bits", "18", "--admin-port", "0"});
    auto addresses = process.readAddresses("admin");
    // The advertiser, the master, two shadows and the admin interface.
    ASSERT_EQ(addresses.size(), 5u);
    for (const char* role : {"advertiser", "master", "shadow1", "shadow2", "admin"}) {
      EXPECT_EQ(addresses.count(role), 1u) << role;
    }

    WireTestClient master(addresses["master"]);
    NetworkPacket bits = master.exchange(buildVersionedPacket(4005, 0));
    ASSERT_EQ(bits.size(), 13u);
    // The last byte of the 13-byte reply holds the chunk size bits given on the command line.
    EXPECT_EQ(bits.bytes()[12], 18);

    AdminClient admin(addresses["admin"]);
    EXPECT_EQ(admin.command("chunk-size-bits 12"), "ok");
    // The same connection sees the value the admin command has just set.
    EXPECT_EQ(master.exchange(buildVersionedPacket(4005, 0)).bytes()[12], 12);
    EXPECT_EQ(admin.command("promote 2"), "ok");
    // The old master now refuses what only a master serves.
    EXPECT_EQ(master.exchange(buildVersionedPacket(4005, 0)).header().type, 4012u);
    EXPECT_EQ(admin.command("fault master 4005 error 57 uses 1"), "ok 1");
    EXPECT_EQ(admin.command("nonsense"), "error unknown command: nonsense");
    // 256 is one above the largest chunk size exponent.
    EXPECT_EQ(admin.command("chunk-size-bits 256"), "error bad number: 256");
    EXPECT_EQ(admin.command("sessions"), "ok");

    int status = process.stop(signal);
    ASSERT_TRUE(WIFEXITED(status));
    // A stop by signal is an ordinary exit with 0, not death by that signal.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(LyrTestclusterTest, StartsWholeWithItsChunkServersFromTheCommandLine) {
  // The layout ec:2+1 needs 2 + 1 = 3 chunk servers, exactly as many as are started.
  ClusterProcess process({"--chunkservers", "3", "--layout", "ec:2+1", "--memory-limit", "1MiB",
                          "--session-lifetime", "1000", "--s3"});
  auto addresses = process.readAddresses("s3");
  // The advertiser, the master, three chunk servers and the S3 endpoint; no shadows were asked
  // for.
  ASSERT_EQ(addresses.size(), 6u);
  for (const char* role :
       {"advertiser", "master", "chunkserver0", "chunkserver1", "chunkserver2", "s3"}) {
    SCOPED_TRACE(role);
    ASSERT_EQ(addresses.count(role), 1u);
    WireTestClient connected(addresses[role]);  // each accepts connections once its line is out
  }
  WireTestClient master(addresses["master"]);
  NetworkPacket list = master.exchange(cltoma::listChunkservers::build());
  EXPECT_EQ(list.header().type, 1550u);
  EXPECT_EQ(process.stop(SIGTERM), 0);
}

TEST(LyrTestclusterTest, ALayoutWiderThanTheChunkServersIsRefused) {
  ClusterProcess process({"--chunkservers", "2", "--layout", "ec:2+1"});
  int status = process.stop(0);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 1 and not 2: the options parse correctly one by one, and the refusal of three parts on
  // two servers comes when the cluster is set up.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace lyr::test
