// The interrupt signal of the `intr` mount option through a real mount: when a caller is
// interrupted, libfuse signals (SIGUSR1) the worker serving its request, and keeps doing so
// while the request runs. Only lock waits end on it; every other callback must still succeed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "tests/support/eventually.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

using std::chrono::milliseconds;

void wakeOnly(int) {}

// SIGUSR2 interrupts the system calls of this process without restarting them, as a caller's
// own signal handler does; the previous handler comes back at the end of the scope.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = wakeOnly;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR2, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR2, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

class MountInterruptTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.admin = true;
    return options;
  }

  // How many requests of `type` the client's session sent to the master so far.
  size_t requestsSent(uint32_t type) {
    std::istringstream sessions(harness().admin("sessions"));
    std::string word;
    std::string session;
    sessions >> word >> session;
    std::istringstream packets(harness().admin("packets " + session));
    size_t count = 0;
    packets >> word;
    for (uint32_t sent; packets >> sent;) count += sent == type ? 1 : 0;
    return count;
  }

  // Runs `operation` on a thread of its own while the master holds back requests of `type`.
  // Once one of them reached the master, the thread is interrupted and, after the interrupt had
  // time to reach the client's worker, the master answers. What the operation answered: empty
  // when it succeeded, else what failed.
  std::string whenInterrupted(uint32_t type, const std::function<std::string()>& operation) {
    InterruptingSignal interrupting;
    const size_t before = requestsSent(type);
    const std::string fault = harness().admin("fault master " + std::to_string(type) + " stall");
    if (fault.rfind("ok ", 0) != 0) return "no fault: " + fault;
    std::atomic<bool> done{false};
    std::string failure;
    std::thread caller([&] {
      failure = operation();
      done = true;
    });
    const bool held = eventually([&] { return requestsSent(type) > before; }, std::chrono::seconds(10));
    EXPECT_TRUE(held) << "the operation sent no request of type " << type;
    EXPECT_FALSE(done) << "the operation did not wait for the master";
    ::pthread_kill(caller.native_handle(), SIGUSR2);
    // The kernel passes the interrupt on to the client, whose libfuse signals the worker at once
    // (and every second after): time for the first signal to arrive before the answer does.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(harness().admin("clear-fault " + fault.substr(3)), "ok");
    caller.join();
    return failure;
  }
};

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

TEST_F(MountInterruptTest, AReadAWriteAndAListingInterruptedStillSucceed) {
  constexpr size_t kSize = 256 * 1024;
  const std::string data(kSize, 'd');
  int fd = ::open(path("/read").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::mkdir(path("/dir").c_str(), 0755), 0);
  for (const char* name : {"/dir/a", "/dir/b"}) {
    ASSERT_EQ(::close(::open(path(name).c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  }

  // O_DIRECT: the kernel waits for the read request itself, where a buffered read would wait
  // for its read-ahead, which no signal interrupts.
  fd = ::open(path("/read").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, kSize)), &std::free);
  EXPECT_EQ(whenInterrupted(cltoma::readChunk::kType, [&]() -> std::string {
              const ssize_t count = ::pread(fd, buffer.get(), kSize, 0);
              if (count < 0) return failed("pread");
              return std::string(buffer.get(), count) == data ? "" : "other bytes were read";
            }),
            "");
  ::close(fd);

  // A synchronous write returns once the data is stored: it waits for the master.
  fd = ::open(path("/write").c_str(), O_WRONLY | O_CREAT | O_SYNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(whenInterrupted(cltoma::writeChunk::kType, [&]() -> std::string {
              const ssize_t count = ::pwrite(fd, data.data(), data.size(), 0);
              return count == static_cast<ssize_t>(data.size()) ? "" : failed("pwrite");
            }),
            "");
  ::close(fd);

  EXPECT_EQ(whenInterrupted(cltoma::getDir::kType, [&]() -> std::string {
              DIR* dir = ::opendir(path("/dir").c_str());
              if (dir == nullptr) return failed("opendir");
              int names = 0;
              errno = 0;
              while (dirent* entry = ::readdir(dir)) names += entry->d_name[0] != '.' ? 1 : 0;
              const std::string result = errno != 0 ? failed("readdir")
                                         : names != 2 ? std::to_string(names) + " names listed"
                                                      : "";
              ::closedir(dir);
              return result;
            }),
            "");
}

}  // namespace
}  // namespace lyr::test
