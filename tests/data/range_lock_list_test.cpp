/*
 * Builds RangeLockList objects from short literals under POSIX or Windows semantics, changes them
 * and compares the entries with an expected text. Tables cover conflicts and merging, single tests
 * cover unlocking and export, and a random run compares the list with a model that tracks every
 * byte. The expected texts depend on the order of the entries, so a change in where insert puts
 * one breaks them even when the same bytes stay locked. The last two tests cover the functions
 * that check a range and turn a length into an end.
 */
#include "data/range_lock_list.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/exception.h"
#include "data/lock_range.h"

namespace lyr {
namespace {

constexpr auto kShared = FileLockMode::kShared;
constexpr auto kExclusive = FileLockMode::kExclusive;

// A lock written compactly: owner, mode, [start, end), and the descriptor it came through.
struct L {
  uint64_t owner;
  FileLockMode mode;
  uint64_t start;
  uint64_t end;
  // Cases where the descriptor does not matter leave it out and share descriptor 1; a fifth value
  // in a literal sets another.
  uint64_t descriptor = 1;

  RangeLock lock() const {
    RangeLock l;
    l.descriptor = descriptor;
    l.owner = owner;
    l.mode = mode;
    l.start = start;
    l.end = end;
    // Gives each owner its own pid, such as 102 for owner 2.
    l.pid = static_cast<int64_t>(100 + owner);
    return l;
  }
};

// Writes the entries in list order, each followed by a space: "o1S[0,10) " is owner 1, shared,
// bytes 0 to 9. Descriptor, pid, times and the mandatory flag are left out, so tests that care
// about them look at the entries directly.
std::string describe(const RangeLockList& list) {
  std::ostringstream out;
  for (const RangeLockEntry& e : list.locks()) {
    out << "o" << e.owner << (e.mode == kShared ? "S" : "X") << "[" << e.start << ","
        << (e.end == kLockToEndOfFile ? std::string("eof") : std::to_string(e.end)) << ") ";
  }
  return out.str();
}

RangeLockList listOf(LockSemantics semantics, const std::vector<L>& held) {
  RangeLockList list(semantics);
  // The held locks pass through insert as well, so under POSIX semantics they may already be
  // merged or converted here. insert does not refuse conflicts, which lets tests hold an exclusive
  // and a shared lock of two owners over the same bytes.
  for (const L& l : held) list.insert(LockTime::now(), l.lock());
  return list;
}

TEST(RangeLockListTest, ConflictsUnderPosixAndWindowsSemantics) {
  auto posix = LockSemantics::kPosix;
  auto windows = LockSemantics::kWindows;
  // Under POSIX semantics an owner never conflicts with itself, even through another descriptor.
  // Under Windows semantics it can: with an exclusive lock held, a shared request passes only from
  // the same owner and descriptor, and a second exclusive one is refused even to the holder. Ends
  // are exclusive in both, so [0,10) and [10,20) share no byte and do not conflict.
  struct Case {
    const char* name;
    LockSemantics semantics;
    std::vector<L> held;
    L request;
    bool conflict;
  } cases[] = {
      {"empty list", posix, {}, {1, kExclusive, 0, kLockToEndOfFile}, false},
      {"shared with shared",
       posix,
       {{1, kShared, 0, 10}, {2, kShared, 5, 15}},
       {3, kShared, 0, 20},
       false},
      {"exclusive over shared",
       posix,
       {{1, kShared, 0, 10}, {2, kShared, 5, 15}},
       {3, kExclusive, 12, 13},
       true},
      {"shared over exclusive", posix, {{1, kExclusive, 0, 10}}, {2, kShared, 9, 10}, true},
      {"touching below", posix, {{1, kExclusive, 10, 20}}, {2, kExclusive, 0, 10}, false},
      {"touching above", posix, {{1, kExclusive, 10, 20}}, {2, kExclusive, 20, 30}, false},
      {"own lock never conflicts", posix, {{1, kShared, 0, 10}}, {1, kExclusive, 0, 10, 2}, false},
      {"to end of file",
       posix,
       {{1, kExclusive, 100, kLockToEndOfFile}},
       {2, kShared, kLockToEndOfFile - 1, kLockToEndOfFile},
       true},
      {"windows shared held, exclusive asked",
       windows,
       {{1, kShared, 0, 10}},
       {1, kExclusive, 0, 10},
       true},
      {"windows shared held, shared asked",
       windows,
       {{1, kShared, 0, 10}},
       {2, kShared, 0, 10, 2},
       false},
      {"windows exclusive held, shared asked by holder",
       windows,
       {{1, kExclusive, 0, 10}},
       {1, kShared, 0, 10},
       false},
      {"windows exclusive held, shared asked through another descriptor",
       windows,
       {{1, kExclusive, 0, 10}},
       {1, kShared, 0, 10, 2},
       true},
      {"windows exclusive held, shared asked by another owner",
       windows,
       {{1, kExclusive, 0, 10}},
       {2, kShared, 0, 10},
       true},
      {"windows exclusive held, exclusive asked by holder",
       windows,
       {{1, kExclusive, 0, 10}},
       {1, kExclusive, 0, 10},
       true},
      {"windows touching", windows, {{1, kExclusive, 0, 10}}, {2, kExclusive, 10, 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeLockList list = listOf(c.semantics, c.held);
    EXPECT_EQ(list.hasConflict(c.request.lock()), c.conflict);
  }
}

TEST(RangeLockListTest, PosixInsertMergesSameModeAndConvertsOverlaps) {
  // An inserted range takes over the owner's bytes in either mode, then joins same-mode ranges
  // that it overlaps or touches. An exclusive [40,60) put into a shared [0,100) leaves [0,40) and
  // [60,100) and goes behind them in the list. Ranges [0,10) and [11,20) stay apart because byte
  // 10 between them is not locked.
  struct Case {
    const char* name;
    std::vector<L> held;
    L inserted;
    std::string expected;
  } cases[] = {
      {"touching same mode merges", {{1, kShared, 0, 10}}, {1, kShared, 10, 20}, "o1S[0,20) "},
      {"touching other mode stays apart",
       {{1, kShared, 0, 10}},
       {1, kExclusive, 10, 20},
       "o1S[0,10) o1X[10,20) "},
      {"conversion in the middle splits",
       {{1, kShared, 0, 100}},
       {1, kExclusive, 40, 60},
       "o1S[0,40) o1S[60,100) o1X[40,60) "},
      {"conversion at the end trims",
       {{1, kShared, 0, 100}},
       {1, kExclusive, 50, 100},
       "o1S[0,50) o1X[50,100) "},
      {"conversion at the start trims",
       {{1, kShared, 10, 100}},
       {1, kExclusive, 0, 50},
       "o1S[50,100) o1X[0,50) "},
      {"cover removes both modes",
       {{1, kShared, 10, 20}, {1, kExclusive, 30, 40}},
       {1, kShared, 0, 50},
       "o1S[0,50) "},
      {"inside same mode takes its range",
       {{1, kShared, 0, 100}},
       {1, kShared, 40, 60},
       "o1S[0,100) "},
      {"bridge of same-mode neighbours",
       {{1, kExclusive, 0, 10}, {1, kExclusive, 20, 30}},
       {1, kExclusive, 10, 20},
       "o1X[0,30) "},
      {"widened lock meets later entry",
       {{1, kShared, 30, 40}, {1, kShared, 0, 10}},
       {1, kShared, 5, 30},
       "o1S[0,40) "},
      {"gap leaves same mode apart",
       {{1, kShared, 0, 10}},
       {1, kShared, 11, 20},
       "o1S[0,10) o1S[11,20) "},
      {"other owners untouched",
       {{2, kShared, 0, 100}, {1, kShared, 0, 100}},
       {1, kExclusive, 40, 60},
       "o2S[0,100) o1S[0,40) o1S[60,100) o1X[40,60) "},
      {"to end of file",
       {{1, kExclusive, 0, 10}},
       {1, kExclusive, 5, kLockToEndOfFile},
       "o1X[0,eof) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeLockList list = listOf(LockSemantics::kPosix, c.held);
    list.insert(LockTime::now(), c.inserted.lock());
    EXPECT_EQ(describe(list), c.expected);
  }
}

TEST(RangeLockListTest, MergedLockCarriesTheNewRequestAndSplitHalvesKeepTheirTimes) {
  RangeLockList list(LockSemantics::kPosix);
  LockTime old{1000, 1};
  list.insert(old, L{1, kShared, 0, 100, 7}.lock());
  // insert sets the acquired time itself, so it is saved here to show later that a split does not
  // renew it.
  LockTime oldGrant = list.locks().front().acquiredTime;

  RangeLock conversion = L{1, kExclusive, 40, 60, 8}.lock();
  conversion.mandatory = true;
  conversion.pid = 4242;
  list.insert(LockTime{2000, 2}, conversion);
  ASSERT_EQ(list.locks().size(), 3U);
  // Both shared halves must still look like the first request, with descriptor 7 and its two
  // times; only the converted middle carries the data of the second.
  for (const RangeLockEntry& e : list.locks()) {
    if (e.mode == kShared) {
      EXPECT_EQ(e.descriptor, 7U);
      EXPECT_EQ(e.requestedTime, old);
      EXPECT_EQ(e.acquiredTime, oldGrant);
    } else {
      EXPECT_EQ(e.descriptor, 8U);
      EXPECT_EQ(e.pid, 4242);
      EXPECT_TRUE(e.mandatory);
      EXPECT_EQ(e.requestedTime, (LockTime{2000, 2}));
      EXPECT_FALSE(e.acquiredTime.isZero());
    }
  }

  // This converts the shared [60,100) and touches the exclusive [40,60), so the two become
  // [40,100). The merged entry takes everything from the newest request: descriptor 9, and no
  // mandatory flag although the older part had one.
  list.insert(LockTime{3000, 3}, L{1, kExclusive, 60, 100, 9}.lock());
  EXPECT_EQ(describe(list), "o1S[0,40) o1X[40,100) ");
  EXPECT_EQ(list.locks().back().descriptor, 9U);
  EXPECT_FALSE(list.locks().back().mandatory);
}

TEST(RangeLockListTest, PosixUnlockTrimsSplitsAndRemovesOnlyTheOwnersRanges) {
  RangeLockList list =
      listOf(LockSemantics::kPosix, {{1, kExclusive, 0, 100}, {2, kShared, 0, 100}});
  // The result says whether any byte of the owner was released, and owner 1 holds nothing from 200
  // on.
  EXPECT_FALSE(list.unlock(1, 1, 200, 300));
  EXPECT_TRUE(list.unlock(5, 1, 40, 60));  // the descriptor plays no part
  EXPECT_EQ(describe(list), "o1X[0,40) o1X[60,100) o2S[0,100) ");
  // Bytes 40 to 59 are already free. The call still returns true, because it trims [0,40) to end
  // at 30 and [60,100) to start at 70.
  EXPECT_TRUE(list.unlock(1, 1, 30, 70));
  EXPECT_EQ(describe(list), "o1X[0,30) o1X[70,100) o2S[0,100) ");
  EXPECT_TRUE(list.unlock(1, 1, 0, kLockToEndOfFile));
  EXPECT_EQ(describe(list), "o2S[0,100) ");
  // Owner 2 still holds a lock, but only the ranges of the named owner count.
  EXPECT_FALSE(list.unlock(1, 1, 0, kLockToEndOfFile));
  EXPECT_FALSE(RangeLockList(LockSemantics::kPosix).unlock(1, 1, 0, 10));
}

TEST(RangeLockListTest, WindowsUnlockRemovesOnlyTheExactLock) {
  RangeLockList list = listOf(LockSemantics::kWindows, {{1, kExclusive, 0, 10}});
  // Each row differs from the held lock in one value: a shorter end, another descriptor, another
  // owner, a longer end. Unlike POSIX unlock, a partial range does not split the lock.
  for (auto [descriptor, owner, start, end] : std::vector<std::array<uint64_t, 4>>{
           {1, 1, 0, 5}, {2, 1, 0, 10}, {1, 2, 0, 10}, {1, 1, 0, 11}}) {
    SCOPED_TRACE(std::to_string(descriptor) + " " + std::to_string(owner) + " " +
                 std::to_string(end));
    // A plain EXPECT_THROW would not let the test look at the status and the empty details.
    try {
      list.unlock(descriptor, owner, start, end);
      ADD_FAILURE() << "no error";
    } catch (const LyrError& e) {
      EXPECT_EQ(e.status(), LyrStatus::kNoSuchLock);
      EXPECT_EQ(e.details(), "");
    }
  }
  EXPECT_TRUE(list.unlock(1, 1, 0, 10));
  EXPECT_TRUE(list.locks().empty());
  // Unlocking twice is an error here, where the POSIX list returns false.
  EXPECT_THROW(list.unlock(1, 1, 0, 10), LyrError);
}

TEST(RangeLockListDeathTest, RemoveRangeIsForPosixSemanticsOnly) {
  RangeLockList list(LockSemantics::kWindows);
  // The call runs in a child process and the pattern is matched against its error output, so
  // rewording the asserted condition breaks this test.
  EXPECT_DEATH(list.removeRange(0, 10, 1), "semantics_ == LockSemantics::kPosix");
}

TEST(RangeLockListTest, RemoveDescriptorAndClear) {
  RangeLockList list =
      listOf(LockSemantics::kPosix,
             {{1, kShared, 0, 10, 7}, {2, kShared, 0, 10, 8}, {3, kExclusive, 20, 30, 7}});
  EXPECT_FALSE(list.removeDescriptor(9));
  // One descriptor can carry locks of several owners: this removes those of owners 1 and 3
  // together, whatever their range or mode.
  EXPECT_TRUE(list.removeDescriptor(7));
  EXPECT_EQ(describe(list), "o2S[0,10) ");
  list.clear();
  EXPECT_TRUE(list.locks().empty());
}

TEST(RangeLockListTest, LockedRangesCarryModeSemanticsAndMandatoryFlags) {
  RangeLock mandatory = L{2, kExclusive, 20, kLockToEndOfFile}.lock();
  mandatory.mandatory = true;
  RangeLockList posix = listOf(LockSemantics::kPosix, {{1, kShared, 0, 10}});
  posix.insert(LockTime::now(), mandatory);
  // The third field is derived from mode, semantics and the mandatory flag: a POSIX shared lock
  // gives 1, a mandatory exclusive one 4, and the Windows shared lock below 3.
  EXPECT_EQ(posix.toLockedRanges(),
            (std::vector<LockedRange>{LockedRange::fromFields(0, 10, 1),
                                      LockedRange::fromFields(20, kLockToEndOfFile, 4)}));
  RangeLockList windows = listOf(LockSemantics::kWindows, {{1, kShared, 5, 6}});
  EXPECT_EQ(windows.toLockedRanges(), (std::vector<LockedRange>{LockedRange::fromFields(5, 6, 3)}));
}

// The list against a per-byte model of each owner's locks over a small file, through random
// locks and unlocks: the same bytes locked in the same modes, and the list's own shape rules
// (an owner's ranges never overlap; same-mode ranges of an owner never touch).
TEST(RangeLockListTest, RandomOperationsMatchAPerByteModel) {
  constexpr uint64_t kSize = 48;
  constexpr int kOwners = 3;
  using Bytes = std::array<std::optional<FileLockMode>, kSize>;
  // Indexed by owner, then byte; an empty value means the owner has no lock there. Owners are kept
  // apart because insert lets their locks overlap.
  std::array<Bytes, kOwners> model{};
  RangeLockList list(LockSemantics::kPosix);
  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 random(20240611);
  for (int step = 0; step < 4000; ++step) {
    uint64_t owner = random() % kOwners;
    uint64_t start = random() % kSize;
    // Keeps the range non-empty and inside the file: a start of 47 leaves just one choice, an end
    // of 48.
    uint64_t end = start + 1 + random() % (kSize - start);
    auto mode = random() % 2 ? kShared : kExclusive;
    SCOPED_TRACE("step " + std::to_string(step) + ": " + describe(list));
    if (random() % 3 == 0) {
      // unlock must return true exactly when the owner held at least one byte of the range, so
      // this is worked out before the model is cleared.
      bool any = false;
      for (uint64_t b = start; b < end; ++b) any = any || model[owner][b].has_value();
      EXPECT_EQ(list.unlock(1, owner, start, end), any);
      for (uint64_t b = start; b < end; ++b) model[owner][b].reset();
    } else {
      list.insert(LockTime::now(), L{owner, mode, start, end}.lock());
      // Overwriting whatever mode was there is the per-byte form of a conversion.
      for (uint64_t b = start; b < end; ++b) model[owner][b] = mode;
    }

    // Rebuilds the per-byte view from the list. Filling a byte twice for one owner means that two
    // of its ranges overlap.
    std::array<Bytes, kOwners> seen{};
    for (const RangeLockEntry& e : list.locks()) {
      ASSERT_LT(e.start, e.end);
      // Also keeps the index into seen within bounds in the loop below.
      ASSERT_LE(e.end, kSize);
      for (uint64_t b = e.start; b < e.end; ++b) {
        ASSERT_FALSE(seen[e.owner][b].has_value()) << "overlap at " << b;
        seen[e.owner][b] = e.mode;
      }
      // Going through all ordered pairs finds ranges that touch on either side, so checking one
      // end of each is enough.
      for (const RangeLockEntry& other : list.locks()) {
        if (&other != &e && other.owner == e.owner && other.mode == e.mode) {
          ASSERT_NE(other.start, e.end) << "same-mode ranges touch";
        }
      }
    }
    // Finds what the shape checks cannot: bytes that were lost, left locked or held in the wrong
    // mode.
    ASSERT_EQ(seen, model);
  }
}

TEST(LockRangeTest, EmptyAndInvertedRangesAreRefused) {
  struct Case {
    uint64_t start;
    uint64_t end;
    bool valid;
  } cases[] = {
      {0, 1, true},
      {0, kLockToEndOfFile, true},
      {kLockToEndOfFile - 1, kLockToEndOfFile, true},
      {0, 0, false},
      {10, 10, false},
      {10, 9, false},
      {kLockToEndOfFile, kLockToEndOfFile, false},
  };
  // A range must hold at least one byte, so start has to be below end. The end-of-file value is
  // allowed as an end but not as a start.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.end));
    if (c.valid) {
      EXPECT_NO_THROW(checkLockRange(c.start, c.end));
    } else {
      try {
        checkLockRange(c.start, c.end);
        ADD_FAILURE() << "accepted";
      } catch (const LyrError& e) {
        EXPECT_EQ(e.status(), LyrStatus::kInvalidArgument);
      }
    }
  }
}

TEST(LockRangeTest, EndOfALengthReachesTheEndOfFileForZeroAndClampsWhenTooLong) {
  // A length of 0 means up to the end of the file. From 10 below the limit, a length of 9 stops
  // one short of it, 10 lands on it, and 11 is cut back to it rather than wrapping to a small end.
  EXPECT_EQ(lockRangeEnd(0, 10), 10U);
  EXPECT_EQ(lockRangeEnd(100, 0), kLockToEndOfFile);
  EXPECT_EQ(lockRangeEnd(kLockToEndOfFile - 10, 9), kLockToEndOfFile - 1);
  EXPECT_EQ(lockRangeEnd(kLockToEndOfFile - 10, 10), kLockToEndOfFile);
  EXPECT_EQ(lockRangeEnd(kLockToEndOfFile - 10, 11), kLockToEndOfFile);
  EXPECT_EQ(lockRangeEnd(1, kLockToEndOfFile), kLockToEndOfFile);
}

}  // namespace
}  // namespace lyr
