// Locks between client sessions through the protocol: a lock held by one session refuses
// another until the master's notice that it went, range locks conflict where they overlap and
// one of them is exclusive, mandatory ranges are announced to the sessions that have the file
// open, the listings and reports agree with what the master holds, and a session that ends
// releases everything it held.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/file_messages.h"
#include "protocol/lock_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/serialization.h"
#include "tests/cluster/session_test_client.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {
namespace {

// Inode of the root directory, the parent the fixture gives to its file. Listing from it covers
// the whole tree.
constexpr uint32_t kRoot = 1;
constexpr FileLockMode kShared = FileLockMode::kShared;
constexpr FileLockMode kExclusive = FileLockMode::kExclusive;
// A blocking request that cannot be granted is still answered at once with kAlreadyLocked. What it
// adds is a later pushed notice, after which the client has to ask again; a non-blocking request
// gets no such notice.
constexpr BlockingMode kBlocking = BlockingMode::kBlocking;
constexpr BlockingMode kNonBlocking = BlockingMode::kNonBlocking;

// Builds a POSIX range that is advisory unless `mandatory` is set. The end is exclusive: 0-100 and
// 100-150 touch at 100 without overlapping, as the range test below shows.
LockedRange range(uint64_t start, uint64_t end, FileLockMode mode, bool mandatory = false) {
  return LockedRange(start, end, mode, LockSemantics::kPosix, mandatory);
}

// The inode of a pushed lock notice of `type`.
uint32_t noticeInode(const NetworkPacket& packet, uint32_t type) {
  // EXPECT records a wrong type but does not return, so parsing goes on. The parser is chosen by
  // the type the caller expects, not by the one received.
  EXPECT_EQ(packet.header().type, type);
  return type == matocl::fileUnlocked::kType ? matocl::fileUnlocked::deserialize(packet.bytes())
                                              : matocl::rangeLocksChanged::deserialize(packet.bytes());
}

// A pushed notice of mandatory ranges in parsed form. `locks` maps the id of each holding session
// to its ranges on the file.
struct MandatoryNotice {
  uint32_t inode = 0;
  // Identifies the change. The receiver sends it back in its acknowledgement, and a later
  // announcement of the same file carries a larger value.
  uint64_t changeId = 0;
  uint8_t confirmationMode = 0;
  std::map<uint32_t, std::vector<LockedRange>> locks;
};

// Reads the payload field by field in wire order: inode, change id, confirmation mode, a session
// count, then for each session its id and its list of ranges. The reads must keep this order
// because the fields carry no tags.
MandatoryNotice readMandatoryNotice(const NetworkPacket& packet) {
  EXPECT_EQ(packet.header().type, 4605u);
  EXPECT_EQ(deserializePacketVersion(packet.bytes()), 0u);
  MandatoryNotice n;
  WireReader r = openPayload(packet.bytes());
  n.inode = r.u32();
  n.changeId = r.u64();
  n.confirmationMode = r.u8();
  // The count is read once and run down to zero, so a notice with no sessions leaves `locks`
  // empty.
  for (uint32_t sessions = r.u32(); sessions > 0; --sessions) {
    uint32_t session = r.u32();
    deserialize(r, n.locks[session]);
  }
  r.expectEnd();
  return n;
}

// Gives each test a fresh cluster, three sessions on the same server and one file they compete
// for. The helpers send one request on behalf of a session and return the status in its reply,
// without waiting for a lock to become free.
class LocksTest : public ::testing::Test {
 protected:
  LocksTest() {
    // The file is made directly in the namespace model, so no session has it open or locked when a
    // test begins. The sessions already exist here, since members are constructed before this body
    // runs.
    file_ = model().mknod(rootIdentity(), kRoot, "f", 'f', 0666, 0, 0).value.inode;
  }
  NamespaceModel& model() { return cluster_.core().namespaceModel; }

