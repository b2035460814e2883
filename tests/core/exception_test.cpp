/*
 * Describes the two families of errors and how their texts and statuses are built. Exception and
 * its subclasses carry a message, an optional status and an optional cause; LyrError and
 * LyrDetailedError belong to StatusError, which a handler for Exception does not catch. Wrapping a
 * cause of either family copies its text and status into the new Exception, so the outermost one
 * tells the whole story.
 */
#include "core/exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace lyr {
namespace {

// Casts a raw number, which also allows values without a known text, such as 99.
LyrStatus code(int value) {
  return static_cast<LyrStatus>(value);
}

TEST(ExceptionTest, MessageOnlyHasStatusIoError) {
  Exception e("read failed");
  EXPECT_STREQ(e.what(), "read failed");
  EXPECT_EQ(e.status(), LyrStatus::kIoError);
}

TEST(ExceptionTest, MessageAndStatusAppendsStatusText) {
  Exception timeout("read failed", code(41));
  EXPECT_STREQ(timeout.what(), "read failed (Timeout)");
  EXPECT_EQ(timeout.status(), code(41));

  Exception unknown("read failed", code(99));
  EXPECT_STREQ(unknown.what(), "read failed (Unknown LYR Status)");
  EXPECT_EQ(unknown.status(), code(99));
}

// The outer exceptions are given no status, so they take over the cause's. The cause's message
// already holds its own chain, so a third level adds one line in front and status 41 travels all
// the way out.
TEST(ExceptionTest, CauseChainListsOneLevelPerLineAndKeepsInnermostStatus) {
  Exception inner("inner", code(41));
  Exception outer("outer", inner);
  EXPECT_STREQ(outer.what(), "outer\n  caused by: inner (Timeout)");
  EXPECT_EQ(outer.status(), code(41));

  Exception outermost("outermost", outer);
  EXPECT_STREQ(outermost.what(), "outermost\n  caused by: outer\n  caused by: inner (Timeout)");
  EXPECT_EQ(outermost.status(), code(41));
}

TEST(ExceptionTest, DerivedTypesWrapAndAreCaughtAsException) {
  try {
    try {
      // The type alone does not set a timeout status: without an explicit one it reports kIoError,
      // and the wrapper inherits that.
      throw TimeoutException("packet not received in time");
    } catch (const Exception& e) {
      throw ConfigurationException("connect failed", e);
    }
  } catch (const Exception& e) {
    EXPECT_NE(dynamic_cast<const ConfigurationException*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "connect failed\n  caused by: packet not received in time");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

TEST(ExceptionTest, EnumRangeErrorIsADeserializationError) {
  try {
    throw EnumClassOutOfRangeException("Bad HaNodeRole value = 2");
  } catch (const IncorrectDeserializationException& e) {
    EXPECT_STREQ(e.what(), "Bad HaNodeRole value = 2");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

// A cause may be anything that can be thrown. The details of a LyrError stay out of the chained
// text, while a LyrDetailedError shows both of its strings. A thrown int has neither text nor
// status, so the defaults "Unknown exception" and kIoError apply.
TEST(ExceptionTest, CausePointerTakesTextAndStatusOfAnyHeldException) {
  struct Case {
    std::exception_ptr cause;
    std::string expectedText;
    LyrStatus expectedStatus;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), "outer\n  caused by: boom",
       LyrStatus::kIoError},
      {std::make_exception_ptr(LyrError(code(3))), "outer\n  caused by: No such file or directory",
       code(3)},
      {std::make_exception_ptr(LyrError(code(3), "hidden details")),
       "outer\n  caused by: No such file or directory", code(3)},
      {std::make_exception_ptr(Exception("inner", code(41))), "outer\n  caused by: inner (Timeout)",
       code(41)},
      {std::make_exception_ptr(LyrDetailedError(code(6), "a", "b")), "outer\n  caused by: a (b)",
       code(6)},
      {std::make_exception_ptr(42), "outer\n  caused by: Unknown exception", LyrStatus::kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedText);
    Exception e("outer", c.cause);
    EXPECT_EQ(e.message(), c.expectedText);
    EXPECT_EQ(e.status(), c.expectedStatus);
  }
}

TEST(ExceptionTest, ExceptionMessageAndStatusOfForeignValues) {
  auto held = std::make_exception_ptr(7);
  EXPECT_EQ(exceptionMessage(held), "Unknown exception");
  EXPECT_EQ(exceptionStatus(held), LyrStatus::kIoError);
  // Rethrowing a null exception_ptr is undefined behaviour, so null needs an answer of its own; it
  // gets the same defaults as a foreign value.
  EXPECT_EQ(exceptionMessage(nullptr), "Unknown exception");
  EXPECT_EQ(exceptionStatus(nullptr), LyrStatus::kIoError);
}

// An empty message falls back to the text of the status and drops the second string too. An empty
// second string does not: its parentheses remain, as in "a ()".
TEST(ExceptionTest, DetailedErrorTexts) {
  EXPECT_EQ(exceptionMessage(std::make_exception_ptr(LyrDetailedError(code(6), "", "x"))),
            "Invalid argument");
  EXPECT_EQ(exceptionMessage(std::make_exception_ptr(LyrDetailedError(code(6), "a", ""))), "a ()");
  EXPECT_EQ(exceptionStatus(std::make_exception_ptr(LyrDetailedError(code(6), "a", ""))), code(6));
}

// Which handler of a chain catches a thrown value first.
template <typename E>
std::string firstHandler(const E& thrown) {
  // The order of the handlers matters: StatusError is also a std::exception, so the general
  // handler has to come last or it would hide the specific one.
  try {
    throw thrown;
  } catch (const Exception&) {
    return "Exception";
  } catch (const StatusError& e) {
    return std::string("StatusError ") + e.what();
  } catch (const std::exception&) {
    return "std::exception";
  }
}

TEST(ExceptionTest, ServerStatusesShareARootApartFromException) {
  // The text comes from the status alone; the server's details are left out of what() and are
  // available through details().
  EXPECT_EQ(firstHandler(LyrError(LyrStatus::kPermissionDenied, "server details")),
            "StatusError Permission denied");
  EXPECT_EQ(firstHandler(LyrDetailedError(code(6), "a", "b")), "StatusError a (b)");
  EXPECT_EQ(firstHandler(LyrDetailedError(code(6), "", "b")), "StatusError Invalid argument");
  EXPECT_EQ(firstHandler(TimeoutException("late")), "Exception");
  EXPECT_EQ(firstHandler(std::runtime_error("boom")), "std::exception");

  // Wrapping handlers let a status pass unchanged, details and all.
  try {
    // The inner handler stands for code that wraps each Exception it sees. The LyrError does not
    // match it and reaches the outer handler as the original object, so its type, status and
    // details can still be read there.
    try {
      throw LyrError(code(99), "x");
    } catch (const Exception&) {
      FAIL() << "a LyrError must pass handlers of Exception";
    }
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const LyrError*>(&e);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status(), code(99));
    EXPECT_EQ(error->details(), "x");
    EXPECT_STREQ(e.what(), "Unknown LYR Status");
  }
}

}  // namespace
}  // namespace lyr
