// Whole-file and byte-range locks of the data service: local conflicts between descriptors and
// owners of this client, waiting and wake-up, the master's answers (scripted), time-outs, the
// release of a descriptor whose request waits, the lock test and the listing for tools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "protocol/lock_messages.h"
#include "protocol/request_context.h"
#include "protocol/wire_reader.h"
#include "tests/data/data_service_harness.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShared = FileLockMode::kShared;
constexpr auto kExclusive = FileLockMode::kExclusive;
constexpr auto kBlocking = BlockingMode::kBlocking;
constexpr auto kNonBlocking = BlockingMode::kNonBlocking;
// Ends are exclusive, so a range up to this value covers everything from its start.
constexpr uint64_t kToEnd = UINT64_MAX;

// The master answers this client's lock requests and unlocks with `status` from now on (after
// any answer scripted before), as a master that sees no other client (0) or always another
// client's lock (60).
void masterAnswersLocks(DataServiceHarness& h, uint8_t status, int uses = -1) {
  // Each of the two request types has its own count of uses: with uses = 2, two file lock requests
  // and two range updates get this status.
  h.testCluster().script(cltoma::lockFile::kType, versionedStatus(matocl::lockFile::kType, status),
                         uses);
  h.testCluster().script(cltoma::updateRangeLocks::kType,
                         versionedStatus(matocl::updateRangeLocks::kType, status), uses);
}

// Needed for whole-file locks alone. A range unlock goes out as another updateRangeLocks, which
// masterAnswersLocks already answers.
void masterAcceptsUnlocks(DataServiceHarness& h) {
  h.testCluster().script(cltoma::unlockFile::kType, versionedStatus(matocl::unlockFile::kType, 0));
}

// A lock call running on its own thread.
class Call {
 public:
  // With std::launch::async the body starts at once on its own thread. A deferred call would not
  // run until someone waited for it, and done() could never turn true.
  explicit Call(std::function<void()> body) : future_(std::async(std::launch::async, body)) {}
  ~Call() {
    // The body refers to locals of the test, so the thread must end before they go. After get() or
    // status() the future is no longer valid and must not be waited on.
    if (future_.valid()) future_.wait();
  }
  bool done() { return future_.wait_for(0s) == std::future_status::ready; }
  // Waits for the end (10 s at most) and rethrows what the call threw.
  void get() {
    // ASSERT_EQ leaves this method and not the test; it keeps future_.get() from blocking for good
    // on a call that hangs.
    ASSERT_EQ(future_.wait_for(10s), std::future_status::ready);
    future_.get();
  }
  LyrStatus status() {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(future_.wait_for(10s), std::future_status::ready);
    return thrown<LyrError>([&] { future_.get(); }).status();
  }

 private:
  std::future<void> future_;
};

// For calls that must fail on the test's own thread; Call::status() does the same for one that
// runs beside it.
LyrStatus statusOf(const std::function<void()>& body) {
  return thrown<LyrError>(body).status();
}

