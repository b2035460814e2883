/*
 * Checks that the vector holds its words as C strings with a null pointer after the last, first by
 * inspection and then by starting a real program with it.
 */
#include "fuse/argument_vector.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lyr {
namespace {

TEST(ArgumentVectorTest, WordsThenANullPointer) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, std::vector<std::string>{"lyr-client"},
        std::vector<std::string>{"lyr-client", "-o", "allow_other", "/mnt/lyr"}}) {
    SCOPED_TRACE(words.size());
    ArgumentVector vector(words);
    ASSERT_EQ(vector.argc(), static_cast<int>(words.size()));
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(vector.argv()[i], words[i]);
    }
    EXPECT_EQ(vector.argv()[vector.argc()], nullptr);
  }
}

// A program started with the vector sees exactly its words: execv reads up to the null pointer.
TEST(ArgumentVectorTest, AProgramStartedWithItCountsItsWords) {
  // The word after the script becomes $0, so $# counts one, two and three, and the shell exits
  // with 3.
  ArgumentVector vector({"/bin/sh", "-c", "exit $#", "sh", "one", "two", "three"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If execv fails, _exit keeps the child from running on as a second copy of the test program;
  // 127 cannot be mistaken for 3.
  if (child == 0) {
    ::execv(vector.argv()[0], vector.argv());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace lyr