  LyrStatus lockFile(SessionTestClient& s, FileLockMode mode, BlockingMode blocking) {
    return matocl::lockFile::deserialize(
               s.exchange(cltoma::lockFile::serialize(kMessageIdPlaceholder, file_, mode, blocking))
                   .bytes())
        .status;
  }
  LyrStatus unlockFile(SessionTestClient& s) {
    return matocl::unlockFile::deserialize(
               s.exchange(cltoma::unlockFile::serialize(kMessageIdPlaceholder, file_)).bytes())
        .status;
  }
  // Replaces the session's whole set of ranges on the file rather than adding to it. An empty list
  // therefore releases them all, and a shorter list releases whatever it leaves out.
  LyrStatus setRanges(SessionTestClient& s, std::vector<LockedRange> ranges,
                      BlockingMode blocking = kBlocking) {
    return matocl::updateRangeLocks::deserialize(
               s.exchange(cltoma::updateRangeLocks::serialize(kMessageIdPlaceholder, file_,
                                                              blocking, ranges))
                   .bytes())
        .status;
  }
  // Asks whether `tested` could be locked, without locking it. Returns the held range that stands
  // in the way, or nothing when there is none.
  std::optional<LockedRange> conflictOf(SessionTestClient& s, const LockedRange& tested) {
    NetworkPacket reply =
        s.exchange(cltoma::canLockFileRange::serialize(kMessageIdPlaceholder, file_, tested));
    // The reply's packet version tells its two forms apart: version 0 carries only a status and
    // means no conflict, the other form carries the conflicting range.
    if (deserializePacketVersion(reply.bytes()) == 0) {
      EXPECT_EQ(matocl::canLockFileRange::deserializeStatus(reply.bytes()).status, LyrStatus::kOk);
      return std::nullopt;
    }
    return matocl::canLockFileRange::deserialize(reply.bytes()).range;
  }
  void open(SessionTestClient& s) {
    s.exchange(cltoma::open::serialize(kMessageIdPlaceholder, file_, 0, 0, 0x03));
  }
  static void expectNothingPushed(SessionTestClient& s) {
    // The round trip comes first, because an empty queue could otherwise mean that a notice was
    // still on its way.
    s.sync();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty queue.
    EXPECT_TRUE(s.pushed().empty()) << "first pushed type " << s.pushed().front().header().type;
  }

  // Must stay above the clients: their initializers ask it for an address, and as the first member
  // it is destroyed after them.
  TestCluster cluster_;
  SessionTestClient a_{cluster_.serverAddress(0)};
  SessionTestClient b_{cluster_.serverAddress(0)};
  SessionTestClient c_{cluster_.serverAddress(0)};
  uint32_t file_ = 0;
};

TEST_F(LocksTest, AWholeFileLockRefusesOthersUntilItsHolderLetsGo) {
  ASSERT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kOk);
  // Both are refused alike, but b_ now waits for a notice while c_, which asked without blocking,
  // does not.
  EXPECT_EQ(lockFile(b_, kShared, kBlocking), LyrStatus::kAlreadyLocked);
  EXPECT_EQ(lockFile(c_, kShared, kNonBlocking), LyrStatus::kAlreadyLocked);
  EXPECT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kOk);  // held already
  ASSERT_EQ(unlockFile(a_), LyrStatus::kOk);
  EXPECT_EQ(noticeInode(b_.nextPushed(), matocl::fileUnlocked::kType), file_);
  expectNothingPushed(c_);  // it did not wait
  EXPECT_EQ(lockFile(b_, kShared, kBlocking), LyrStatus::kOk);
  EXPECT_EQ(lockFile(c_, kShared, kBlocking), LyrStatus::kOk);
  // Two shared holders are left, b_ and c_, so a_ has to wait for both to let go.
  EXPECT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kAlreadyLocked);
  // The notice goes out on this first unlock although c_ still holds the lock. It tells the waiter
  // to try again and grants nothing.
  unlockFile(b_);
  EXPECT_EQ(noticeInode(a_.nextPushed(), matocl::fileUnlocked::kType), file_);
  EXPECT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kAlreadyLocked);  // c_ still reads
  unlockFile(c_);
  // The refused retry above was blocking, so it made a_ wait again and c_'s unlock brings a second
  // notice.
  a_.nextPushed();
  EXPECT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kOk);
}

