// The master's notices about mandatory locks (their enforcement on reads and writes and their
// acknowledgement) and about sharing restrictions it no longer honours.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "protocol/lock_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> u64Bytes(uint64_t value) {
  return concat(
      {u32Bytes(static_cast<uint32_t>(value >> 32)), u32Bytes(static_cast<uint32_t>(value))});
}

// matocl::mandatoryLocksChanged: one session holding one range.
NetworkPacket mandatoryLocksChanged(uint32_t inode, uint64_t changeId, uint8_t confirmation,
                                    uint32_t session, const LockedRange& range) {
  std::vector<uint8_t> body = concat({u32Bytes(0),
                                      u32Bytes(inode),
                                      u64Bytes(changeId),
                                      {confirmation},
                                      u32Bytes(1),
                                      u32Bytes(session),
                                      u32Bytes(1),
                                      u32Bytes(range.flags),
                                      u64Bytes(range.start),
                                      u64Bytes(range.end)});
  return NetworkPacket(concat({u32Bytes(matocl::mandatoryLocksChanged::kType),
                               u32Bytes(static_cast<uint32_t>(body.size())), body}));
}

// A harness whose master takes the acknowledgements without an answer, as they are one-way.
struct Harness : DataServiceHarness {
  explicit Harness(Options options = {}) : DataServiceHarness(std::move(options)) {
    FaultRule rule;
    rule.type = cltoma::acknowledgeRemoteMandatoryLocks::kType;
    rule.kind = FaultKind::kSilence;
    testCluster().faults().add(rule);
  }
};

// The (inode, changeId) of every acknowledgement the master received.
std::vector<std::pair<uint32_t, uint64_t>> acknowledgements(DataServiceHarness& h) {
  std::vector<std::pair<uint32_t, uint64_t>> result;
  for (const LoggedPacket& p : h.requests(cltoma::acknowledgeRemoteMandatoryLocks::kType)) {
    uint64_t changeId = uint64_t{bigEndianU32At(p.bytes, 16)} << 32 | bigEndianU32At(p.bytes, 20);
    result.emplace_back(bigEndianU32At(p.bytes, 12), changeId);
  }
  return result;
}

constexpr uint8_t kNoConfirmation = 0;
constexpr uint8_t kConfirm = 1;
constexpr uint8_t kInformOnly = 2;
const LockedRange kExclusiveMandatory = LockedRange::fromFields(0, 100, LockedRange::kMandatory);
const LockedRange kSharedMandatory =
    LockedRange::fromFields(0, 100, LockedRange::kMandatory | LockedRange::kShared);