// The rows of the lock listing: (path, start, status) per lock or request.
struct Row {
  std::string path;
  FileLockMode mode;
  uint64_t start;
  uint64_t end;
  LockStatus status;
  // Lets whole listings be compared as vectors, so the tests below also fix the order of the rows.
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(DataServiceHarness& h) {
  std::vector<Row> result;
  // Keeps the fields a test can foresee, in the order of the service's listing.
  for (const LockSpecialFileEntry& e : h.service().lockSpecialFileEntries()) {
    result.push_back({e.path, e.mode, e.start, e.end, e.status});
  }
  return result;
}

// Tells a test that a Call has really queued its request. Without waiting for this count, an
// unlock could run before the request is made, and the test would not exercise the waiting at all.
size_t pendingRows(DataServiceHarness& h) {
  size_t count = 0;
  for (const Row& row : rows(h)) count += row.status == LockStatus::kPending ? 1 : 0;
  return count;
}

// The ranges of the last set of range locks the master was sent.
std::vector<LockedRange> lastRangeSet(DataServiceHarness& h) {
  std::vector<LoggedPacket> sent = h.requests(cltoma::updateRangeLocks::kType);
  // Nothing sent and an empty set sent both give an empty result; tests that need the difference
  // count the requests.
  if (sent.empty()) return {};
  // A reference into `sent`, which has to stay alive while the reader works on it.
  const std::vector<uint8_t>& bytes = sent.back().bytes;
  WireReader r(bytes);
  // 8 + 4 * 4 = 24 bytes come before the list of ranges.
  r.skip(8 + 4 + 4 + 4 + 4);  // header, version, message id, inode, blocking
  std::vector<LockedRange> ranges;
  deserialize(r, ranges);
  return ranges;
}

// ---- whole-file locks ----

TEST(DataServiceLocksTest, SharedHoldersTogetherKeepAnExclusiveRequestWaiting) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  masterAcceptsUnlocks(h);
  const uint64_t a = h.open("f");
  const uint64_t b = h.open("f");
  const uint64_t c = h.open("f");
  h.service().lockFile(a, kShared, kBlocking);
  h.service().lockFile(b, kShared, kNonBlocking);
  // Two shared locks go together, but an exclusive one conflicts with both, and a request that may
  // not block fails at once.
  EXPECT_EQ(statusOf([&] { h.service().lockFile(c, kExclusive, kNonBlocking); }),
            LyrStatus::kWouldBlock);
  // Taken as a base after the refusal, so the check at the end counts what the waiting writer
  // sends and nothing before it.
  const size_t asked = h.requests(cltoma::lockFile::kType).size();
  Call writer([&] { h.service().lockFile(c, kExclusive, kBlocking); });
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 1; }));
  h.service().unlockFile(a);
  EXPECT_FALSE(writer.done());  // b still holds its shared lock: the master is not told
  EXPECT_EQ(h.requests(cltoma::unlockFile::kType).size(), 0u);
  // The last shared holder is gone, so now the master is told. The writer's exclusive request
  // follows, which makes one unlock and one more lock request in all.
  h.service().unlockFile(b);
  writer.get();
  EXPECT_EQ(h.requests(cltoma::unlockFile::kType).size(), 1u);
  EXPECT_EQ(h.requests(cltoma::lockFile::kType).size(), asked + 1);
  // Whole-file locks are listed with 0 for both start and end.
  EXPECT_EQ(rows(h), (std::vector<Row>{{"/f", kExclusive, 0, 0, LockStatus::kAcquired}}));
}

TEST(DataServiceLocksTest, HeldModeAgainIsANoOpAndAWaitingDescriptorCannotAskTwice) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  masterAcceptsUnlocks(h);
  const uint64_t a = h.open("f");
  const uint64_t b = h.open("f");
  h.service().lockFile(a, kExclusive, kBlocking);
  // Asking again for the mode already held succeeds without a second request to the master.
  h.service().lockFile(a, kExclusive, kNonBlocking);
  EXPECT_EQ(h.requests(cltoma::lockFile::kType).size(), 1u);

  Call waiting([&] { h.service().lockFile(b, kShared, kBlocking); });
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 1; }));
  // While b's first request waits, both another lock and an unlock on b are turned down, and the
  // waiting request goes on undisturbed.
  EXPECT_EQ(statusOf([&] { h.service().lockFile(b, kExclusive, kNonBlocking); }),
            LyrStatus::kOperationNotPermitted);
  EXPECT_EQ(statusOf([&] { h.service().unlockFile(b); }), LyrStatus::kOperationNotPermitted);
  EXPECT_FALSE(waiting.done());
  // Frees the file, so b's original shared request is granted after all.
  h.service().unlockFile(a);
  waiting.get();
}