TEST_F(LocksTest, RangesConflictWhereTheyOverlapAndOneIsExclusive) {
  ASSERT_EQ(setRanges(a_, {range(0, 100, kExclusive), range(200, 300, kShared)}), LyrStatus::kOk);
  // Tried by b_ against a_'s exclusive 0-100 and shared 200-300. For example 99-101 shares only
  // position 99 with 0-100, which is enough to refuse it; 0-UINT64_MAX may overlap the shared
  // range but not the exclusive one.
  struct Case {
    LockedRange tried;
    LyrStatus status;
  } cases[] = {
      {range(100, 150, kExclusive), LyrStatus::kOk},            // touches, does not overlap
      {range(99, 101, kShared), LyrStatus::kAlreadyLocked},
      {range(250, 260, kShared), LyrStatus::kOk},               // shared with shared
      {range(250, 260, kExclusive), LyrStatus::kAlreadyLocked},
      {range(0, UINT64_MAX, kShared), LyrStatus::kAlreadyLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tried.start << "-" << c.tried.end << " flags "
                                    << c.tried.flags);
    EXPECT_EQ(setRanges(b_, {c.tried}, kNonBlocking), c.status);
    // Drops what the case may have obtained, so that each case starts with only a_'s ranges held.
    setRanges(b_, {}, kNonBlocking);
  }
  // The answer is the whole held range, 0-100, and not just the tested part of it. The next check,
  // 150-160, falls in the gap between a_'s two ranges.
  EXPECT_EQ(conflictOf(b_, range(50, 60, kShared)), range(0, 100, kExclusive));
  EXPECT_EQ(conflictOf(b_, range(150, 160, kShared)), std::nullopt);
  EXPECT_EQ(conflictOf(a_, range(50, 60, kExclusive)), std::nullopt);  // its own
  EXPECT_EQ(setRanges(a_, {}, kNonBlocking), LyrStatus::kOk);
}

TEST_F(LocksTest, ABlockedRangeWaitsForTheNoticeThatTheRangesChanged) {
  ASSERT_EQ(setRanges(a_, {range(0, 100, kExclusive)}), LyrStatus::kOk);
  EXPECT_EQ(setRanges(b_, {range(50, 150, kShared)}), LyrStatus::kAlreadyLocked);
  EXPECT_EQ(setRanges(c_, {range(60, 70, kShared)}, kNonBlocking), LyrStatus::kAlreadyLocked);
  // Shrinks a_'s range from 0-100 to 0-10, which frees 10-100. b_'s 50-150 now fits, but b_ gets
  // it only by asking again after the notice.
  ASSERT_EQ(setRanges(a_, {range(0, 10, kExclusive)}, kNonBlocking), LyrStatus::kOk);
  EXPECT_EQ(noticeInode(b_.nextPushed(), matocl::rangeLocksChanged::kType), file_);
  expectNothingPushed(c_);
  EXPECT_EQ(setRanges(b_, {range(50, 150, kShared)}), LyrStatus::kOk);
}

