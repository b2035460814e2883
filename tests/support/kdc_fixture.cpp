/*
 * Builds a throw-away Kerberos realm and runs its KDC as a child process. The constructor picks a
 * port, writes the configuration files, fills the database and keytabs, then starts the KDC and
 * waits until it accepts connections; each step needs the files or the port of those before it.
 * Afterwards a test calls useRealm() to point its own environment at the realm, and then
 * kinitUser(), whose kinit command inherits that environment.
 */
#include "tests/support/kdc_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_pki.h"

namespace lyr::test {

uint16_t findFreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to choose a free one; getsockname() then reads back
  // its choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

bool acceptsTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

KdcFixture::KdcFixture() {
  try {
    port_ = findFreeLoopbackPort();
    writeConfiguration();
    createDatabase();
    startKdc();
  } catch (...) {
    // The destructor does not run when the constructor throws, so a KDC already started is stopped
    // and reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    throw;
  }
}

KdcFixture::~KdcFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void KdcFixture::writeConfiguration() {
  const std::string kdc = "127.0.0.1:" + std::to_string(port_);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the Kerberos tools read them. The DNS look-ups are off to keep the realm independent of
  // the machine's network, and the preference limit of 1 makes clients try TCP first.
  std::ofstream(dir_ + "/krb5.conf")
      << "[libdefaults]\n"
      << "  default_realm = " << kRealm << "\n"
      << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
      << "  dns_canonicalize_hostname = false\n  rdns = false\n"
      << "  udp_preference_limit = 1\n"
      << "[realms]\n  " << kRealm << " = {\n    kdc = " << kdc << "\n  }\n"
      << "[domain_realm]\n  .lyr.test = " << kRealm << "\n";
  std::ofstream(dir_ + "/kdc.conf")
      << "[kdcdefaults]\n  kdc_ports = " << port_ << "\n  kdc_tcp_ports = " << port_ << "\n"
      << "[realms]\n  " << kRealm << " = {\n"
      << "    database_name = " << dir_ << "/principal\n"
      << "    key_stash_file = " << dir_ << "/stash\n"
      << "    acl_file = " << dir_ << "/kadm5.acl\n"
      << "    kdc_tcp_listen = 127.0.0.1:" << port_ << "\n"
      << "    kdc_listen = 127.0.0.1:" << port_ << "\n"
      << "  }\n"
      << "[logging]\n  kdc = FILE:" << dir_ << "/kdc.log\n";
  std::ofstream(dir_ + "/kadm5.acl") << "";
}

void KdcFixture::createDatabase() {
  const std::string env =
      "KRB5_CONFIG=" + configFile() + " KRB5_KDC_PROFILE=" + dir_ + "/kdc.conf ";
  const std::string service = std::string("lyr/") + kServiceHost;
  // The -s option stashes the master key in a file, so that the KDC can start without asking for
  // the password.
  runOrThrow(env + "/usr/sbin/kdb5_util create -s -r " + kRealm + " -P lyr-master-key");
  runOrThrow(env + "/usr/sbin/kadmin.local -r " + kRealm + " -q 'addprinc -randkey " + service +
             "'");
  runOrThrow(env + "/usr/sbin/kadmin.local -r " + kRealm + " -q 'addprinc -randkey " + kUser +
             "'");
  // ktadd comes after addprinc because the principal must exist; it also gives the principal new
  // random keys and writes those to the keytab.
  runOrThrow(env + "/usr/sbin/kadmin.local -r " + kRealm + " -q 'ktadd -k " + serviceKeytab() +
             " " + service + "'");
  runOrThrow(env + "/usr/sbin/kadmin.local -r " + kRealm + " -q 'ktadd -k " + userKeytab() +
             " " + kUser + "'");
}

void KdcFixture::startKdc() {
  const std::string config = configFile();
  const std::string profile = dir_ + "/kdc.conf";
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed for krb5kdc");
  }
  // With -n the KDC stays in the foreground, so pid_ is the KDC itself. A failed exec ends the
  // child with 127, which the loop below reports as an early exit.
  if (pid_ == 0) {
    ::setenv("KRB5_CONFIG", config.c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", profile.c_str(), 1);
    ::execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", kRealm, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!acceptsTcp(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be used again, so the clean-up must not signal
      // it.
      pid_ = -1;
      throw std::runtime_error("krb5kdc exited early; see " + dir_ + "/kdc.log");
    }
    if (std::chrono::steady_clock::now() > limit) {
      // pid_ is still set here, so the constructor's handler stops the slow KDC.
      throw std::runtime_error("krb5kdc did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Changes the environment of the whole process: a later call with another name moves every later
// Kerberos call and child process to that cache.
std::string KdcFixture::useRealm(const std::string& cacheName) {
  const std::string cache = "FILE:" + dir_ + "/" + cacheName;
  std::filesystem::remove(dir_ + "/" + cacheName);
  ::setenv("KRB5_CONFIG", configFile().c_str(), 1);
  ::setenv("KRB5_KTNAME", ("FILE:" + serviceKeytab()).c_str(), 1);
  ::setenv("KRB5CCNAME", cache.c_str(), 1);
  ::setenv("KRB5RCACHETYPE", "none", 1);
  return cache;
}

void KdcFixture::kinitUser() const {
  // A loaded machine can starve the KDC past kinit's own patience: ask again a few times.
  const std::string command =
      std::string("kinit -k -t ") + userKeytab() + " " + kUser + "@" + kRealm;
  for (int attempt = 1;; ++attempt) {
    try {
      runOrThrow(command);
      return;
    } catch (const std::exception&) {
      // Three attempts with two pauses of 500 ms between them; the last failure goes to the
      // caller.
      if (attempt == 3) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

}  // namespace lyr::test