TEST(DataServiceLocksTest, ReleasedExclusiveLockLetsWaitingReadersGoBeforeTheWaitingWriter) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  masterAcceptsUnlocks(h);
  const uint64_t e = h.open("e");
  h.service().lockFile(e, kExclusive, kBlocking);
  const uint64_t r1 = h.open("e");
  const uint64_t r2 = h.open("e");
  const uint64_t w = h.open("e");
  const uint64_t r3 = h.open("e");
  Call reader1([&] { h.service().lockFile(r1, kShared, kBlocking); });
  Call reader2([&] { h.service().lockFile(r2, kShared, kBlocking); });
  // Both readers must be queued before the writer starts, and the writer before the unlock;
  // otherwise the order of granting would depend on thread timing.
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 2; }));
  Call writer([&] { h.service().lockFile(w, kExclusive, kBlocking); });
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 3; }));
  h.service().unlockFile(e);
  reader1.get();
  reader2.get();
  // Both readers were granted together and still hold their locks, so the writer has to wait for
  // the two of them.
  EXPECT_FALSE(writer.done());
  Call reader3([&] { h.service().lockFile(r3, kShared, kBlocking); });
  // The two rows are the writer and reader3. A shared lock would fit beside those of r1 and r2,
  // but a new reader does not overtake a writer that already waits.
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 2; }));  // behind the writer
  h.service().unlockFile(r1);
  h.service().unlockFile(r2);
  writer.get();
  // The writer now holds the file exclusively, so reader3 stays queued until w unlocks.
  EXPECT_FALSE(reader3.done());
  h.service().unlockFile(w);
  reader3.get();
}

TEST(DataServiceLocksTest, RefusalByTheMasterWaitsForItsUnlockNotice) {
  DataServiceHarness h;
  // The attempt that may not block uses up the first refusal and the blocking one the second. The
  // request after the notice then gets the 0 scripted next.
  masterAnswersLocks(h, 60, 2);  // another client holds the file
  masterAnswersLocks(h, 0);
  const uint64_t a = h.open("f");
  EXPECT_EQ(statusOf([&] { h.service().lockFile(a, kExclusive, kNonBlocking); }),
            LyrStatus::kWouldBlock);
  Call waiting([&] { h.service().lockFile(a, kExclusive, kBlocking); });
  // The second request shows that the blocking call has asked the master, so the notice below has
  // a waiter to wake.
  ASSERT_TRUE(h.awaitRequests(cltoma::lockFile::kType, 2));
  EXPECT_FALSE(waiting.done());
  // Type, body length 8, version 0 and the inode whose lock was given up.
  NetworkPacket unlocked(concat(
      {u32Bytes(matocl::fileUnlocked::kType), u32Bytes(8), u32Bytes(0), u32Bytes(h.inodeOf("f"))}));
  h.testCluster().push(h.master().getSessionId(), unlocked);
  waiting.get();
  // Two refused requests and the one repeated after the notice: the waiter asks again and does not
  // take the notice itself as a grant.
  EXPECT_EQ(h.requests(cltoma::lockFile::kType).size(), 3u);
}

TEST(DataServiceLocksTest, WaitEndsAfterTheFileLockTimeoutAndCallsBackEveryRequestTimeout) {
  DataServiceHarness::Options options;
  options.fakeClock = true;
  DataServiceHarness h(options);
  masterAnswersLocks(h, 0);
  // Atomic, because the callback runs outside the test thread while the test reads the count.
  std::atomic<int> callbacks = 0;
  h.service().setLockWaitCallback([&] { ++callbacks; });
  const uint64_t a = h.open("f");
  const uint64_t b = h.open("f");
  h.service().lockFileRange(a, 1, kExclusive, kBlocking, false, 0, 10);
  // Owner 2 wants [5, 6), which lies inside owner 1's exclusive [0, 10), so the request waits here
  // on a local conflict.
  Call waiting([&] { h.service().lockFileRange(b, 2, kShared, kBlocking, false, 5, 6); });
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 1; }));
  const Configuration& config = *gConfiguration;
  // How many request timeouts fit into the lock timeout. With 5, for example, the callback comes
  // after steps 1 to 4 and the fifth step ends the wait.
  const int periods = static_cast<int>(config.fileLockTimeout / config.requestTimeout);
  for (int period = 1; period < periods; ++period) {
    h.clock().advance(config.requestTimeout);
    // Waiting for the callback before the next step makes sure that the waiter has seen this
    // period; several steps at once could pass as one.
    ASSERT_TRUE(eventually([&] { return callbacks == period; }));
  }
  EXPECT_FALSE(waiting.done());
  // The last period brings the timeout instead of another callback, hence periods - 1 below.
  h.clock().advance(config.requestTimeout);
  EXPECT_EQ(waiting.status(), LyrStatus::kTimeout);
  EXPECT_EQ(callbacks, periods - 1);
  // A request that timed out leaves the queue and cannot be granted later.
  EXPECT_EQ(pendingRows(h), 0u);
}

