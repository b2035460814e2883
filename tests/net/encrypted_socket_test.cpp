/*
 * Drives EncryptedSocket as a TLS client against a TlsTestServer on the loopback interface.
 * startServer opens a plain TCP connection in socket_; constructing an EncryptedSocket over it
 * then performs the handshake, so refusals and time-outs surface as exceptions from the
 * constructor. The TLS object borrows socket_ and doesn't close it, which lets one connection
 * switch between plain and encrypted traffic. The server runs alongside the test, so checks on the
 * alerts it received have to poll for them.
 */
#include "net/encrypted_socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/apr_socket.h"
#include "net/packet_writer.h"
#include "tests/support/apr_init.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_test_server.h"

namespace lyr {
namespace {

using test::TestPki;
using test::TlsTestServer;

constexpr uint64_t kTimeoutUs = 5'000'000;


bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class EncryptedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ensureAprInitialized(); }

  // Chooses a certificate together with its matching key, then connects socket_ without TLS. With
  // trustedCertificate false the certificate comes from an authority that caFile() doesn't vouch
  // for.
  void startServer(TlsTestServer::Mode mode, bool trustedCertificate = true) {
    const TestPki& pki = TestPki::shared();
    server_ = std::make_unique<TlsTestServer>(TlsTestServer::Options{
        mode, trustedCertificate ? pki.serverCertFile() : pki.otherServerCertFile(),
        trustedCertificate ? pki.serverKeyFile() : pki.otherServerKeyFile()});
    socket_.connect("127.0.0.1", server_->port(), kTimeoutUs);
  }

  // Expects a single send to take the whole text, which suits the short messages used here. A
  // failed ASSERT leaves just this helper, and the calling test goes on.
  void sendAll(Socket& socket, const std::string& data) {
    ASSERT_EQ(socket.send(reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size())),
              data.size());
  }

  // Reads until `expected.size()` bytes arrived.
  std::string readExactly(Socket& socket, size_t size) {
    std::string result;
    while (result.size() < size) {
      // The time limit applies to each wait, not to the whole read. ADD_FAILURE is used because
      // ASSERT macros can't be used in a function that returns a value.
      if (!socket.waitForRead(kTimeoutUs)) {
        ADD_FAILURE() << "nothing to read";
        break;
      }
      uint8_t buffer[256];
      // Never asks for more than is still missing, so bytes that follow the message stay for the
      // next reader. The test that switches TLS on and off depends on this.
      const uint32_t n =
          socket.receive(buffer, static_cast<uint32_t>(std::min<size_t>(sizeof(buffer),
                                                                          size - result.size())));
      result.append(reinterpret_cast<char*>(buffer), n);
    }
    return result;
  }

  // Members are destroyed in reverse order: the socket goes first, then the server, and this
  // initializer last.
  test::AprInitializer aprReady_;
  std::unique_ptr<TlsTestServer> server_;
  AprSocket socket_;
};

TEST_F(EncryptedSocketTest, TrustedServerNamedByAddressOrHostNameIsAccepted) {
  struct Case {
    std::vector<std::string> names;
    bool directory;
  };
  const TestPki& pki = TestPki::shared();
  // Covers an address alone, a host name alone, and a CA directory with a list of two names.
  for (const Case& c : {Case{{"127.0.0.1"}, false}, Case{{TestPki::kServerHostName}, false},
                        Case{{"10.1.2.3", TestPki::kServerHostName}, true}}) {
    SCOPED_TRACE(c.names.front());
    // startServer connects socket_ again, so each case begins with an unconnected one.
    socket_ = AprSocket();
    startServer(TlsTestServer::Mode::kTls);
    EncryptedSocket tls(socket_, c.directory ? pki.caDir() : pki.caFile(), c.directory,
                        kTimeoutUs, c.names);
    EXPECT_TRUE(tls.isActive());
    sendAll(tls, "ping");
    EXPECT_EQ(readExactly(tls, 4), "ping");
  }
}

