// The process's FUSE loop over a channel of the test's own instead of a mount: how the way its
// session ends becomes the process's exit status.
#include "fuse/fuse_worker_loop.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"

namespace lyr::test {
namespace {

// A channel that first hands over the kernel's INIT request (so that the session, once ended,
// frees what it set up) and then answers every receive with `result`: an error number, or 0 for
// an unmounted file system, which (as the kernel's channel does) also ends the session.
struct TestChannel {
  int result;
  std::atomic<bool> initSent{false};
};

int receive(fuse_chan** channel, char* buffer, size_t size) {
  auto& test = *static_cast<TestChannel*>(fuse_chan_data(*channel));
  if (!test.initSent.exchange(true)) {
    fuse_in_header header{};
    const uint32_t init[4] = {7, 12, 128 * 1024, 0};  // major, minor, read-ahead, flags
    header.len = sizeof header + sizeof init;
    header.opcode = FUSE_INIT;
    header.unique = 1;
    if (size < header.len) return -EINVAL;
    std::memcpy(buffer, &header, sizeof header);
    std::memcpy(buffer + sizeof header, init, sizeof init);
    return static_cast<int>(header.len);
  }
  if (test.result == 0) fuse_session_exit(fuse_chan_session(*channel));
  return test.result;
}

int send(fuse_chan* /*channel*/, const iovec* /*iov*/, size_t /*count*/) {
  return 0;
}

TEST(FuseWorkerLoopTest, AFailedSessionEndsTheProcessWithStatusOne) {
  struct Case {
    const char* name;
    bool multithreaded;
    int receiveResult;
    int status;
    const char* critical;  // the CRITICAL line logged, if any
  };
  const Case cases[] = {
      {"workers, unmounted", true, 0, 0, nullptr},
      {"workers, a receive failed", true, -EIO, 1,
       "A FUSE worker failed to receive a request (Input/output error); ending the session"},
      {"one thread, unmounted", false, 0, 0, nullptr},
      {"one thread, a receive failed", false, -EIO, 1, "The FUSE loop failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    fuse_chan_ops operations{};
    operations.receive = receive;
    operations.send = send;
    TestChannel test{c.receiveResult};
    fuse_chan* channel = fuse_chan_new(&operations, -1, 4096 + 128 * 1024, &test);
    ASSERT_NE(channel, nullptr);
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_operations fileSystem{};
    fuse* session = fuse_new(channel, &args, &fileSystem, sizeof fileSystem, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(serveFuseSession(session, c.multithreaded), c.status);
    if (c.critical != nullptr) {
      EXPECT_TRUE(log.contains(std::string("[CRITICAL] ") + c.critical)) << log.text();
    } else {
      EXPECT_EQ(log.errors(), std::vector<std::string>{});
    }
    fuse_destroy(session);  // with its channel
  }
}

}  // namespace
}  // namespace lyr::test