// A process killed while it waits: the kernel releases its descriptor while the request still
// waits. The request ends, and the lock is never granted to the gone descriptor.
TEST(DataServiceLocksTest, ReleaseEndsTheDescriptorsWaitingRequests) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  masterAcceptsUnlocks(h);
  const uint64_t holder = h.open("f");
  const uint64_t killed = h.open("f");
  h.service().lockFile(holder, kExclusive, kBlocking);
  // The holder takes both kinds of lock, so one waiting request of each kind can be ended by the
  // same release.
  h.service().lockFileRange(holder, 1, kExclusive, kBlocking, false, 0, kToEnd);
  Call file([&] { h.service().lockFile(killed, kShared, kBlocking); });
  Call range([&] { h.service().lockFileRange(killed, 2, kShared, kBlocking, false, 0, 1); });
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 2; }));
  // Releasing does not wait for the two requests; it ends both with kBadFileDescriptor.
  h.service().release(killed);
  EXPECT_EQ(file.status(), LyrStatus::kBadFileDescriptor);
  EXPECT_EQ(range.status(), LyrStatus::kBadFileDescriptor);
  h.service().unlockFile(holder);
  h.service().unlockFileRange(holder, 1, 0, kToEnd);
  // The holder's locks are gone as well, so a row left here would be a lock granted to the
  // released descriptor.
  EXPECT_TRUE(rows(h).empty());
  h.service().release(holder);
  // With both descriptors released, no lock object of this type may stay alive.
  EXPECT_EQ(DataServiceHarness::liveObjects("BsdLock"), 0u);
}

// ---- byte-range locks ----

TEST(DataServiceLocksTest, RangeConflictsBetweenOwnersAreDecidedHereAndTheMasterGetsTheWholeSet) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  const uint64_t d = h.open("f");
  h.service().lockFileRange(d, 1, kShared, kBlocking, false, 0, 100);
  // The same owner does not conflict with itself: its exclusive [40, 60) cuts the shared [0, 100)
  // into [0, 40) and [60, 100). The master is sent all three ranges, with flags 1 for the shared
  // ones and 4 for this one.
  h.service().lockFileRange(d, 1, kExclusive, kNonBlocking, true, 40, 60);
  EXPECT_EQ(lastRangeSet(h), (std::vector<LockedRange>{LockedRange::fromFields(0, 40, 1),
                                                       LockedRange::fromFields(60, 100, 1),
                                                       LockedRange::fromFields(40, 60, 4)}));
  const size_t sent = h.requests(cltoma::updateRangeLocks::kType).size();
  h.service().lockFileRange(d, 2, kShared, kNonBlocking, false, 100, 200);  // touches only
  // [50, 51) lies inside owner 1's exclusive [40, 60).
  EXPECT_EQ(
      statusOf([&] { h.service().lockFileRange(d, 2, kShared, kNonBlocking, false, 50, 51); }),
      LyrStatus::kWouldBlock);
  // One more request, for [100, 200). The refused range was decided here and never sent.
  EXPECT_EQ(h.requests(cltoma::updateRangeLocks::kType).size(), sent + 1);

  Call waiting([&] { h.service().lockFileRange(d, 2, kShared, kBlocking, false, 50, 51); });
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 1; }));
  // Removes all of owner 1's pieces at once, which clears the way for owner 2's waiting [50, 51).
  h.service().unlockFileRange(d, 1, 0, kToEnd);
  waiting.get();
  // Owner 2's ranges alone are left, in the order they were granted and not by offset.
  EXPECT_EQ(lastRangeSet(h), (std::vector<LockedRange>{LockedRange::fromFields(100, 200, 1),
                                                       LockedRange::fromFields(50, 51, 1)}));
}

