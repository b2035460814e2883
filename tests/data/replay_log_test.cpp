/*
 * Checks the replay log from the text of a single value up to files written by several threads.
 * Most fixture tests start a log on a file in a temporary directory, open an entry with
 * logOperation(), give it an outcome and read the file back as lines. A line must be complete once
 * its entry is destroyed, so entries are temporaries or sit in an inner scope that closes before
 * the file is read.
 */
#include "data/replay_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "protocol/lock_types.h"
#include "protocol/request_context.h"
#include "tests/support/temp_dir.h"

namespace lyr {
namespace {

class ReplayLogTest : public ::testing::Test {
 protected:
  // Zeroes the caller ids, so those set by one test do not carry over into the next.
  void SetUp() override { RequestContext::set(0, 0, 0); }

  std::string path(const std::string& name) const { return temp_ / name; }

  // A missing file gives an empty result just like an empty one.
  static std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  // The part of a line after the caller prefix ("...: ").
  static std::string operationPart(const std::string& line) {
    // Spaces inside logged values are percent-encoded, so the first colon followed by a space is
    // the end of the prefix and not part of a value.
    size_t colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
  }

  // Compares just the beginning of the message, so further detail may follow it. The status must
  // be kIoError both for a file that cannot be opened and for a log that is already running.
  static void expectStartFailure(ReplayLog& log, const std::string& file,
                                 const std::string& message) {
    try {
      log.start(file);
      ADD_FAILURE() << "start(" << file << ") did not fail";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.message()).substr(0, message.size()), message) << e.message();
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
    }
  }

  test::TempDir temp_{"lyr-replay-log-test"};
};

uint64_t nowMicroseconds() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_usec;
}

// The characters that structure a line are encoded, and so is the percent sign, without which a
// literal "%20" would look like an encoded space. '(' is byte 0x28 and becomes %28. Bytes from
// 0x80 up stay as they are, which keeps UTF-8 names readable. The explicit length 5 keeps the NUL
// in its string; the bare literal would end at "nul".
TEST(ReplayLogEscapeTest, SeparatorsAndControlCharactersArePercentEncoded) {
  struct Case {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain.name_1-2", "plain.name_1-2"},
      {"/a b/(x),y=z%", "/a%20b/%28x%29%2Cy%3Dz%25"},
      {"tab\there", "tab%09here"},
      {"line\nend\r", "line%0Aend%0D"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\x1f\x7f", "%1F%7F"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9%20\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escapeReplayLogValue(c.value), c.escaped);
  }
}

// A uint8_t must come out as digits, not as a character. Modes are written in decimal: 0755 is
// 7*64 + 5*8 + 5 = 493. Strings are returned unescaped here; the encoding appears in the written
// line.
TEST(ReplayLogValueTest, NumbersBytesEnumerationsBoolsAndStrings) {
  EXPECT_EQ(replayLogValueText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(replayLogValueText(uint32_t{4294967295U}), "4294967295");
  EXPECT_EQ(replayLogValueText(uint8_t{255}), "255");
  EXPECT_EQ(replayLogValueText(uint16_t{0755}), "493");
  EXPECT_EQ(replayLogValueText(int64_t{-1}), "-1");
  EXPECT_EQ(replayLogValueText(FileLockMode::kShared), "1");
  EXPECT_EQ(replayLogValueText(BlockingMode::kNonBlocking), "1");
  EXPECT_EQ(replayLogValueText(true), "true");
  EXPECT_EQ(replayLogValueText(false), "false");
  EXPECT_EQ(replayLogValueText(std::string("a b")), "a b");
}

TEST_F(ReplayLogTest, LineNamesCallerStartTimeOperationAndArguments) {
  ReplayLog log;
  log.start(path("replay"));
  RequestContext::set(1000, 100, 4242);
  uint64_t before = nowMicroseconds();
  {
    // The owner 1 << 63 lies outside the signed 64-bit range, so a signed conversion would show up
    // as a negative number.
    ReplayLogEntry entry =
        log.logOperation("lockFileRange", "descriptor", uint64_t{7}, "owner", uint64_t{1} << 63,
                         "mode", FileLockMode::kShared, "path", std::string("/a b/(x)"));
    entry.setSuccess();
  }
  uint64_t after = nowMicroseconds();
  std::vector<std::string> written = lines(path("replay"));
  ASSERT_EQ(written.size(), 1U);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written[0], match,
                               std::regex("thr=0x[0-9a-f]+ begts=([0-9]+) uid=1000 gid=100 "
                                          "pid=4242: (.*)")))
      << written[0];
  uint64_t begin = std::stoull(match[1]);
  EXPECT_GE(begin, before);
  EXPECT_LE(begin, after);
  EXPECT_EQ(match[2],
            "lockFileRange(descriptor=7, owner=9223372036854775808, mode=1, "
            "path=/a%20b/%28x%29) -> OK");
}

