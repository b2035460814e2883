/*
 * Checks that chosen parts of argv are overwritten in place with "x", and that positions which do
 * not fit are ignored.
 */
#include "config/secret_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lyr {
namespace {

TEST(WipeSecretArguments, OverwritesOnlyTheGivenPositions) {
  std::vector<std::string> words{"lyr-client", "-p",     "no",  "--password=no",
                                 "-Hno",       "-pno",   "/mnt/no", "--delayed-init=no"};
  std::vector<char*> argv;
  // The pointers lead into the strings' own buffers, so words must not change afterwards.
  for (auto& w : words) argv.push_back(w.data());
  // Each pair is an argv index and an offset; {3, 11} keeps the 11 characters of "--password=".
  wipeSecretArguments(static_cast<int>(argv.size()), argv.data(), {{2, 0}, {3, 11}, {5, 2}});
  const std::vector<std::string> expected{"lyr-client", "-p",   "xx",      "--password=xx",
                                          "-Hno",       "-pxx", "/mnt/no", "--delayed-init=no"};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_STREQ(argv[i], expected[i].c_str()) << i;
  }
}

TEST(WipeSecretArguments, IgnoresPositionsOutsideTheVectorAndTheProgramName) {
  std::vector<std::string> words{"lyr-client", "-p"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // Offset 2 is already the end of "-p", and index 2 equals the count.
  wipeSecretArguments(2, argv.data(), {{0, 0}, {2, 0}, {-1, 0}, {1, 2}, {1, 9}});
  EXPECT_STREQ(argv[0], "lyr-client");
  EXPECT_STREQ(argv[1], "-p");
}

}  // namespace
}  // namespace lyr
