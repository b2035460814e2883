// A write lost for good, seen through a real mount: every descriptor open on the file when the
// loss happened reports it once, at its next fsync or close, whether it wrote or not (the writer,
// a second writer that wrote nothing yet, a read-only descriptor); a descriptor opened after the
// loss reports nothing. The master refuses every chunk lock with "No space left", which no retry
// can mend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/lyr_status.h"
#include "protocol/file_messages.h"
#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

class MountLostWriteTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.admin = true;
    return options;
  }
};

// 0 or the errno of the call.
int errorOf(int result) { return result == 0 ? 0 : errno; }

TEST_F(MountLostWriteTest, EveryDescriptorOpenAtTheLossReportsItOnce) {
  allowErrorLines();  // the client logs the loss at ERROR
  const std::string file = path("/f");
  const int writer = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const int idleWriter = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(idleWriter, 0) << std::strerror(errno);
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const std::string refuseLocks =
      "fault master " + std::to_string(cltoma::writeChunk::kType) + " error " +
      std::to_string(static_cast<int>(LyrStatus::kNoSpace));
  ASSERT_EQ(adminCommand(harness(), refuseLocks).rfind("ok", 0), 0u);

  // The refusal may come back while the write is still being stored (its first block goes to
  // writeback at once); the rest of the write then fails with the loss. Either way the writer's
  // next fsync reports it.
  const std::string data(100'000, 'x');
  const ssize_t written = ::write(writer, data.data(), data.size());
  if (written < 0) {
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  }
  EXPECT_EQ(errorOf(::fsync(writer)), ENOSPC);
  EXPECT_EQ(errorOf(::fsync(writer)), 0) << "reported twice";
  const int later = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(later, 0) << std::strerror(errno);

  // The reader learns of it at fsync, the second writer at close; each only once.
  EXPECT_EQ(errorOf(::fsync(reader)), ENOSPC);
  EXPECT_EQ(errorOf(::fsync(reader)), 0) << "reported twice";
  EXPECT_EQ(errorOf(::close(idleWriter)), ENOSPC);
  EXPECT_EQ(errorOf(::close(reader)), 0);
  EXPECT_EQ(errorOf(::fsync(later)), 0) << "opened after the loss";
  EXPECT_EQ(errorOf(::close(later)), 0);
  EXPECT_EQ(errorOf(::close(writer)), 0);
  ASSERT_EQ(adminCommand(harness(), "clear-faults"), "ok");
}

}  // namespace
}  // namespace lyr::test