// Each case has a new log and a file of its own, so exactly one line is expected. An entry
// destroyed without an outcome, as when an exception unwinds past it, ends in EXCEPTION.
TEST_F(ReplayLogTest, EachOutcomeEndsTheLineOnce) {
  struct Case {
    const char* name;
    void (*finish)(ReplayLogEntry&);
    std::string expected;
  } cases[] = {
      {"success", [](ReplayLogEntry& e) { e.setSuccess(); }, "close(descriptor=3) -> OK"},
      {"result", [](ReplayLogEntry& e) { e.setResult("descriptor", 12); },
       "close(descriptor=3) -> descriptor=12"},
      {"error", [](ReplayLogEntry& e) { e.setError(LyrError(LyrStatus::kFileTooLarge)); },
       "close(descriptor=3) -> ERROR status=67"},
      {"nothing", [](ReplayLogEntry&) {}, "close(descriptor=3) -> EXCEPTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path(c.name);
    ReplayLog log;
    log.start(file);
    {
      ReplayLogEntry entry = log.logOperation("close", "descriptor", uint64_t{3});
      c.finish(entry);
    }
    std::vector<std::string> written = lines(file);
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(operationPart(written[0]), c.expected);
  }
}

TEST_F(ReplayLogTest, OperationWithoutArgumentsHasEmptyParentheses) {
  ReplayLog log;
  log.start(path("replay"));
  log.logOperation("statfs").setSuccess();
  EXPECT_EQ(operationPart(lines(path("replay")).at(0)), "statfs() -> OK");
}

// EXPECT_DEATH runs the block in a child process and matches its error output, so the abort does
// not end the test program. The rule holds even for a default-constructed entry that no log handed
// out.
TEST(ReplayLogEntryDeathTest, SecondOutcomeIsABrokenInvariant) {
  EXPECT_DEATH(
      {
        ReplayLogEntry entry;
        entry.setSuccess();
        entry.setError(LyrError(LyrStatus::kIoError));
      },
      "assertion failed: !result_");
}

TEST_F(ReplayLogTest, EntryOpenedWhileIdleStaysInert) {
  ReplayLog log;
  // Whether an entry records is settled when it is opened. This one predates start(), so its
  // outcome, its move and its destruction add no line.
  ReplayLogEntry early = log.logOperation("pread", "descriptor", uint64_t{1});
  EXPECT_FALSE(early.isActive());
  log.start(path("replay"));
  early.setSuccess();
  { ReplayLogEntry moved = std::move(early); }
  log.logOperation("pwrite", "descriptor", uint64_t{2}).setSuccess();
  std::vector<std::string> written = lines(path("replay"));
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(operationPart(written[0]), "pwrite(descriptor=2) -> OK");
}

TEST_F(ReplayLogTest, EntryFinishedAfterStopIsDropped) {
  ReplayLog log;
  log.start(path("replay"));
  {
    ReplayLogEntry running = log.logOperation("pread", "descriptor", uint64_t{1});
    // The entry was active when opened, but with the log stopped neither its outcome nor its
    // destructor may write.
    log.stop();
    running.setSuccess();
  }
  EXPECT_TRUE(lines(path("replay")).empty());
  EXPECT_EQ(log.status(), "not logging");
}

TEST_F(ReplayLogTest, StartAndStopStateMachine) {
  ReplayLog log;
  EXPECT_EQ(log.status(), "not logging");
  try {
    log.stop();
    ADD_FAILURE() << "stop while idle did not fail";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.message()), "logging not started");
  }

  std::string first = path("first");
  log.start(first);
  EXPECT_EQ(log.status(), "logging to " + first);
  // The second start is refused before its file is created, and the running log carries on with
  // the first one.
  expectStartFailure(log, path("second"), "logging already in progress");
  EXPECT_EQ(log.status(), "logging to " + first);
  EXPECT_FALSE(std::filesystem::exists(path("second")));

  log.logOperation("one").setSuccess();
  log.stop();
  // Starting again on the same file appends, so the line of the first session survives.
  log.start(first);
  log.logOperation("two").setSuccess();
  log.stop();
  std::vector<std::string> written = lines(first);
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(operationPart(written[0]), "one() -> OK");
  EXPECT_EQ(operationPart(written[1]), "two() -> OK");
}

