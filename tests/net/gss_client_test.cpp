/*
 * Tests UnixGssClient against a real GSSAPI acceptor and a Kerberos realm set up by KdcFixture.
 * The client's start() produces the first token, Acceptor::accept answers it, and complete()
 * checks that answer, which proves the service's identity to the client. Failures must arrive as
 * GssClientException with the library's own text. Two tests without the realm cover importing a
 * service name and turning status codes into text.
 */
#include "net/gss_client.h"

#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/kdc_fixture.h"

namespace lyr {
namespace {

using test::KdcFixture;

// The acceptor's side of the exchange, with the service keytab of the realm.
class Acceptor {
 public:
  // The context exists once a token has been processed, so an unused acceptor has nothing to
  // delete.
  ~Acceptor() {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) {
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
  }
  std::vector<uint8_t> accept(const std::vector<uint8_t>& token) {
    // The cast is needed because gss_buffer_desc holds a non-const pointer; the library only reads
    // an input token.
    gss_buffer_desc input{token.size(), const_cast<uint8_t*>(token.data())};
    GssBuffer output;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    OM_uint32 major = gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input,
                                             GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                             output.get(), &flags, nullptr, nullptr);
    // GSS_ERROR ignores informational bits such as "continue needed", so a pending exchange isn't
    // taken for a failure.
    if (GSS_ERROR(major)) {
      throw std::runtime_error("gss_accept_sec_context: " + gssStatusText(major, minor));
    }
    const auto* bytes = static_cast<const uint8_t*>(output.get()->value);
    // Copies the token, so the result doesn't depend on the library's buffer. A zero length gives
    // an empty vector.
    return std::vector<uint8_t>(bytes, bytes + output.get()->length);
  }

 private:
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class GssClientTest : public ::testing::Test {
 protected:
  // Builds a new realm for each test but obtains no ticket; tests that need one call kinitUser()
  // themselves.
  void SetUp() override {
    kdc_ = std::make_unique<KdcFixture>();
    kdc_->useRealm();
  }
  std::unique_ptr<KdcFixture> kdc_;
};

TEST_F(GssClientTest, TwoTokenExchangeWithMutualAuthentication) {
  kdc_->kinitUser();
  UnixGssClient client(std::string(KdcFixture::kServiceHost));
  const std::vector<uint8_t> first = client.start();
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(client.hasContext());
  Acceptor acceptor;
  const std::vector<uint8_t> answer = acceptor.accept(first);
  ASSERT_FALSE(answer.empty());  // mutual authentication: the service answers
  EXPECT_NO_THROW(client.complete(answer));
}

TEST_F(GssClientTest, UnknownServiceIsRefusedByTheFirstCall) {
  kdc_->kinitUser();
  UnixGssClient client(std::string("no-such-master.lyr.test"));
  try {
    client.start();
    FAIL();
  } catch (const GssClientException& e) {
    EXPECT_TRUE(startsWith(e.what(), "gss_init_sec_context failed: ")) << e.what();
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
  // A failed first call must not leave a half-built context behind.
  EXPECT_FALSE(client.hasContext());
}

TEST_F(GssClientTest, WithoutATicketTheFirstCallFailsWithTheLibraryText) {
  // kinitUser() is left out on purpose here, so there is no ticket to start from.
  UnixGssClient client(std::string(KdcFixture::kServiceHost));
  try {
    client.start();
    FAIL();
  } catch (const GssClientException& e) {
    // sizeof counts the closing NUL, so the search below starts at index 30, just past the
    // 29-character prefix, and has to find a further separator.
    const std::string text = e.what();
    EXPECT_TRUE(startsWith(text, "gss_init_sec_context failed: ")) << text;
    // Major-status messages each end with ": ", the minor-status message comes last.
    EXPECT_NE(text.find(": ", sizeof("gss_init_sec_context failed: ")), std::string::npos);
    // A trailing space would mean that the text stopped at a separator with no minor-status
    // message after it.
    EXPECT_NE(text.back(), ' ');
  }
}

TEST_F(GssClientTest, CorruptServerTokenIsRefused) {
  kdc_->kinitUser();
  UnixGssClient client(std::string(KdcFixture::kServiceHost));
  std::vector<uint8_t> first = client.start();
  Acceptor acceptor;
  std::vector<uint8_t> answer = acceptor.accept(first);
  // XOR with a non-zero value is sure to change the byte, so the token keeps its length but not
  // its content.
  answer[answer.size() / 2] ^= 0x5A;
  try {
    client.complete(answer);
    FAIL();
  } catch (const GssClientException& e) {
    EXPECT_TRUE(startsWith(e.what(), "gss_init_sec_context failed: ")) << e.what();
  }
}

TEST_F(GssClientTest, CompleteWithoutStartIsRefused) {
  // complete() needs the context that start() creates; without it, any token is refused.
  UnixGssClient client(std::string(KdcFixture::kServiceHost));
  EXPECT_THROW(client.complete({1, 2, 3}), GssClientException);
}

TEST(GssNameTest, ImportsTheHostBasedServiceNameAsConfigured) {
  GssName name = importGssServiceName("Master.Example");
  gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
  gss_OID type = GSS_C_NO_OID;
  OM_uint32 minor = 0;
  ASSERT_EQ(gss_display_name(&minor, name.get(), &text, &type), GSS_S_COMPLETE);
  // The name gets the service prefix, and the host keeps its capitals.
  EXPECT_EQ(std::string(static_cast<char*>(text.value), text.length), "lyr@Master.Example");
  EXPECT_TRUE(gss_oid_equal(type, GSS_C_NT_HOSTBASED_SERVICE));
  // The text was allocated by the library and must be released; the type refers to static storage
  // and must not be.
  gss_release_buffer(&minor, &text);
}

TEST(GssStatusTextTest, EndsEvenWhenTheLibraryCannotDescribeTheStatus) {
  // A major status with bits that name no message makes the status call fail; the text
  // must still come back.
  const std::string text = gssStatusText(0xFFFFFFFFu, 0xFFFFFFFFu);
  // The size bound catches a loop that keeps adding messages for a status it can't describe.
  EXPECT_LT(text.size(), 10'000u);
  EXPECT_FALSE(gssStatusText(GSS_S_BAD_NAME, 0).empty());
}

}  // namespace
}  // namespace lyr