TEST(DataServiceLocksTest, RangeRefusedByTheMasterWaitsForItsChangeNotice) {
  DataServiceHarness h;
  // One refusal, then acceptance: the request sent again after the notice succeeds.
  masterAnswersLocks(h, 60, 1);
  masterAnswersLocks(h, 0);
  const uint64_t d = h.open("f");
  Call waiting([&] { h.service().lockFileRange(d, 1, kExclusive, kBlocking, false, 0, 10); });
  ASSERT_TRUE(h.awaitRequests(cltoma::updateRangeLocks::kType, 1));
  // The row shows that the request is queued here after the master was asked, so the notice finds
  // it waiting.
  ASSERT_TRUE(eventually([&] { return pendingRows(h) == 1; }));
  NetworkPacket changed(concat({u32Bytes(matocl::rangeLocksChanged::kType), u32Bytes(8),
                                u32Bytes(0), u32Bytes(h.inodeOf("f"))}));
  h.testCluster().push(h.master().getSessionId(), changed);
  waiting.get();
  EXPECT_EQ(rows(h), (std::vector<Row>{{"/f", kExclusive, 0, 10, LockStatus::kAcquired}}));
}

TEST(DataServiceLocksTest, LockEntryPointsRefuseEmptyAndInvertedRanges) {
  DataServiceHarness h;
  const uint64_t d = h.open("f");
  // Since the end is exclusive, equal bounds are an empty range. That holds at the largest offset
  // too, as the last call checks.
  const std::function<void()> calls[] = {
      [&] { h.service().lockFileRange(d, 1, kShared, kNonBlocking, false, 10, 10); },
      [&] { h.service().lockFileRange(d, 1, kShared, kNonBlocking, false, 10, 5); },
      [&] { h.service().unlockFileRange(d, 1, 10, 10); },
      [&] { h.service().canLockFileRange(d, 1, kShared, kToEnd, kToEnd); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(statusOf(call), LyrStatus::kInvalidArgument);
  }
  // The arguments are checked before any set of ranges goes to the master.
  EXPECT_TRUE(h.requests(cltoma::updateRangeLocks::kType).empty());
}

// The readers could not forget the locked range's data: the caller is told, and the lock is
// taken back here and at the master, leaving what the owner held before and other owners' locks.
TEST(DataServiceLocksTest, FailedCacheDropTakesBackOnlyThisRequest) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  const uint64_t d = h.open("f");
  h.service().lockFileRange(d, 1, kShared, kBlocking, false, 0, 100);
  h.service().lockFileRange(d, 2, kShared, kBlocking, false, 200, 300);
  // Makes the next drop of cached data fail, which is the one the exclusive lock below asks for.
  h.reader(0)->failDrops(1);
  // Owner 1 already holds [0, 100) shared, so this request would replace its middle part. Undoing
  // it must bring back the whole shared range, not just remove [40, 60).
  EXPECT_THROW(h.service().lockFileRange(d, 1, kExclusive, kBlocking, false, 40, 60),
               DataServiceException);
  // Owner 1's range is in one piece again. It comes after owner 2's because it was put back, and
  // the set sent to the master has the same order.
  EXPECT_EQ(rows(h), (std::vector<Row>{{"/f", kShared, 200, 300, LockStatus::kAcquired},
                                       {"/f", kShared, 0, 100, LockStatus::kAcquired}}));
  EXPECT_EQ(lastRangeSet(h), (std::vector<LockedRange>{LockedRange::fromFields(200, 300, 1),
                                                       LockedRange::fromFields(0, 100, 1)}));
}

