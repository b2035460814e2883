// Checks on what a piece of code throws: its type, and its text as what() gives it (the whole
// chain of causes for the project's exceptions).
//   auto e = thrown<MasterClientException>([&] { client.access(...); });
//   EXPECT_EQ(e.status(), LyrStatus::kNoAccess);
//   EXPECT_TRUE(throwsWithText<ParseException>([&] { parse("x"); }, "not a number: x"));
//   expectThrowWithText<ParseException>([&] { parse("x"); }, "not a number: x");
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>


namespace lyr::test {

// Runs `body`, which must throw E (or a subclass of it), and returns what it threw, as an E.
// When it throws nothing, throws std::logic_error, which fails the test; an exception of another
// type passes through and fails the test with its own text.
template <typename E, typename F>
E thrown(F&& body) {
  try {
    body();
  } catch (const E& e) {
    return e;
  }
  throw std::logic_error("expected an exception, but nothing was thrown");
}

// Whether `body` throws E (or a subclass of it) whose what() is exactly `text`.
template <typename E, typename F>
::testing::AssertionResult throwsWithText(F&& body, std::string_view text) {
  try {
    body();
  } catch (const E& e) {
    if (e.what() == text) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "threw the text \"" << e.what() << "\"\n  expected \""
                                         << text << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "threw another type, with the text \"" << e.what()
                                         << "\"";
  } catch (...) {
    return ::testing::AssertionFailure() << "threw something that is not a std::exception";
  }
  return ::testing::AssertionFailure() << "threw nothing; expected \"" << text << "\"";
}

// Expects `body` to throw E (or a subclass of it) whose what() is exactly `text`.
template <typename E, typename F>
void expectThrowWithText(F&& body, std::string_view text) {
  EXPECT_TRUE(throwsWithText<E>(std::forward<F>(body), text));
}

}  // namespace lyr::test
