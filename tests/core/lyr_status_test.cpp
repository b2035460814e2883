/*
 * Fixes the numeric contract of the status codes: their message text, their errno value, which of
 * them are worth retrying, and the numbers behind the names. Raw integers are used for most
 * checks, so codes without a name are covered too.
 */
#include "core/lyr_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace lyr {
namespace {

LyrStatus code(int value) {
  return static_cast<LyrStatus>(value);
}

TEST(LyrStatusTest, MessagesAtTheTableEdges) {
  struct Case {
    int code;
    std::string message;
  } cases[] = {
      {0, "OK"},
      {1, "Operation not permitted"},
      {16, "None of chunk servers performed requested operation"},
      {22, "IO error"},
      {50, "external authentication error"},
      {71, "Stale file handle"},
      {72, "No disks are available for the chunk"},
      {73, "Unknown LYR Status"},
      {200, "Unknown LYR Status"},
      {255, "Unknown LYR Status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // 72 is the last code with a message of its own; the values tried from 73 up share one
    // fallback text.
    EXPECT_EQ(statusMessage(code(c.code)), c.message);
  }
}

TEST(LyrStatusTest, MessageReferencesStayTheSameObject) {
  EXPECT_EQ(&statusMessage(code(3)), &statusMessage(code(3)));
  // Unknown codes return a reference to one shared object, not a string built for the call.
  EXPECT_EQ(&statusMessage(code(73)), &statusMessage(code(255)));
}

TEST(LyrStatusTest, ErrnoMap) {
  struct Case {
    int code;
    int errnoValue;
  } cases[] = {
      {0, 0},   {1, 1},   {2, 20},   {3, 2},   {8, -1},  {12, 28},  {21, 28},
      {22, -1}, {31, 14}, {34, 122}, {38, 61}, {39, 95}, {41, 110}, {51, 40},
      {52, 7},  {61, 11}, {63, 11},  {64, 9},  {66, 13}, {67, 27},  {68, 18},
      {69, 24}, {70, -1}, {71, 116}, {72, -1}, {73, -1}, {200, -1}, {255, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The expected errno values are literal Linux numbers, and -1 stands for codes without a
    // counterpart. Several codes may share a value: 12 and 21 both give 28.
    EXPECT_EQ(statusToErrno(code(c.code)), c.errnoValue);
  }
}

TEST(LyrStatusTest, TemporaryCodesAreExactlyTheRetryableOnes) {
  for (int value = 0; value <= 255; ++value) {
    SCOPED_TRACE(value);
    // Retryability is separate from errno: 61 and 63 map to 11, EAGAIN on Linux, yet are not
    // temporary.
    bool expected = value == 8 || value == 11 || value == 12 || value == 14 || value == 49;
    EXPECT_EQ(isTemporaryStatus(code(value)), expected);
  }
}

TEST(LyrStatusTest, NamedCodesMatchTheirWireValues) {
  EXPECT_EQ(static_cast<uint8_t>(LyrStatus::kOk), 0);
  EXPECT_EQ(static_cast<uint8_t>(LyrStatus::kIoError), 22);
  EXPECT_EQ(static_cast<uint8_t>(LyrStatus::kTimeout), 41);
  EXPECT_EQ(static_cast<uint8_t>(LyrStatus::kTemporarilyNotPossible), 49);
  EXPECT_EQ(static_cast<uint8_t>(LyrStatus::kNoDisksForChunk), 72);
  EXPECT_EQ(statusMessage(LyrStatus::kNotMaster), "Server is not the master");
  EXPECT_EQ(underscoreText(), "_");
}

}  // namespace
}  // namespace lyr