TEST(DataServiceLocksTest, LockTestAsksLocalOwnersFirstAndTheMasterOnlyWhenTheyAgree) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  const uint64_t d = h.open("f");
  constexpr int64_t kHolderPid = 4321;
  // The lock remembers the process that the calling thread's context names when it is taken, so
  // the pid has to be set before the call.
  RequestContext::set(0, 0, kHolderPid);
  h.service().lockFileRange(d, 1, kExclusive, kBlocking, false, 100, kToEnd);
  // The context belongs to the thread and would otherwise stay for the calls that follow.
  RequestContext::set(0, 0, 0);
  // Another process of this client: answered here, naming the holding process.
  std::optional<RangeLockConflict> conflict = h.service().canLockFileRange(d, 2, kShared, 0, 200);
  ASSERT_TRUE(conflict.has_value());
  // The holder's whole range is reported, not the part [100, 200) that overlaps the question.
  EXPECT_EQ(conflict->range, LockedRange::fromFields(100, kToEnd, 0));
  EXPECT_EQ(conflict->pid, kHolderPid);
  // A local conflict settles the answer without a request to the master.
  EXPECT_TRUE(h.requests(cltoma::canLockFileRange::kType).empty());
  // The owner itself: the master decides (here: another client's lock).
  h.testCluster().script(
      cltoma::canLockFileRange::kType,
      concat({u32Bytes(matocl::canLockFileRange::kType), u32Bytes(28), u32Bytes(1), u32Bytes(0),
              u32Bytes(1), hexBytes("00 00 00 00 00 00 00 05 | 00 00 00 00 00 00 00 09")}),
      1);
  // Used once the single scripted conflict is spent; a plain status 0 means that nothing stands in
  // the way.
  h.testCluster().script(cltoma::canLockFileRange::kType,
                         versionedStatus(matocl::canLockFileRange::kType, 0));
  // Owner 1's own lock from 100 on overlaps [0, 200) but does not count against it. The range 5 to
  // 9 with flags 1 comes from the scripted answer, and the pid is 0 because the holder is another
  // client.
  EXPECT_EQ(h.service().canLockFileRange(d, 1, kExclusive, 0, 200),
            (RangeLockConflict{LockedRange::fromFields(5, 9, 1), 0}));
  EXPECT_EQ(h.service().canLockFileRange(d, 1, kExclusive, 0, 200), std::nullopt);
  // The same question was asked twice and reached the master twice, so the first answer was not
  // kept.
  EXPECT_EQ(h.requests(cltoma::canLockFileRange::kType).size(), 2u);
}

// ---- listing for tools ----

TEST(DataServiceLocksTest, ListingShowsThisClientsLocksByProcess) {
  DataServiceHarness h;
  masterAnswersLocks(h, 0);
  const uint32_t session = h.master().getSessionId();
  const uint32_t inode = h.inodeOf("f");
  const uint64_t a = h.open("f");
  const uint64_t b = h.open("f");
  h.service().lockFile(a, kShared, kBlocking);
  // A second shared lock on the same file; the scripted answer of the master has a single record
  // for this session's file locks.
  h.service().lockFile(b, kShared, kBlocking);
  h.service().lockFileRange(a, 1, kExclusive, kBlocking, false, 0, 10);
  h.service().lockFileRange(a, 1, kShared, kBlocking, false, 20, 30);
  // Builds one record of the master's answer. The path goes with its closing zero byte, hence
  // length 3 for "/f". Offsets are 64 bits wide, with the upper half fixed at zero, so the lambda
  // suits values below 2^32.
  auto record = [&](uint32_t sessionId, uint64_t start, uint64_t end, uint32_t flags) {
    return concat({u32Bytes(inode),
                   u32Bytes(3),
                   {'/', 'f', 0},
                   u32Bytes(sessionId),
                   u32Bytes(flags),
                   hexBytes("00 00 00 00"),
                   u32Bytes(static_cast<uint32_t>(start)),
                   hexBytes("00 00 00 00"),
                   u32Bytes(static_cast<uint32_t>(end))});
  };
  // The third number is the count of records and must match the four that follow.
  std::vector<uint8_t> body =
      concat({u32Bytes(1), u32Bytes(0), u32Bytes(4), record(session + 1, 0, 0, 1),
              record(session, 0, 0, 1), record(session, 0, 10, 0), record(session, 20, 30, 1)});
  h.testCluster().script(cltoma::listLocks::kType,
                         concat({u32Bytes(matocl::listLocks::kType),
                                 u32Bytes(static_cast<uint32_t>(body.size())), body}));
  // The locks were taken on this thread, so its current context names the process they belong to.
  const int64_t pid = RequestContext::current().pid;
  // Four records become five entries: this session's one shared file lock is listed once for a and
  // once for b. The other session's lock keeps pid 0, as its process is not known here.
  EXPECT_EQ(h.service().listLocks("/f"),
            (std::vector<LockListEntry>{
                {inode, "/f", session + 1, 0, LockedRange::fromFields(0, 0, 1)},
                {inode, "/f", session, pid, LockedRange::fromFields(0, 0, 1)},
                {inode, "/f", session, pid, LockedRange::fromFields(0, 0, 1)},
                {inode, "/f", session, pid, LockedRange::fromFields(0, 10, 0)},
                {inode, "/f", session, pid, LockedRange::fromFields(20, 30, 1)},
            }));
}

