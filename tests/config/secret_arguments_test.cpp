#include "config/secret_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lyr {
namespace {

TEST(WipeSecretArguments, OverwritesEverySpellingOfThePassword) {
  std::vector<std::string> words{"lyr-client", "-p",       "s3cr3t",      "--password=s3cr3t",
                                 "-Hms3cr3t",  "-ps3cr3t", "/mnt/s3cr3t", "other"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  wipeSecretArguments(static_cast<int>(argv.size()), argv.data(), {"s3cr3t", ""});
  const std::vector<std::string> expected{"lyr-client",        "-p",        "xxxxxx",
                                          "--password=xxxxxx", "-Hmxxxxxx", "-pxxxxxx",
                                          "/mnt/s3cr3t",       "other"};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_STREQ(argv[i], expected[i].c_str()) << i;
  }
}

TEST(WipeSecretArguments, WipesEachGivenValueAndLeavesTheProgramName) {
  std::vector<std::string> words{"first", "-pfirst", "--password", "second"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  wipeSecretArguments(4, argv.data(), {"first", "second"});
  EXPECT_STREQ(argv[0], "first");
  EXPECT_STREQ(argv[1], "-pxxxxx");
  EXPECT_STREQ(argv[3], "xxxxxx");
}

}  // namespace
}  // namespace lyr