TEST_F(LocksTest, MandatoryRangesAreAnnouncedToTheSessionsThatHaveTheFileOpen) {
  // Has to come before the ranges are set, so that c_ is among the sessions told of the change.
  open(c_);
  ASSERT_EQ(setRanges(a_, {range(0, 100, kExclusive, true), range(200, 300, kShared)}),
            LyrStatus::kOk);
  MandatoryNotice notice = readMandatoryNotice(c_.nextPushed());
  EXPECT_EQ(notice.inode, file_);
  EXPECT_EQ(notice.confirmationMode, 1);  // confirmation asked by default
  // One session holds mandatory ranges. Its shared range 200-300 is advisory and is left out of
  // the notice.
  ASSERT_EQ(notice.locks.size(), 1u);
  EXPECT_EQ(notice.locks[a_.sessionId()], std::vector{range(0, 100, kExclusive, true)});
  c_.send(cltoma::acknowledgeRemoteMandatoryLocks::serialize(file_, notice.changeId));
  // An acknowledgement has no reply of its own; the round trip makes sure it was handled before
  // the list is read.
  c_.sync();
  EXPECT_EQ(cluster_.mandatoryLockAcknowledgements(),
            (std::vector<LockModel::Acknowledgement>{{c_.sessionId(), file_, notice.changeId}}));
  // The holder hears of it too; a change of the shared range alone is not announced.
  EXPECT_EQ(readMandatoryNotice(a_.nextPushed()).changeId, notice.changeId);
  // Leaves out 200-300 and keeps the mandatory range as it was, so there is nothing new to
  // announce.
  ASSERT_EQ(setRanges(a_, {range(0, 100, kExclusive, true)}), LyrStatus::kOk);
  expectNothingPushed(c_);

  // A session that opens the file hears of its mandatory ranges after the open's reply.
  for (uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(int(mode));
    // Set before the open, because the notice that follows the open carries the mode in force. b_
    // opens the file once per mode and is told of the ranges each time.
    cluster_.setMandatoryLockConfirmationMode(static_cast<ConfirmationMode>(mode));
    open(b_);
    MandatoryNotice again = readMandatoryNotice(b_.nextPushed());
    EXPECT_EQ(again.confirmationMode, mode);
    EXPECT_GT(again.changeId, notice.changeId);
    EXPECT_EQ(again.locks[a_.sessionId()], std::vector{range(0, 100, kExclusive, true)});
  }
  EXPECT_TRUE(cluster_.lockReportMismatches().empty());
}

TEST_F(LocksTest, ASessionThatEndsReleasesItsLocks) {
  ASSERT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kOk);
  ASSERT_EQ(setRanges(a_, {range(0, 100, kExclusive)}), LyrStatus::kOk);
  // b_ waits for the whole-file lock and c_ for a range, so the end of a_'s session has to send
  // both kinds of notice.
  EXPECT_EQ(lockFile(b_, kExclusive, kBlocking), LyrStatus::kAlreadyLocked);
  EXPECT_EQ(setRanges(c_, {range(0, 1, kShared)}), LyrStatus::kAlreadyLocked);
  a_.unregister();
  EXPECT_EQ(noticeInode(b_.nextPushed(), matocl::fileUnlocked::kType), file_);
  EXPECT_EQ(noticeInode(c_.nextPushed(), matocl::rangeLocksChanged::kType), file_);
  EXPECT_EQ(lockFile(b_, kExclusive, kBlocking), LyrStatus::kOk);
  EXPECT_EQ(setRanges(c_, {range(0, 1, kShared)}), LyrStatus::kOk);
}

TEST_F(LocksTest, ASessionWhoseConnectionDiesPastItsLifetimeReleasesItsLocks) {
  // With no lifetime the session ends as soon as its connection is lost. Otherwise the lock would
  // outlast the connection and b_'s notice would be delayed.
  cluster_.setSessionLifetime(std::chrono::milliseconds(0));
  // Held by pointer so that the test can destroy the client, and with it the connection, halfway
  // through.
  auto holder = std::make_unique<SessionTestClient>(cluster_.serverAddress(0));
  ASSERT_EQ(lockFile(*holder, kExclusive, kBlocking), LyrStatus::kOk);
  EXPECT_EQ(lockFile(b_, kShared, kBlocking), LyrStatus::kAlreadyLocked);
  holder.reset();
  EXPECT_EQ(noticeInode(b_.nextPushed(), matocl::fileUnlocked::kType), file_);
  EXPECT_EQ(lockFile(b_, kShared, kBlocking), LyrStatus::kOk);
}