// ---- between clients, with the test master deciding ----

// Another client of the harness's cluster: its own master session and data service.
class OtherClient {
 public:
  OtherClient() : master_([] {}, timing()) {
    // The session has to exist before the service is built on this master client.
    master_.initializeSession();
    service_ = std::make_unique<DataService>(master_, replayLog_, LockSemantics::kPosix);
  }
  ~OtherClient() {
    // The service uses master_, so it must be gone before the session is closed.
    service_.reset();
    master_.closeSession();
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  DataService& service() { return *service_; }
  // Takes the inode, because files are created through the harness and the two clients must open
  // the same one. Mode and sharing are the harness's defaults.
  uint64_t open(uint32_t inode, const std::string& name) {
    return service_->open(inode, "/" + name, 0x03, 0, 7).descriptor;
  }

 private:
  static MasterConnectionTiming timing() {
    MasterConnectionTiming t;
    // 2 s without data against a keep-alive every 200 ms: ten periods fit into the limit, so a few
    // late ones do not end the connection.
    t.noDataLimitUs = 2'000'000;
    t.keepAlivePeriodUs = 200'000;
    return t;
  }

  MasterClient master_;
  ReplayLog replayLog_;
  std::unique_ptr<DataService> service_;
};

TEST(DataServiceLockSessionsTest, FileLocksWaitForOtherClientsAndWakeOnTheirUnlock) {
  DataServiceHarness h;
  OtherClient other;
  const uint32_t inode = h.inodeOf("f");
  const uint64_t mine = h.open("f");
  const uint64_t theirs = other.open(inode, "f");
  h.service().lockFile(mine, kShared, kBlocking);
  other.service().lockFile(theirs, kShared, kNonBlocking);  // shared with another client
  // Gives the shared lock back, so the refusal below comes from the harness's lock alone and the
  // listing is empty before the wait.
  other.service().unlockFile(theirs);
  EXPECT_EQ(statusOf([&] { other.service().lockFile(theirs, kExclusive, kNonBlocking); }),
            LyrStatus::kWouldBlock);
  Call waiting([&] { other.service().lockFile(theirs, kExclusive, kBlocking); });
  // The one row is the waiting request, as this client holds no lock of its own now.
  ASSERT_TRUE(eventually([&] { return other.service().lockSpecialFileEntries().size() == 1; }));
  EXPECT_FALSE(waiting.done());
  h.service().unlockFile(mine);  // the master tells the other client
  waiting.get();
  // Proves the grant from the other side: the exclusive lock now keeps even a shared request out.
  EXPECT_EQ(statusOf([&] { h.service().lockFile(mine, kShared, kNonBlocking); }),
            LyrStatus::kWouldBlock);
}

TEST(DataServiceLockSessionsTest, RangeLocksAnswerTheLockTestAndWakeOnTheOtherClientsChange) {
  DataServiceHarness h;
  OtherClient other;
  const uint32_t inode = h.inodeOf("f");
  const uint64_t mine = h.open("f");
  const uint64_t theirs = other.open(inode, "f");
  h.service().lockFileRange(mine, 1, kExclusive, kBlocking, false, 0, 100);
  // The question [50, 150) overlaps the held [0, 100), and the master answers with the holder's
  // whole range.
  std::optional<RangeLockConflict> conflict =
      other.service().canLockFileRange(theirs, 7, kShared, 50, 150);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->range.start, 0u);
  EXPECT_EQ(conflict->range.end, 100u);
  EXPECT_FALSE(conflict->range.isShared());
  EXPECT_EQ(conflict->pid, 0) << "another client's process is not named";
  // [100, 150) only touches the exclusive end of [0, 100), so nothing conflicts.
  EXPECT_FALSE(other.service().canLockFileRange(theirs, 7, kShared, 100, 150).has_value());
  EXPECT_EQ(statusOf([&] {
              other.service().lockFileRange(theirs, 7, kShared, kNonBlocking, false, 50, 150);
            }),
            LyrStatus::kWouldBlock);

