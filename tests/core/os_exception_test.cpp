/*
 * Checks how OS errors become exception text and status, and that the local host name agrees with
 * gethostname(). Expected texts are built with strerror(), so they follow the platform's wording
 * instead of a fixed string.
 */
#include "core/os_exception.h"

#include <apr_errno.h>
#include <apr_general.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/local_hostname.h"

namespace lyr {
namespace {

TEST(OsExceptionTest, TextCarriesSystemTextThenIoError) {
  OsException e("failed to read data from socket", APR_FROM_OS_ERROR(ECONNRESET));
  EXPECT_EQ(e.message(), std::string("failed to read data from socket (") +
                             std::strerror(ECONNRESET) + ") (IO error)");
  EXPECT_EQ(e.status(), LyrStatus::kIoError);
}

TEST(OsExceptionTest, SocketExceptionForms) {
  SocketException withStatus("can't create a socket", APR_FROM_OS_ERROR(EMFILE));
  EXPECT_EQ(withStatus.message(),
            std::string("can't create a socket (") + std::strerror(EMFILE) + ") (IO error)");

  // Without an APR status there is no system text and no "(IO error)" suffix, yet the status is
  // still kIoError.
  SocketException plain("connection closed while polling for data to read");
  EXPECT_EQ(plain.message(), "connection closed while polling for data to read");
  EXPECT_EQ(plain.status(), LyrStatus::kIoError);

  // The binding proves at compile time that a SocketException is an OsException; the cast checks
  // that Exception is a base as well.
  const OsException& asOs = plain;
  EXPECT_NE(dynamic_cast<const Exception*>(&asOs), nullptr);
}

TEST(LocalHostnameTest, MatchesTheSystemHostName) {
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);  // as main does before anything else
  char expected[257] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected)), 0);
  EXPECT_EQ(getLocalHostname(), expected);

  // An unmanaged pool has no parent to clean it up, so the test destroys it itself, before
  // apr_terminate().
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr), APR_SUCCESS);
  EXPECT_EQ(getLocalHostname(pool), expected);
  apr_pool_destroy(pool);
  apr_terminate();
}

}  // namespace
}  // namespace lyr