TEST(DataServiceMandatoryLocksTest, AnnouncedLocksOfOtherSessionsForbidReadsAndWrites) {
  struct Case {
    const char* name;
    LockedRange range;
    uint64_t offset;
    bool readAllowed;
    bool writeAllowed;
  } cases[] = {
      {"exclusive", kExclusiveMandatory, 50, false, false},
      {"shared", kSharedMandatory, 50, true, false},
      {"beside the range", kExclusiveMandatory, 100, true, true},
      {"advisory", LockedRange::fromFields(0, 100, 0), 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const uint64_t d = h.open("f");
    const uint32_t session = h.master().getSessionId();
    h.testCluster().push(
        session, mandatoryLocksChanged(h.inodeOf("f"), 1, kNoConfirmation, session + 1, c.range));
    std::vector<uint8_t> buffer(10, 1);
    auto readStatus = [&] {
      try {
        h.service().pread(d, c.offset, 10, buffer.data());
        return LyrStatus::kOk;
      } catch (const LyrError& e) {
        return e.status();
      }
    };
    auto writeStatus = [&] {
      try {
        h.service().pwrite(d, c.offset, 10, buffer.data());
        return LyrStatus::kOk;
      } catch (const LyrError& e) {
        return e.status();
      }
    };
    const LyrStatus forbidden = LyrStatus::kMandatoryLockViolation;
    if (!c.readAllowed || !c.writeAllowed) {  // the notice arrives on another thread
      ASSERT_TRUE(eventually([&] { return writeStatus() == forbidden; }));
    }
    EXPECT_EQ(readStatus(), c.readAllowed ? LyrStatus::kOk : forbidden);
    EXPECT_EQ(writeStatus(), c.writeAllowed ? LyrStatus::kOk : forbidden);
  }
}

TEST(DataServiceMandatoryLocksTest, OnlyChangesAskingForItAreAcknowledged) {
  Harness h;
  h.open("f");
  const uint32_t inode = h.inodeOf("f");
  const uint32_t session = h.master().getSessionId();
  h.testCluster().push(session,
                       mandatoryLocksChanged(inode, 1, kNoConfirmation, 9, kExclusiveMandatory));
  h.testCluster().push(session,
                       mandatoryLocksChanged(inode, 2, kInformOnly, 9, kExclusiveMandatory));
  h.testCluster().push(session, mandatoryLocksChanged(inode, 3, kConfirm, 9, kExclusiveMandatory));
  // For an inode this client has not open, there is nothing to wait for.
  h.testCluster().push(session,
                       mandatoryLocksChanged(inode + 1000, 4, kConfirm, 9, kExclusiveMandatory));
  ASSERT_TRUE(h.awaitRequests(cltoma::acknowledgeRemoteMandatoryLocks::kType, 2));
  EXPECT_EQ(acknowledgements(h),
            (std::vector<std::pair<uint32_t, uint64_t>>{{inode, 3}, {inode + 1000, 4}}));
  EXPECT_EQ(h.reader(0)->dropAllCount(), 1);  // its cached data went before the confirmation
}

// A read running over a range that becomes exclusively locked holds the acknowledgement back;
// once it ends, the newest change confirms both that waited. (Caches that follow locks would
// hold back every change of the inode until the read ends: they are off here.)
TEST(DataServiceMandatoryLocksTest, RunningReadDelaysTheAcknowledgementOfAnExclusiveLock) {
  Harness::Options options;
  options.cluster.arguments = {"--synchronize-files-with-locked-range=0"};
  Harness h(options);
  const uint64_t d = h.open("f");
  const uint32_t inode = h.inodeOf("f");
  const uint32_t session = h.master().getSessionId();
  h.reader(0)->holdReads(true);
  std::vector<uint8_t> buffer(10);
  auto read = std::async(std::launch::async, [&] { h.service().pread(d, 10, 10, buffer.data()); });
  ASSERT_TRUE(eventually([&] { return h.reader(0)->reading(); }));

  // A shared lock does not forbid reading: confirmed while the read runs.
  h.testCluster().push(session, mandatoryLocksChanged(inode, 4, kConfirm, 9, kSharedMandatory));
  ASSERT_TRUE(h.awaitRequests(cltoma::acknowledgeRemoteMandatoryLocks::kType, 1));
  h.testCluster().push(session, mandatoryLocksChanged(inode, 5, kConfirm, 9, kExclusiveMandatory));
  h.testCluster().push(session, mandatoryLocksChanged(inode, 7, kConfirm, 9, kExclusiveMandatory));
  // A change of a file not open here, queued after them, is confirmed by a pass that looked
  // at them too.
  h.testCluster().push(session,
                       mandatoryLocksChanged(inode + 1000, 99, kConfirm, 9, kExclusiveMandatory));
  ASSERT_TRUE(h.awaitRequests(cltoma::acknowledgeRemoteMandatoryLocks::kType, 2));
  EXPECT_EQ(acknowledgements(h),
            (std::vector<std::pair<uint32_t, uint64_t>>{{inode, 4}, {inode + 1000, 99}}));
  EXPECT_TRUE(h.reader(0)->reading());

  h.reader(0)->holdReads(false);
  read.get();
  ASSERT_TRUE(h.awaitRequests(cltoma::acknowledgeRemoteMandatoryLocks::kType, 3));
  EXPECT_EQ(acknowledgements(h), (std::vector<std::pair<uint32_t, uint64_t>>{
                                     {inode, 4}, {inode + 1000, 99}, {inode, 7}}));
}

TEST(DataServiceMandatoryLocksTest, NotObeyedLocksAreNeitherEnforcedNorWaitedFor) {
  Harness::Options options;
  options.cluster.arguments = {"--obey-mandatory-range-locks=0"};
  Harness h(options);
  const uint64_t d = h.open("f");
  const uint32_t inode = h.inodeOf("f");
  h.testCluster().push(h.master().getSessionId(),
                       mandatoryLocksChanged(inode, 3, kConfirm, 9, kExclusiveMandatory));
  ASSERT_TRUE(h.awaitRequests(cltoma::acknowledgeRemoteMandatoryLocks::kType, 1));
  EXPECT_EQ(acknowledgements(h), (std::vector<std::pair<uint32_t, uint64_t>>{{inode, 3}}));
  std::vector<uint8_t> buffer(10, 1);
  h.service().pwrite(d, 0, buffer.size(), buffer.data());
  EXPECT_EQ(h.reader(0)->dropAllCount(), 0);
}

// A change that waited while the master changed comes from a master that no longer leads: it is
// dropped, never confirmed to the new one, which asks again for what it wants confirmed.
TEST(DataServiceMandatoryLocksTest, ChangesQueuedUnderAnEarlierMasterAreDropped) {
  Harness::Options options;
  options.cluster.arguments = {"--synchronize-files-with-locked-range=0"};
  options.cluster.shadows = 1;
  Harness h(options);
  const uint64_t d = h.open("f");
  const uint32_t inode = h.inodeOf("f");
  h.reader(0)->holdReads(true);
  std::vector<uint8_t> buffer(10);
  auto read = std::async(std::launch::async, [&] { h.service().pread(d, 10, 10, buffer.data()); });
  ASSERT_TRUE(eventually([&] { return h.reader(0)->reading(); }));
  h.testCluster().push(h.master().getSessionId(),
                       mandatoryLocksChanged(inode, 5, kConfirm, 9, kExclusiveMandatory));

  const std::string oldMaster = h.master().getMasterUuid();
  h.testCluster().promoteShadow(1);
  ASSERT_TRUE(eventually([&] {
    return h.master().getMasterUuid() == h.testCluster().serverUuid(1);
  }));
  ASSERT_NE(h.master().getMasterUuid(), oldMaster);
  h.reader(0)->holdReads(false);  // the change could be confirmed now, but to whom?
  read.get();
  // A change of a file not open here is confirmed by the first pass that sees it, which also
  // looks at the inode's change (confirmed first, were it kept).
  ASSERT_TRUE(eventually([&] {  // once the session has its connection to the new master
    try {
      return h.testCluster().push(h.master().getSessionId(),
                                  mandatoryLocksChanged(inode + 1000, 6, kConfirm, 9,
                                                        kExclusiveMandatory)) > 0;
    } catch (const std::exception&) {
      return false;
    }
  }));
  ASSERT_TRUE(h.awaitRequests(cltoma::acknowledgeRemoteMandatoryLocks::kType, 1));
  EXPECT_EQ(acknowledgements(h),
            (std::vector<std::pair<uint32_t, uint64_t>>{{inode + 1000, 6}}));
}

TEST(DataServiceSharingNoticesTest, ViolatedInodesLoseTheirDescriptorsRestrictions) {
  CapturedLog log;
  Harness h;
  const uint32_t inode = h.inodeOf("f");
  for (const char* path : {"/f", "/f-link", "/f-again"}) {
    h.service().open(inode, path, 0x01, 1, 3);
  }
  const uint64_t other = h.open("g", 0x01, 1, 3);
  (void)other;
  const uint32_t session = h.master().getSessionId();
  auto notice = [&](std::vector<uint8_t> entries, uint32_t count) {
    return NetworkPacket(concat({u32Bytes(matocl::reservedInodesErrors::kType),
                                 u32Bytes(static_cast<uint32_t>(8 + entries.size())), u32Bytes(0),
                                 u32Bytes(count), entries}));
  };
  // Other statuses (200 reads as the unknown code) change nothing.
  h.testCluster().push(session, notice(concat({u32Bytes(inode), {0}, u32Bytes(inode), {200}}), 2));
  h.testCluster().push(session, notice(concat({u32Bytes(inode), {63}}), 1));
  ASSERT_TRUE(log.waitFor("were forcibly dropped", 3));
  for (const char* path : {"/f", "/f-link", "/f-again"}) {
    EXPECT_TRUE(log.contains(std::string("[WARNING] Sharing restrictions for file ") + path +
                             " were forcibly dropped"));
  }
  EXPECT_FALSE(log.contains("file /g "));
}

}  // namespace
}  // namespace lyr::test