TEST_F(EncryptedSocketTest, PacketsTravelOverTlsAndBufferedBytesAreReadableAtOnce) {
  startServer(TlsTestServer::Mode::kTls);
  EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, kTimeoutUs, {"127.0.0.1"});
  PacketWriter writer(tls);
  // An eight-byte header, type 1 and length 10, followed by ten letters: 18 bytes, which the
  // server sends back.
  writer.sendPacket(NetworkPacket({0, 0, 0, 1, 0, 0, 0, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g',
                                   'h', 'i', 'j'}),
                    kTimeoutUs);
  uint8_t four[4];
  ASSERT_TRUE(tls.waitForRead(kTimeoutUs));
  ASSERT_EQ(tls.receive(four, 4), 4u);
  // After four of the 18 bytes are read, the other 14 may already be decrypted in memory with
  // nothing left on the raw socket. Waiting on that socket alone would miss them.
  EXPECT_TRUE(tls.waitForRead(0));  // the rest of the record is buffered
  // The explicit length is needed because the literal begins with zero bytes and would otherwise
  // end at once.
  EXPECT_EQ(std::string(four, four + 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(readExactly(tls, 14), std::string("\0\0\0\x0a", 4) + "abcdefghij");
}

TEST_F(EncryptedSocketTest, SendvSendsEveryBuffer) {
  startServer(TlsTestServer::Mode::kTls);
  EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, kTimeoutUs, {"127.0.0.1"});
  std::string expected;
  std::vector<std::string> parts;
  for (int i = 0; i < 40; ++i) {
    // The letters run from A to Z and start over, so the 40 one-byte parts end with N. A lost or
    // swapped buffer would change the text.
    parts.push_back(std::string(1, static_cast<char>('A' + i % 26)));
    expected += parts.back();
  }
  // Filled after parts is complete, because the buffers point into its strings. A later push_back
  // could move the strings, and short ones may hold their characters inside the object, leaving
  // the pointers dangling.
  std::vector<IoBuffer> buffers;
  for (const auto& part : parts) {
    buffers.push_back(IoBuffer{reinterpret_cast<const uint8_t*>(part.data()), 1});
  }
  EXPECT_EQ(tls.sendv(buffers), 40u);
  EXPECT_EQ(readExactly(tls, 40), expected);
}

