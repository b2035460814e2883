// Test certificate authorities and server certificates, generated with openssl at test time.
// Thread-safe: shared() builds the set once per process; the files live in a private temporary
// directory removed at exit. A process started with LYR_TEST_PKI_DIR in its environment (see
// shareWithChildren) uses that set instead and leaves it in place. Throws std::runtime_error
// when openssl fails.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tests/support/temp_dir.h"

namespace lyr::test {

class TestPki {
 public:
  // Host name carried (besides IP 127.0.0.1) in the subject alternative names of the servers.
  static constexpr const char* kServerHostName = "lyr-test-server.example";

  static const TestPki& shared();
  // Exports shared()'s directory to the processes started from now on. For death tests: their
  // child runs the test again from its start and dies without cleaning up, so a set of its own
  // would stay behind. Call it before other threads might read the environment.
  static void shareWithChildren();

  TestPki();

  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& directory() const { return dir_; }
  // The trusted authority: its certificate alone, and a directory that holds only it.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string caDir() const { return dir_ + "/ca-dir"; }
  // An authority that the client does not trust.
  std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }
  // Server certificate (P-256, signed by the trusted CA) and its PKCS#8 key.
  std::string serverCertFile() const { return dir_ + "/server.pem"; }
  std::string serverKeyFile() const { return dir_ + "/server.key"; }
  // Server certificate signed by the untrusted authority, same names.
  std::string otherServerCertFile() const { return dir_ + "/other-server.pem"; }
  std::string otherServerKeyFile() const { return dir_ + "/other-server.key"; }

 private:
  void makeAuthority(const std::string& name, const std::string& subject);
  void makeServer(const std::string& name, const std::string& authority);

  // A set made by another process, which removes it.
  explicit TestPki(std::string directory) : dir_(std::move(directory)) {}

  std::optional<TempDir> temp_;
  const std::string dir_;
};

// Runs a shell command; throws std::runtime_error with its output when it fails.
void runOrThrow(const std::string& command);

}  // namespace lyr::test
