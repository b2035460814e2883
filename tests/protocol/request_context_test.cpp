/*
 * Checks that the request record belongs to one thread: values set and requests counted on the
 * test's thread stay there, while a new thread sees zeros.
 */
#include "protocol/request_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace lyr {
namespace {

TEST(RequestContextTest, EachThreadHasItsOwnRecord) {
  RequestContext::set(1000, 100, 4242);
  RequestContext::countMasterRequest();
  RequestContext::countMasterRequest();

  // Starts at 7 so the zeros below must come from the other thread.
  RequestContext seenElsewhere{7, 7, 7, 7};
  std::thread other([&] { seenElsewhere = RequestContext::current(); });
  other.join();
  EXPECT_EQ(seenElsewhere.uid, 0u);
  EXPECT_EQ(seenElsewhere.gid, 0u);
  EXPECT_EQ(seenElsewhere.pid, 0);
  EXPECT_EQ(seenElsewhere.masterRequests, 0u);

  const RequestContext& mine = RequestContext::current();
  EXPECT_EQ(mine.uid, 1000u);
  EXPECT_EQ(mine.gid, 100u);
  EXPECT_EQ(mine.pid, 4242);
  EXPECT_EQ(mine.masterRequests, 2u);
}

}  // namespace
}  // namespace lyr