TEST_F(EncryptedSocketTest, RefusedServersFailWithClearErrors) {
  struct Case {
    const char* name;
    bool trustedCertificate;
    std::string caFile;
    std::vector<std::string> names;
    std::string expectedCause;
  };
  const TestPki& pki = TestPki::shared();
  // The first two cases fail on the chain of trust, once because the client trusts another CA and
  // once because the server presents another certificate. The last two have a good chain but a
  // name that doesn't match. For the CA cases just the start of the cause is given, since the
  // reason follows it.
  const Case cases[] = {
      {"wrong CA", true, pki.otherCaFile(), {"127.0.0.1"},
       "TLS certificate validation failure: "},
      {"certificate from an untrusted CA", false, pki.caFile(), {"127.0.0.1"},
       "TLS certificate validation failure: "},
      {"wrong host name", true, pki.caFile(), {"master.example.org"},
       "TLS server certificate does not match the expected server name (master.example.org)"},
      {"wrong address", true, pki.caFile(), {"127.0.0.2"},
       "TLS server certificate does not match the expected server name (127.0.0.2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket_ = AprSocket();
    startServer(TlsTestServer::Mode::kTls, c.trustedCertificate);
    try {
      EncryptedSocket tls(socket_, c.caFile, false, kTimeoutUs, c.names);
      FAIL() << "handshake accepted";
    } catch (const TlsException& e) {
      const std::string what = e.what();
      // rfind with position 0 can match just at the start, so this tests for a prefix.
      EXPECT_EQ(what.rfind("TLS handshake failed\n  caused by: ", 0), 0u) << what;
      EXPECT_TRUE(contains(what, c.expectedCause)) << what;
    }
    server_.reset();  // joins the server, so its record is complete
  }
}

TEST_F(EncryptedSocketTest, ServerLearnsThatItsCertificateWasRefused) {
  startServer(TlsTestServer::Mode::kTls, false);
  // The refusal must reach the peer as an alert, not merely as a dropped connection.
  EXPECT_THROW(EncryptedSocket(socket_, TestPki::shared().caFile(), false, kTimeoutUs,
                               {"127.0.0.1"}),
               TlsException);
  TlsTestServer* server = server_.get();
  // Allows the server's thread up to 200 × 10 ms, about two seconds, to record the alert.
  for (int i = 0; i < 200 && server->receivedAlerts().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(server->receivedAlerts().empty());
  EXPECT_EQ(server->receivedAlerts().front(), "bad_certificate");
}

// A TlsException has to carry the handshake prefix, while a SocketException passes whatever its
// text. Returning normally fails the test.
TEST_F(EncryptedSocketTest, FailedHandshakeThrowsFromTheConstructor) {
  startServer(TlsTestServer::Mode::kGarbage);
  try {
    EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, kTimeoutUs, {"127.0.0.1"});
    FAIL() << "constructor returned after a failed handshake";
  } catch (const TlsException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TLS handshake failed\n  caused by: ", 0), 0u)
        << e.what();
  } catch (const SocketException&) {
    // The server may have closed before the client's alert: also a refusal.
  }
}

TEST_F(EncryptedSocketTest, SilentServerTimesOut) {
  startServer(TlsTestServer::Mode::kSilent);
  try {
    // The handshake limit of 100'000 µs shows up in the message as 100 milliseconds.
    EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, 100'000, {"127.0.0.1"});
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout (100 milliseconds) while receiving encrypted payload");
  }
}

TEST_F(EncryptedSocketTest, MissingAuthorityOrIdentityFailsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string caPath;
    std::vector<std::string> names;
  };
  // These are set-up errors found before the handshake, hence a different prefix from that of a
  // refused server.
  const Case cases[] = {
      {"no CA configured", "", {"127.0.0.1"}},
      {"CA file missing", "/nonexistent/ca.pem", {"127.0.0.1"}},
      {"no expected name", TestPki::shared().caFile(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket_ = AprSocket();
    startServer(TlsTestServer::Mode::kTls);
    try {
      EncryptedSocket tls(socket_, c.caPath, false, kTimeoutUs, c.names);
      FAIL();
    } catch (const TlsException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Constructing TLS client failed\n  caused by: ", 0),
                0u)
          << e.what();
    }
    EXPECT_FALSE(socket_.waitForRead(0));  // the server said nothing: nothing was sent to it
    server_.reset();
    EXPECT_EQ(server_, nullptr);
  }
}

TEST_F(EncryptedSocketTest, TlsSwitchedOnAndOffOnOneLiveConnection) {
  startServer(TlsTestServer::Mode::kStartTls);
  sendAll(socket_, "plain-1\n");
  EXPECT_EQ(readExactly(socket_, 8), "plain-1\n");
  // No plain reply follows this line; the next bytes on the connection belong to the handshake.
  sendAll(socket_, "STARTTLS\n");
  {
    EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, kTimeoutUs,
                        {"127.0.0.1", TestPki::kServerHostName});
    sendAll(tls, "secret\n");
    EXPECT_EQ(readExactly(tls, 7), "secret\n");
    sendAll(tls, "END\n");
    // Reading the whole acknowledgement takes the last encrypted data off the connection before
    // plain text resumes.
    EXPECT_EQ(readExactly(tls, 8), "END-ACK\n");
    // Otherwise the destructor would send a close_notify record, which the server, back in plain
    // mode, would read as text.
    tls.disableCloseNotify();
  }
  sendAll(socket_, "plain-2\n");
  EXPECT_EQ(readExactly(socket_, 8), "plain-2\n");
  // And once more, which a leftover alert record would have broken.
  sendAll(socket_, "STARTTLS\n");
  {
    EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, kTimeoutUs, {"127.0.0.1"});
    sendAll(tls, "END\n");
    EXPECT_EQ(readExactly(tls, 8), "END-ACK\n");
    tls.disableCloseNotify();
  }
  sendAll(socket_, "plain-3\n");
  EXPECT_EQ(readExactly(socket_, 8), "plain-3\n");
  // Two handshakes on a single TCP connection: TLS was really negotiated anew the second time.
  EXPECT_EQ(server_->handshakesCompleted(), 2);
}

TEST_F(EncryptedSocketTest, DestructionSendsOneCloseNotifyUnlessDisabled) {
  startServer(TlsTestServer::Mode::kTls);
  {
    // Nothing is sent through the object, so the alert recorded below comes from its destructor.
    EncryptedSocket tls(socket_, TestPki::shared().caFile(), false, kTimeoutUs, {"127.0.0.1"});
  }
  TlsTestServer* server = server_.get();
  for (int i = 0; i < 200 && server->receivedAlerts().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Comparing the whole list, not just its first entry, also rules out a second alert recorded by
  // then.
  EXPECT_EQ(server->receivedAlerts(), std::vector<std::string>{"close_notify"});
}

}  // namespace
}  // namespace lyr
