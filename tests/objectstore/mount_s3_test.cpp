// A file linked to an object reads, through a real mount, exactly as the object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "tests/objectstore/linked_object.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

class MountS3Test : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    // The test body looks up a server named "s3" in the harness, so the option has to be set
    // before the cluster starts.
    options.cluster.s3 = true;
    return options;
  }
};

TEST_F(MountS3Test, ALinkedFileReadsAsItsObject) {
  std::mt19937 random(5);
  // The size is 80 blocks of 64 KiB plus 4321 bytes, so the read also has to end correctly inside
  // a partly filled block.
  std::string data(5 * 1024 * 1024 + 4321, '\0');
  for (char& c : data) c = static_cast<char>(random());
  makeLinkedFile(harness().servers().at("master"), harness().servers().at("s3"), "linked",
                 "mount-bucket", "data/linked", data);
  const std::string copy = harness().folder() + "/object";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // copy before cmp opens it.
  std::ofstream(copy, std::ios::binary) << data;
  const std::string command = "cmp " + path("/linked") + " " + copy;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace lyr::test
