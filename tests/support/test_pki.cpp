/*
 * Builds a throwaway set of certificates by running the openssl command line: two separate
 * authorities and one server certificate signed by each. One set is made on first use and shared
 * within the process; an environment variable hands its folder to child processes, which then use
 * it instead of making their own.
 */
#include "tests/support/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace lyr::test {

// The command goes through the shell, with standard error merged into the output so that the
// exception can show what went wrong.
void runOrThrow(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run: " + command);
  }
  char buffer[512];
  size_t n;
  // Reading to the end before pclose keeps the command from blocking on a full pipe or dying from
  // writing to a closed one.
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  int status = ::pclose(pipe);
  if (status != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
}

namespace {

constexpr const char* kSharedDirectoryVariable = "LYR_TEST_PKI_DIR";

}  // namespace

const TestPki& TestPki::shared() {
  // A function-local static is initialised once even when several threads arrive together. The
  // variable is read only at that moment, so setting it later changes nothing in this process.
  static const std::unique_ptr<TestPki> pki = [] {
    const char* made = std::getenv(kSharedDirectoryVariable);
    return made != nullptr ? std::unique_ptr<TestPki>(new TestPki(std::string(made)))
                           : std::make_unique<TestPki>();
  }();
  return *pki;
}

// Call before starting the children, since they inherit the environment as it is then. shared()
// makes the set first if there is none yet.
void TestPki::shareWithChildren() {
  ::setenv(kSharedDirectoryVariable, shared().directory().c_str(), 1);
}

// `dir_` is read from `temp_`, so `temp_` has to be initialised first. The authorities come before
// the servers, whose signing needs their keys.
TestPki::TestPki() : temp_(std::in_place, "lyr-pki"), dir_(temp_->path().string()) {
  makeAuthority("ca", "/CN=LYR Test CA");
  makeAuthority("other-ca", "/CN=LYR Untrusted CA");
  makeServer("server", "ca");
  makeServer("other-server", "other-ca");
  std::filesystem::create_directory(caDir());
  // Only the first authority goes into this folder, so "other-server" has no issuer there.
  std::filesystem::copy_file(caFile(), caDir() + "/ca.pem");
}

void TestPki::makeAuthority(const std::string& name, const std::string& subject) {
  const std::string key = dir_ + "/" + name + ".key";
  runOrThrow("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key);
  runOrThrow("openssl req -x509 -new -key " + key + " -sha256 -days 30 -subj '" + subject +
             "' -addext 'basicConstraints=critical,CA:TRUE'"
             " -addext 'keyUsage=critical,keyCertSign,cRLSign' -out " +
             dir_ + "/" + name + ".pem");
}

void TestPki::makeServer(const std::string& name, const std::string& authority) {
  const std::string base = dir_ + "/" + name;
  const std::string extensions = base + ".ext";
  {
    // The block closes the file, which writes it out before openssl reads it.
    std::ofstream ext(extensions);
    ext << "subjectAltName=IP:127.0.0.1,DNS:" << kServerHostName << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  runOrThrow("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + base +
             ".key");
  runOrThrow("openssl req -new -key " + base + ".key -subj '/CN=" + kServerHostName + "' -out " +
             base + ".csr");
  // The serial number is derived from the name: the remainder plus 1000 gives 1000 to 1000999, and
  // those decimal digits are then read as hexadecimal, so 1000 becomes 0x1000, or 4096. The
  // extensions are passed here because the request carries none.
  runOrThrow("openssl x509 -req -in " + base + ".csr -CA " + dir_ + "/" + authority +
             ".pem -CAkey " + dir_ + "/" + authority + ".key -set_serial 0x" +
             std::to_string(std::hash<std::string>{}(name) % 1000000 + 1000) +
             " -days 30 -sha256 -extfile " + extensions + " -out " + base + ".pem");
}

}  // namespace lyr::test
