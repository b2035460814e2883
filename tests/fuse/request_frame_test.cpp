// The pieces of the FUSE request frame that need no mount: trace texts, the mode and umask of
// creating requests, open modes, the handle table and the mapping of failures to errno.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/exception.h"
#include "core/latency_histogram.h"
#include "fuse/handle_table.h"
#include "fuse/lyr_client.h"
#include "fuse/request_arguments.h"
#include "fuse/request_frame.h"
#include "fuse/trace_format.h"

namespace lyr {
namespace {

// The access mode comes first, then flag names joined by a bar, and a bit without a name ends the
// text in hexadecimal. O_CREAT is different: it leaves no text at all, neither a name nor a
// number.
TEST(TraceFormat, OpenFlags) {
  const std::pair<int, const char*> cases[] = {
      {O_RDONLY, "RDONLY"},
      {O_WRONLY | O_CREAT | O_TRUNC, "WRONLY|TRUNC"},
      {O_RDWR | O_APPEND, "RDWR|APPEND"},
      {O_RDONLY | 0x8000, "RDONLY|0x8000"},
      {0x8002, "RDWR|0x8000"},
      {0x101001, "WRONLY|SYNC"},  // SYNC holds DSYNC's bit and comes first
      {O_WRONLY | O_DSYNC, "WRONLY|DSYNC"},
  };
  for (const auto& [flags, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(openFlagsToString(flags), text);
  }
}

TEST(TraceFormat, FlagsAndValues) {
  // These are bits, so a value is taken apart: 0x12 holds 2, which gives LOCK_EX, and the
  // remaining 0x10 is printed as a number.
  const FlagNames flock = {{1, "LOCK_SH"}, {2, "LOCK_EX"}, {4, "LOCK_NB"}, {8, "LOCK_UN"}};
  EXPECT_EQ(flagsToString(2 | 4, flock), "LOCK_EX|LOCK_NB");
  EXPECT_EQ(flagsToString(0x12, flock), "LOCK_EX|0x10");
  EXPECT_EQ(flagsToString(0, flock), "");
  // These are whole values, not bits: 7 shares bits with 5 and 6 but must give F_SETLKW alone.
  const FlagNames commands = {{5, "F_GETLK"}, {6, "F_SETLK"}, {7, "F_SETLKW"}};
  EXPECT_EQ(valueToString(7, commands), "F_SETLKW");
  EXPECT_EQ(valueToString(14, commands), "0xe");
}

TEST(CreationMode, OwnerBitsStandForTheMaskUnlessTheKernelLeavesItToUs) {
  struct Case {
    mode_t mode;
    mode_t callerUmask;
    bool dontMask;
    // Permission bits that the umask sent must never take away.
    uint16_t minimal;
    uint16_t sentMode;
    uint16_t sentUmask;
  };
  // The owner's digit is copied to group and others, and the umask carries what the request
  // lacked, less the minimal bits. For 0755 the mode becomes 0777, the missing bits are 0022, and
  // clearing 0770 from them leaves 0002. With dontMask the caller's umask 0022 is used instead,
  // since a mode of 0777 lacks nothing. File type bits are dropped.
  const Case cases[] = {
      {0755, 0, false, 0770, 0777, 0002},
      {0750, 0, false, 0770, 0777, 0007},
      {0777, 0022, true, 0770, 0777, 0002},
      {S_IFREG | 0644, 0, false, 0660, 0666, 0002},
      {0700, 0, false, 0, 0777, 0077},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " dontMask=" << c.dontMask);
    CreationMode result = creationModeAndUmask(c.mode, c.callerUmask, c.dontMask, c.minimal);
    EXPECT_EQ(result.mode, c.sentMode);
    EXPECT_EQ(result.umask, c.sentUmask);
  }
}

TEST(OpenMode, FromOpenFlags) {
  struct Case {
    int flags;
    bool create;
    uint8_t mode;
  };
  // The create bit 0x04 follows the separate argument: O_RDONLY with create set gives 0x05 without
  // O_CREAT. O_SYNC and O_DSYNC both add 0x20, O_TRUNC and O_APPEND add nothing, and the access
  // value 3 counts as reading.
  const Case cases[] = {
      {O_RDONLY | 0x8000, false, 0x01}, {O_WRONLY, false, 0x02},       {O_RDWR, false, 0x03},
      {3, false, 0x01},                 {O_WRONLY | O_DSYNC, false, 0x22},
      {O_RDWR | O_SYNC, false, 0x23},   {O_RDWR | O_CREAT, true, 0x07}, {O_RDONLY, true, 0x05},
      {O_WRONLY | O_TRUNC | O_APPEND, false, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(openModeFromFlags(c.flags, c.create), c.mode);
  }
}

TEST(HandleTable, NumbersGrowFromZeroAndAreNeverReused) {
  HandleTable table;
  EXPECT_EQ(table.insert(Handle::inode(7)), 0u);
  EXPECT_EQ(table.insert(Handle::descriptor(42)), 1u);
  // Freeing 0 before the next insert tells the numbering schemes apart: reusing free numbers would
  // give 0, and numbering by table size would give 1, which is still in use.
  table.erase(0);
  EXPECT_EQ(table.insert(Handle::inode(8)), 2u);
  EXPECT_EQ(table.find(1).descriptor(), 42u);
  EXPECT_EQ(table.find(2).inode(), 8u);
  try {
    table.find(0);
    FAIL() << "a released number was found";
  } catch (const std::out_of_range& e) {
    // The text is checked as well as the type; it is a message of libstdc++'s unordered_map::at
    // for a missing key.
    EXPECT_STREQ(e.what(), "_Map_base::at");
  }
}

// A failure must never reach FUSE as success, whatever its status maps to.
TEST(CallbackFailures, BecomeNegativeErrnos) {
  // The handler receives only a name, so it must be called inside the catch block, while the
  // exception is still current. The final 0 matches no expectation below, so a thrower that did
  // not throw would fail the test.
  auto result = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return handleCallbackException("FUSE.test");
    }
    return 0;
  };
  EXPECT_EQ(result([] { throw LyrError(LyrStatus::kNoSuchFileOrDirectory); }), -ENOENT);
  EXPECT_EQ(result([] { throw LyrError(LyrStatus::kOperationNotPermitted); }), -EPERM);
  // Negating an errno of 0 would read as success, so this status has to become -EIO.
  EXPECT_EQ(result([] { throw LyrError(LyrStatus::kOk); }), -EIO);
  EXPECT_EQ(result([] { throw LyrError(static_cast<LyrStatus>(200)); }), -EIO);
  EXPECT_EQ(result([] { throw Exception("lost", LyrStatus::kPermissionDenied); }), -EACCES);
  EXPECT_EQ(result([] { throw Exception("plain"); }), -EIO);
  EXPECT_EQ(result([] { throw std::out_of_range("_Map_base::at"); }), -EIO);
  EXPECT_EQ(result([] { throw 7; }), -EIO);
}

// Requests counted in the request histogram's buckets from `first` on.
uint64_t timedRequests(uint64_t first = 0) {
  const Histogram& histogram = latencyHistograms().requests.histogram();
  uint64_t total = 0;
  for (uint64_t i = first; i < histogram.count(); ++i) total += histogram.counter(i).load();
  return total;
}

TEST(RequestFrame, CountsAndTimesEveryRequestAndPassesItsResult) {
  const RequestCounterPair& counters = RequestCounters::get("frame-test");
  // The counters are shared and may already hold counts, so the test compares differences with
  // these starting values.
  const uint64_t before = counters.total->load();
  const uint64_t allBefore = RequestCounters::all().total->load();
  const uint64_t timedBefore = timedRequests();
  const uint64_t slowBefore = timedRequests(1);
  EXPECT_EQ(runRequest(counters, "frame-test", [](Trace&) { return 5; }), 5);
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_EQ(runRequest(counters, "frame-test",
                       [](Trace&) -> int { throw LyrError(LyrStatus::kNoSuchFileOrDirectory); }),
            -ENOENT);
  // A request that lasts one bucket's width is timed past the first bucket.
  const LatencyHistogram& histogram = latencyHistograms().requests;
  // If 1000 converts to 1, the histogram counts in units of 1000 microseconds and the width is
  // scaled up: a width of 2 means sleeping 2000 microseconds. Otherwise the width is used as
  // microseconds.
  const int64_t widthUs = static_cast<int64_t>(histogram.histogram().width()) *
                          (histogram.toUnit(1000) == 1 ? 1000 : 1);
  EXPECT_EQ(runRequest(counters, "frame-test",
                       [&](Trace&) {
                         std::this_thread::sleep_for(std::chrono::microseconds(widthUs));
                         return 0;
                       }),
            0);
  // The request that threw counts too, hence three.
  EXPECT_EQ(counters.total->load(), before + 3);
  EXPECT_GE(RequestCounters::all().total->load(), allBefore + 3);
  EXPECT_EQ(timedRequests(), timedBefore + 3) << "not every request was timed";
  // At least one, because a busy machine may push the two quick requests past the first bucket as
  // well.
  EXPECT_GE(timedRequests(1), slowBefore + 1) << "the slow request was not timed as slow";
}

}  // namespace
}  // namespace lyr
