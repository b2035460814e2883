// Direct (O_DIRECT) and buffered I/O mixed on one file through a real mount: processes read and
// write it at once, some past the kernel's page cache and some through it, round after round.
// Every round must end, and afterwards the file must hold exactly what the rounds wrote, read
// both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

using std::chrono::milliseconds;

constexpr size_t kFileSize = 256 * 1024;
constexpr size_t kAlignment = 4096;  // of O_DIRECT buffers, offsets and lengths
constexpr size_t kLargestRequest = 64 * 1024;
constexpr int kRounds = 16;
constexpr milliseconds kRoundLength{500};
// A round whose processes have not all ended by then hangs.
constexpr milliseconds kRoundTimeout{60'000};

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};

std::unique_ptr<uint8_t, FreeDeleter> alignedBuffer(size_t bytes) {
  void* pointer = nullptr;
  if (::posix_memalign(&pointer, kAlignment, bytes) != 0) return nullptr;
  return std::unique_ptr<uint8_t, FreeDeleter>(static_cast<uint8_t*>(pointer));
}

// One process of a round: it writes only within its own slice of the file, so that the file's
// final bytes are known, and reads anywhere. Writes of 4 to 64 KiB at 4 KiB-aligned offsets,
// each filled with one byte that `model` (shared memory) records. Exit code 0, or what failed.
int runWorker(const std::string& file, bool direct, size_t sliceStart, size_t sliceSize,
              unsigned seed, milliseconds length, uint8_t* model) {
  const auto buffer = alignedBuffer(kLargestRequest);
  const int fd = ::open(file.c_str(), O_RDWR | (direct ? O_DIRECT : 0));
  if (!buffer || fd < 0) return 1;
  std::mt19937 random(seed);
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    size_t size = (1 + random() % (kLargestRequest / kAlignment)) * kAlignment;
    if (random() % 2 == 0) {
      size = std::min(size, sliceSize);
      const size_t offset =
          sliceStart + random() % ((sliceSize - size) / kAlignment + 1) * kAlignment;
      const auto value = static_cast<uint8_t>(random());
      std::memset(buffer.get(), value, size);
      if (::pwrite(fd, buffer.get(), size, static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(size)) {
        return 2;
      }
      std::memset(model + offset, value, size);
    } else {
      const size_t offset = random() % ((kFileSize - size) / kAlignment + 1) * kAlignment;
      if (::pread(fd, buffer.get(), size, static_cast<off_t>(offset)) < 0) return 3;
    }
  }
  return ::close(fd) == 0 ? 0 : 4;
}

// What reading the whole file with `flags` gives; empty when the read failed.
std::string readWhole(const std::string& file, int flags) {
  const auto buffer = alignedBuffer(kFileSize);
  const int fd = ::open(file.c_str(), O_RDONLY | flags);
  if (!buffer || fd < 0) return "";
  size_t got = 0;
  for (ssize_t count; got < kFileSize && (count = ::pread(fd, buffer.get() + got, kFileSize - got,
                                                          static_cast<off_t>(got))) > 0;) {
    got += static_cast<size_t>(count);
  }
  ::close(fd);
  return std::string(reinterpret_cast<const char*>(buffer.get()), got);
}

// The first offset where `read` differs from `expected`, in words; empty when they agree.
std::string firstDifference(const std::string& expected, const std::string& read) {
  if (read.size() != expected.size()) {
    return std::to_string(read.size()) + " bytes read of " + std::to_string(expected.size());
  }
  for (size_t at = 0; at < expected.size(); ++at) {
    if (read[at] != expected[at]) {
      return "byte " + std::to_string(at) + " holds " +
             std::to_string(static_cast<uint8_t>(read[at])) + ", expected " +
             std::to_string(static_cast<uint8_t>(expected[at]));
    }
  }
  return "";
}

class MountMixedIoTest : public MountTest {};

TEST_F(MountMixedIoTest, EveryRoundEndsAndTheFileHoldsWhatWasWritten) {
  const std::string file = path("/mixed");
  void* shared =
      ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* model = static_cast<uint8_t*>(shared);
  {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<uint8_t> zeros(kFileSize, 0);
    ASSERT_EQ(::write(fd, zeros.data(), kFileSize), static_cast<ssize_t>(kFileSize));
    ASSERT_EQ(::close(fd), 0);
  }
  // Two processes with O_DIRECT and two without, each with a quarter of the file to write.
  constexpr int kWorkers = 4;
  constexpr size_t kSlice = kFileSize / kWorkers;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::_exit(runWorker(file, worker % 2 == 0, worker * kSlice, kSlice,
                          static_cast<unsigned>(round * kWorkers + worker), kRoundLength, model));
      }
      workers.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + kRoundTimeout;
    for (const pid_t pid : workers) {
      int status = 0;
      pid_t ended = 0;
      while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      if (ended == 0) {
        ADD_FAILURE() << "a worker did not end within " << kRoundTimeout.count() << " ms";
        ::kill(pid, SIGKILL);  // ends once the mount goes
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "worker failed with status " << status;
    }
  }
  // After a round that hung, reading the file could hang as well: the report stops there.
  if (!HasFailure()) {
    const std::string expected(reinterpret_cast<const char*>(model), kFileSize);
    EXPECT_EQ(firstDifference(expected, readWhole(file, O_DIRECT)), "") << "read with O_DIRECT";
    EXPECT_EQ(firstDifference(expected, readWhole(file, 0)), "") << "read through the page cache";
  }
  ::munmap(shared, kFileSize);
}

}  // namespace
}  // namespace lyr::test
