// The periodic reports to the master (open inodes, locks held) run on the master connection's
// dispatcher thread: while another thread holds the data service's descriptors mutex they skip
// their turn instead of waiting, so the connection keeps carrying requests and replies.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "protocol/file_messages.h"
#include "protocol/lock_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/data/master_notices.h"
#include "tests/master/master_client_test_util.h"
#include "tests/protocol/wire_test_util.h"
#include "tests/support/eventually.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

TEST(DataServiceReportContentionTest, ReportsSkipTheirTurnWhileTheDescriptorsAreBusy) {
  DataServiceHarness::Options options;
  options.cluster.arguments = {"--closed-files-interval=100ms", "--locks-held-interval=100ms"};
  DataServiceHarness h(options);
  const uint32_t inode = h.inodeOf("f");
  h.service().open(inode, "/f", 0x01, 0, 7);
  const uint32_t reportTypes[] = {cltoma::reservedInodesLegacy::kType,
                                  cltoma::fileLocksHeld::kType, cltoma::rangeLocksHeld::kType};
  auto reports = [&] {
    size_t count = 0;
    for (uint32_t type : reportTypes) count += h.requests(type).size();
    return count;
  };
  ASSERT_TRUE(eventually([&] { return reports() >= 3; }));

  // The change notifier runs on the maintenance thread with the descriptors mutex held: held
  // there, it keeps the mutex busy for as long as the test likes.
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> leaving = leave.get_future().share();
  bool first = true;
  h.service().registerFileChangeNotifier([&](const std::string&, uint32_t) {
    if (!first) return;
    first = false;
    entered.set_value();
    leaving.wait();
  });
  h.testCluster().push(h.master().getSessionId(), fileLengthChanged(inode));
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

  const size_t before = reports();
  std::this_thread::sleep_for(500ms);  // five report periods
  // The dispatcher is not stuck behind the mutex: a request and its reply go through.
  EXPECT_EQ(h.master().lookupPath("/f").inode, inode);
  EXPECT_EQ(reports(), before);

  leave.set_value();
  EXPECT_TRUE(eventually([&] { return reports() >= before + 3; }));
}

}  // namespace
}  // namespace lyr::test
