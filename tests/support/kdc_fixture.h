// A private Kerberos realm for tests: Debian's krb5-kdc started as a child process on a free
// loopback port, with its own KRB5_CONFIG and KRB5_KDC_PROFILE in a temporary directory.
// It creates a service principal for the host-based name "lyr@<host>", a user principal and
// keytabs for both. One thread at a time; destruction stops the KDC by its pid and removes
// the directory. Throws std::runtime_error when the realm cannot be set up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace lyr::test {

class KdcFixture {
 public:
  static constexpr const char* kRealm = "LYR.TEST";
  static constexpr const char* kServiceHost = "lyr-master.lyr.test";
  static constexpr const char* kUser = "lyruser";

  KdcFixture();
  ~KdcFixture();
  KdcFixture(const KdcFixture&) = delete;
  KdcFixture& operator=(const KdcFixture&) = delete;

  uint16_t port() const { return port_; }
  const std::string& directory() const { return dir_; }
  std::string configFile() const { return dir_ + "/krb5.conf"; }
  std::string serviceKeytab() const { return dir_ + "/service.keytab"; }
  std::string userKeytab() const { return dir_ + "/user.keytab"; }

  // Points this process at the realm: KRB5_CONFIG, KRB5_KTNAME (service keytab) and a fresh,
  // empty credential cache in KRB5CCNAME. Returns the cache's name.
  std::string useRealm(const std::string& cacheName = "ccache");
  // Obtains a ticket-granting ticket for the user into the current credential cache.
  void kinitUser() const;

 private:
  void writeConfiguration();
  void createDatabase();
  void startKdc();

  TempDir temp_{"lyr-kdc"};
  const std::string dir_ = temp_.path().string();
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
uint16_t findFreeLoopbackPort();

}  // namespace lyr::test