TEST_F(ReplayLogTest, FilesThatMustNotBeOpenedLeaveTheLogIdle) {
  // The link dangles: an open that followed it would create the target, which the last check rules
  // out.
  std::filesystem::create_symlink(path("target"), path("link"));
  struct Case {
    std::string file;
  } cases[] = {
      {path("missing/replay")}, {"relative/replay"}, {"replay"}, {""}, {path("link")},
  };
  // The bare name "replay" could be created in the working directory, so its refusal shows that
  // relative paths are rejected as such.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ReplayLog log;
    expectStartFailure(log, c.file, "could not open " + c.file + " for writing the replay log");
    EXPECT_EQ(log.status(), "not logging");
    EXPECT_NO_THROW(log.logOperation("pread").setSuccess());
  }
  EXPECT_FALSE(std::filesystem::exists(path("target")));
}

TEST_F(ReplayLogTest, NewFileIsPrivateAndExistingContentIsKept) {
  ReplayLog log;
  log.start(path("new"));
  struct stat st {};
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  log.stop();

  // The temporary stream closes at the end of the statement, so its line is in the file before the
  // log opens it.
  std::ofstream(path("old")) << "earlier line\n";
  log.start(path("old"));
  log.logOperation("flush").setSuccess();
  log.stop();
  std::vector<std::string> written = lines(path("old"));
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[0], "earlier line");
}

TEST_F(ReplayLogTest, StartHooksRecordFirstInOrderAndAFailingHookStopsTheRest) {
  ReplayLog log;
  int thirdRuns = 0;
  // start() runs the hooks before it returns and with logging already on, so a hook can record
  // operations through the same log.
  log.addStartHook([&] {
    for (uint64_t descriptor : {1, 2, 3}) {
      log.logOperation("open", "path", std::string("/f") + std::to_string(descriptor), "mode",
                       uint8_t{2})
          .setResult("descriptor", descriptor);
    }
  });
  log.addStartHook([&] { EXPECT_TRUE(log.isLogging()); });
  log.start(path("replay"));
  std::vector<std::string> written = lines(path("replay"));
  ASSERT_EQ(written.size(), 3U);
  EXPECT_EQ(operationPart(written[0]), "open(path=/f1, mode=2) -> descriptor=1");
  EXPECT_EQ(operationPart(written[2]), "open(path=/f3, mode=2) -> descriptor=3");
  log.stop();

  log.addStartHook([] { throw Exception("hook failed"); });
  log.addStartHook([&] { ++thirdRuns; });
  // Hooks stay registered across stop(): the first one runs again and adds three lines to the
  // earlier three, which makes six. The throwing hook keeps the later one from running, yet the
  // log stays started.
  EXPECT_THROW(log.start(path("replay")), Exception);
  EXPECT_EQ(thirdRuns, 0);
  EXPECT_EQ(log.status(), "logging to " + path("replay"));
  EXPECT_EQ(lines(path("replay")).size(), 6U);
}

TEST_F(ReplayLogTest, LinesOfConcurrentOperationsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  ReplayLog log;
  log.start(path("replay"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      std::string name(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) {
        log.logOperation("write", "path", name, "i", i).setSuccess();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> written = lines(path("replay"));
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  std::set<std::string> seen;
  // The back-reference demands one repeated letter, so a path mixed from two threads does not
  // match. [a-h] covers the eight values of t; more threads need a wider class.
  std::regex form("write\\(path=([a-h])\\1*, i=[0-9]+\\) -> OK");
  for (const std::string& line : written) {
    std::string operation = operationPart(line);
    ASSERT_TRUE(std::regex_match(operation, form)) << line;
    seen.insert(operation);
  }
  // The letter and i together make each of the 8 * 200 = 1600 operations unique, so equal sizes
  // mean that no line was written twice.
  EXPECT_EQ(seen.size(), written.size());
}

}  // namespace
}  // namespace lyr