TEST_F(LocksTest, ListingsShowEverySessionsLocksAndOpenFiles) {
  uint32_t d = model().mkdir(rootIdentity(), kRoot, "d", 0777, 0).value.inode;
  uint32_t g = model().mknod(rootIdentity(), d, "g", 'f', 0666, 0, 0).value.inode;
  ASSERT_EQ(lockFile(a_, kShared, kBlocking), LyrStatus::kOk);
  ASSERT_EQ(setRanges(b_, {range(10, 20, kExclusive)}), LyrStatus::kOk);
  // Sent by hand because the helpers work only on file_.
  b_.exchange(cltoma::lockFile::serialize(kMessageIdPlaceholder, g, kExclusive, kBlocking));
  // The last two arguments, 1 and 5, come back in the open-file listing checked below.
  c_.exchange(cltoma::sharingOpen::serialize(kMessageIdPlaceholder, g, 0, 0, 0x01, 1, 5));

  auto listed = matocl::listLocks::deserialize(
      c_.exchange(cltoma::listLocks::serialize(kMessageIdPlaceholder, file_)).bytes());
  // A whole-file lock is listed as a range with start and end 0 and the mode in its flags. The
  // comparison also fixes the order, whole-file lock before range.
  std::vector<LockListRecord> expected{
      {file_, "/f", a_.sessionId(), LockedRange::fromFields(0, 0, LockedRange::kShared)},
      {file_, "/f", b_.sessionId(), range(10, 20, kExclusive)},
  };
  EXPECT_EQ(listed.entries, expected);
  auto below = matocl::listLocks::deserialize(
      c_.exchange(cltoma::listLocks::serialize(kMessageIdPlaceholder, d)).bytes());
  // Listing a directory takes in the files below it: under d that is b_'s lock on g alone. From
  // the root it is three, a_ and b_ on f and b_ on g.
  ASSERT_EQ(below.entries.size(), 1u);
  EXPECT_EQ(below.entries[0].path, "/d/g");
  auto everything = matocl::listLocks::deserialize(
      c_.exchange(cltoma::listLocks::serialize(kMessageIdPlaceholder, kRoot)).bytes());
  EXPECT_EQ(everything.entries.size(), 3u);

  auto open = matocl::listOpenFiles::deserialize(
      c_.exchange(cltoma::listOpenFiles::serialize(kMessageIdPlaceholder, kRoot)).bytes());
  ASSERT_EQ(open.entries.size(), 1u);
  EXPECT_EQ(open.entries[0], (OpenFileListEntry{g, "/d/g", c_.sessionId(), 1, 5}));
  NetworkPacket missing =
      c_.exchange(cltoma::listLocks::serialize(kMessageIdPlaceholder, 999));
  EXPECT_EQ(matocl::listLocks::deserializeStatus(missing.bytes()).status,
            LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(LocksTest, ReportsThatDisagreeWithTheMasterAreNoted) {
  ASSERT_EQ(lockFile(a_, kExclusive, kBlocking), LyrStatus::kOk);
  ASSERT_EQ(setRanges(a_, {range(0, 10, kShared)}), LyrStatus::kOk);
  // These reports match what a_ was granted, so they must leave no mismatch behind.
  a_.send(cltoma::fileLocksHeld::serialize({{file_, kExclusive}}));
  a_.send(cltoma::rangeLocksHeld::serialize({{file_, {range(0, 10, kShared)}}}));
  a_.sync();
  EXPECT_TRUE(cluster_.lockReportMismatches().empty());

  // Wrong twice: file_ is held exclusively rather than shared, and a_ holds nothing on inode 999.
  a_.send(cltoma::fileLocksHeld::serialize({{file_, kShared}, {999, kExclusive}}));
  a_.send(cltoma::rangeLocksHeld::serialize({}));
  b_.send(cltoma::fileLocksHeld::serialize({{file_, kShared}}));
  a_.sync();
  b_.sync();
  // Two come from a_'s file report, one from its empty range report while the master still holds
  // 0-10 for it, and one from b_, which claims a lock it does not have.
  EXPECT_EQ(cluster_.lockReportMismatches().size(), 4u);
}

}  // namespace
}  // namespace lyr::test