  Call waiting([&] { other.service().lockFileRange(theirs, 7, kShared, kBlocking, false, 50, 150); });
  ASSERT_TRUE(eventually([&] { return other.service().lockSpecialFileEntries().size() == 1; }));
  h.service().unlockFileRange(mine, 1, 60, 100);  // still holds [0, 60): overlaps the request
  EXPECT_FALSE(waiting.done());
  // Frees the rest that overlapped, [50, 60), and the other client's request can be granted.
  h.service().unlockFileRange(mine, 1, 0, 60);
  waiting.get();
  // The other client now holds [50, 150) shared, so an exclusive request for [50, 51) must meet a
  // conflict.
  EXPECT_TRUE(h.service().canLockFileRange(mine, 1, kExclusive, 50, 51).has_value());
}

// A process killed while its request waits: its descriptor goes, and the lock it waited for is
// never granted to it, so a third client gets it once the holder lets go.
TEST(DataServiceLockSessionsTest, AKilledWaitersLockIsNeverGranted) {
  DataServiceHarness h;
  OtherClient killed;
  OtherClient third;
  const uint32_t inode = h.inodeOf("f");
  const uint64_t holder = h.open("f");
  const uint64_t waiter = killed.open(inode, "f");
  const uint64_t later = third.open(inode, "f");
  h.service().lockFile(holder, kExclusive, kBlocking);
  h.service().lockFileRange(holder, 1, kExclusive, kBlocking, false, 0, kToEnd);
  Call file([&] { killed.service().lockFile(waiter, kExclusive, kBlocking); });
  Call range([&] { killed.service().lockFileRange(waiter, 2, kShared, kBlocking, false, 0, 10); });
  // Both requests have to be queued before the release, one for the file and one for the range.
  ASSERT_TRUE(eventually([&] { return killed.service().lockSpecialFileEntries().size() == 2; }));
  killed.service().release(waiter);
  EXPECT_EQ(file.status(), LyrStatus::kBadFileDescriptor);
  EXPECT_EQ(range.status(), LyrStatus::kBadFileDescriptor);
  // The holder lets go after the waiter is gone; a request left behind would be granted at this
  // point.
  h.service().unlockFile(holder);
  h.service().unlockFileRange(holder, 1, 0, kToEnd);
  // Neither call may block, so each fails at once if anything was granted to the killed client.
  third.service().lockFile(later, kExclusive, kNonBlocking);
  third.service().lockFileRange(later, 3, kExclusive, kNonBlocking, false, 0, kToEnd);
  EXPECT_TRUE(killed.service().lockSpecialFileEntries().empty());
  EXPECT_EQ(h.testCluster().core().locks.allLocks().size(), 2u);  // the third client's two
}

}  // namespace
}  // namespace lyr::test
