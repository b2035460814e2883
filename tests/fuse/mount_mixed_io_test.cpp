// Many kinds of I/O mixed on one file through a real mount, as programs and test suites mix
// them: processes read and write it at once, past the kernel's page cache (O_DIRECT, also
// asynchronously with many requests in flight), through it, through a shared writable mapping,
// by splice and sendfile, and with syncs and truncations to its own length between writes.
// Round after round, the file is opened anew, every other round as a new file put in its
// place. Every round must end. When each process writes its own slice, the file must afterwards
// hold exactly what the rounds wrote, read both ways; when the processes write over each other's
// pages, every 8-byte word written holds its own offset and the writer's number, the file starts
// out with such words too, and every read, during the rounds and after them, must find only
// words that some writer put at that offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
constexpr int kAsyncDepth = 16;  // asynchronous requests submitted at once
constexpr int kRounds = 8;
constexpr milliseconds kRoundLength{250};
// A round whose processes have not all ended by then hangs.
constexpr milliseconds kRoundTimeout{60'000};

// How one process of a round reads and writes the file.
enum class Io {
  kDirect,       // pread and pwrite with O_DIRECT
  kBuffered,     // pread and pwrite through the page cache
  kAsyncDirect,  // io_submit with O_DIRECT, up to kAsyncDepth requests in flight
  kMapped,       // loads and stores in a shared writable mapping, msync now and then
  kSpliced,      // splice from a pipe into the file, sendfile out of it
  kSynced,       // pwrite through the page cache, each followed by fsync, fdatasync or a
                 // truncation to the file's own length
};

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

AlignedBuffer alignedBuffer(size_t bytes) {
  void* pointer = nullptr;
  if (::posix_memalign(&pointer, kAlignment, bytes) != 0) return nullptr;
  return AlignedBuffer(static_cast<uint8_t*>(pointer));
}

// What a worker ends with: 0, or the step that failed (with errno printed).
int failed(int code, const char* what) {
  std::perror(what);
  return code;
}

// A word that writer `writer` puts at file offset `offset` when writers overlap: the offset
// above, the writer below, so that bytes of two writers' words mixed in one word still make a
// word some writer wrote there. Writer 0 is the file as each round finds it.
uint64_t stampedWord(size_t offset, uint8_t writer) {
  return static_cast<uint64_t>(offset) << 8 | writer;
}

void stamp(uint8_t* destination, size_t offset, size_t size, uint8_t writer) {
  for (size_t at = 0; at + sizeof(uint64_t) <= size; at += sizeof(uint64_t)) {
    const uint64_t word = stampedWord(offset + at, writer);
    std::memcpy(destination + at, &word, sizeof word);
  }
}

// The file offset of the first word of `bytes` (read at file `offset`) that writers 0 to
// `writers` did not stamp there; none when they stamped all.
std::optional<size_t> unstampedWord(const uint8_t* bytes, size_t offset, size_t size,
                                    unsigned writers) {
  for (size_t at = 0; at + sizeof(uint64_t) <= size; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at, sizeof word);
    const uint64_t writer = word & 0xff;
    if (writer > writers || word != stampedWord(offset + at, static_cast<uint8_t>(writer))) {
      return offset + at;
    }
  }
  return std::nullopt;
}

// Random requests of one worker: 4 to 64 KiB at 4 KiB-aligned offsets, read anywhere and written
// within its slice of the file. With a slice of its own (`writer` 0), each write fills its range
// with one random byte, which the caller records in the model; when the slice is the whole file
// shared with other writers, each write stamps its words with their offsets and the writer.
class Requests {
 public:
  Requests(unsigned seed, size_t sliceStart, size_t sliceSize, uint8_t writer, unsigned writers)
      : random_(seed),
        sliceStart_(sliceStart),
        sliceSize_(sliceSize),
        writer_(writer),
        writers_(writers) {}

  bool modelled() const { return writer_ == 0; }
  // Whether `size` bytes read at `offset` could have been written there: anything with a slice
  // of its own (the model is checked at the end), only stamped words otherwise.
  bool readable(const uint8_t* bytes, size_t offset, size_t size) const {
    if (modelled()) return true;
    const std::optional<size_t> wrong = unstampedWord(bytes, offset, size, writers_);
    if (wrong) std::fprintf(stderr, "read a word at %zu that no writer wrote there\n", *wrong);
    return !wrong;
  }
  // Fills `size` bytes for file `offset` at `destination`; returns the byte value for the model.
  uint8_t fill(uint8_t* destination, size_t offset, size_t size) {
    if (modelled()) {
      const uint8_t byte = value();
      std::memset(destination, byte, size);
      return byte;
    }
    stamp(destination, offset, size, writer_);
    return 0;
  }

  bool coin() { return random_() % 2 == 0; }
  unsigned below(unsigned bound) { return static_cast<unsigned>(random_() % bound); }
  uint8_t value() { return static_cast<uint8_t>(random_()); }
  size_t size() { return (1 + random_() % (kLargestRequest / kAlignment)) * kAlignment; }
  size_t readOffset(size_t size) {
    return random_() % ((kFileSize - size) / kAlignment + 1) * kAlignment;
  }
  // A write of at most `size` bytes within [from, slice end): its offset and size, or a size of
  // 0 when no room is left.
  std::pair<size_t, size_t> write(size_t size, size_t from) {
    const size_t end = sliceStart_ + sliceSize_;
    from = std::max(from, sliceStart_);
    if (from >= end) return {from, 0};
    size = std::min(size, end - from);
    return {from + random_() % ((end - from - size) / kAlignment + 1) * kAlignment, size};
  }
  std::pair<size_t, size_t> write() { return write(size(), sliceStart_); }

 private:
  std::mt19937 random_;
  const size_t sliceStart_;
  const size_t sliceSize_;
  const uint8_t writer_;
  const unsigned writers_;
};

// Records in the model what a write of `requests` put at [offset, offset + size).
void record(const Requests& requests, uint8_t* model, size_t offset, size_t size, uint8_t value) {
  if (requests.modelled()) std::memset(model + offset, value, size);
}

// The worker loops below run until `end`; each records what it wrote in `model` (shared
// memory) once the write has returned.
using Until = std::chrono::steady_clock::time_point;

bool before(Until end) {
  return std::chrono::steady_clock::now() < end;
}

int runPlain(int fd, Requests& requests, Until end, uint8_t* model, bool synced) {
  const AlignedBuffer buffer = alignedBuffer(kLargestRequest);
  if (!buffer) return failed(10, "posix_memalign");
  while (before(end)) {
    if (requests.coin() || synced) {
      const auto [offset, size] = requests.write();
      const uint8_t value = requests.fill(buffer.get(), offset, size);
      if (::pwrite(fd, buffer.get(), size, static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(size)) {
        return failed(11, "pwrite");
      }
      record(requests, model, offset, size, value);
      if (!synced) continue;
      const unsigned step = requests.below(3);
      const int result = step == 0   ? ::fsync(fd)
                         : step == 1 ? ::fdatasync(fd)
                                     : ::ftruncate(fd, static_cast<off_t>(kFileSize));
      if (result != 0) return failed(12, "fsync, fdatasync or ftruncate");
    } else {
      const size_t size = requests.size();
      const size_t offset = requests.readOffset(size);
      const ssize_t count = ::pread(fd, buffer.get(), size, static_cast<off_t>(offset));
      if (count < 0) return failed(13, "pread");
      if (!requests.readable(buffer.get(), offset, static_cast<size_t>(count))) return 14;
    }
  }
  return 0;
}

long ioSetup(unsigned depth, aio_context_t* context) {
  return ::syscall(SYS_io_setup, depth, context);
}
long ioSubmit(aio_context_t context, long count, iocb** requests) {
  return ::syscall(SYS_io_submit, context, count, requests);
}
long ioGetEvents(aio_context_t context, long least, long most, io_event* events) {
  return ::syscall(SYS_io_getevents, context, least, most, events, nullptr);
}

// Batches of up to kAsyncDepth requests in flight at once; the writes of a batch do not overlap,
// so the model does not depend on the order in which they complete.
int runAsyncDirect(int fd, Requests& requests, Until end, uint8_t* model) {
  aio_context_t context = 0;
  if (ioSetup(kAsyncDepth, &context) != 0) return failed(20, "io_setup");
  std::vector<AlignedBuffer> buffers;
  for (int i = 0; i < kAsyncDepth; ++i) {
    buffers.push_back(alignedBuffer(kLargestRequest));
    if (!buffers.back()) return failed(21, "posix_memalign");
  }
  int result = 0;
  while (result == 0 && before(end)) {
    iocb blocks[kAsyncDepth] = {};
    iocb* submitted[kAsyncDepth];
    uint8_t values[kAsyncDepth] = {};
    const long count = 1 + requests.below(kAsyncDepth);
    size_t nextWrite = 0;  // writes of the batch go at rising offsets
    for (long i = 0; i < count; ++i) {
      iocb& block = blocks[i];
      size_t size = requests.size();
      size_t offset = 0;
      block.aio_lio_opcode = IOCB_CMD_PREAD;
      if (requests.coin()) {
        const auto [writeOffset, writeSize] = requests.write(size, nextWrite);
        if (writeSize != 0) {
          block.aio_lio_opcode = IOCB_CMD_PWRITE;
          offset = writeOffset;
          size = writeSize;
          nextWrite = offset + size;
          values[i] = requests.fill(buffers[i].get(), offset, size);
        }
      }
      if (block.aio_lio_opcode == IOCB_CMD_PREAD) offset = requests.readOffset(size);
      block.aio_fildes = static_cast<uint32_t>(fd);
      block.aio_buf = reinterpret_cast<uint64_t>(buffers[i].get());
      block.aio_nbytes = size;
      block.aio_offset = static_cast<int64_t>(offset);
      block.aio_data = static_cast<uint64_t>(i);
      submitted[i] = &block;
    }
    const long accepted = ioSubmit(context, count, submitted);
    if (accepted < 0) {
      result = failed(22, "io_submit");
      break;
    }
    io_event events[kAsyncDepth];
    for (long done = 0; done < accepted;) {
      const long got = ioGetEvents(context, 1, accepted - done, events);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = failed(23, "io_getevents");
        break;
      }
      for (long e = 0; e < got; ++e) {
        const iocb& block = blocks[events[e].data];
        if (events[e].res != static_cast<int64_t>(block.aio_nbytes)) {
          errno = events[e].res < 0 ? static_cast<int>(-events[e].res) : EIO;
          result = failed(24, "asynchronous read or write");
        } else if (block.aio_lio_opcode == IOCB_CMD_PREAD) {
          if (!requests.readable(buffers[events[e].data].get(),
                                 static_cast<size_t>(block.aio_offset), block.aio_nbytes)) {
            result = 26;
          }
        } else {
          record(requests, model, static_cast<size_t>(block.aio_offset), block.aio_nbytes,
                 values[events[e].data]);
        }
      }
      done += got;
    }
    if (accepted < count && result == 0) result = failed(25, "io_submit took part of a batch");
  }
  ::syscall(SYS_io_destroy, context);
  return result;
}

volatile uint8_t gLoadSink = 0;

int runMapped(int fd, Requests& requests, Until end, uint8_t* model) {
  void* mapping = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return failed(30, "mmap");
  auto* bytes = static_cast<uint8_t*>(mapping);
  int result = 0;
  uint8_t loaded = 0;
  while (result == 0 && before(end)) {
    if (requests.coin()) {
      const auto [offset, size] = requests.write();
      record(requests, model, offset, size, requests.fill(bytes + offset, offset, size));
      if (requests.below(3) == 0 &&
          ::msync(bytes + offset, size, requests.coin() ? MS_SYNC : MS_ASYNC) != 0) {
        result = failed(31, "msync");
      }
    } else {
      const size_t size = requests.size();
      const size_t offset = requests.readOffset(size);
      for (size_t at = offset; at < offset + size; at += kAlignment) loaded ^= bytes[at];
      if (!requests.readable(bytes + offset, offset, size)) result = 33;
    }
  }
  if (result == 0 && ::msync(bytes, kFileSize, MS_SYNC) != 0) result = failed(32, "msync");
  ::munmap(mapping, kFileSize);
  gLoadSink = loaded;  // the loads are made for their page faults, not their values
  return result;
}

int runSpliced(int fd, Requests& requests, Until end, uint8_t* model) {
  const AlignedBuffer buffer = alignedBuffer(kLargestRequest);
  int pipe[2];
  if (!buffer || ::pipe(pipe) != 0) return failed(40, "pipe");
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int result = sink >= 0 ? 0 : failed(41, "open /dev/null");
  while (result == 0 && before(end)) {
    if (requests.coin()) {
      const auto [offset, size] = requests.write();
      const uint8_t value = requests.fill(buffer.get(), offset, size);
      // A pipe holds 64 KiB: the largest request goes through it in one piece.
      if (::write(pipe[1], buffer.get(), size) != static_cast<ssize_t>(size)) {
        result = failed(42, "write to pipe");
        break;
      }
      loff_t at = static_cast<loff_t>(offset);
      for (size_t left = size; left > 0;) {
        const ssize_t moved = ::splice(pipe[0], nullptr, fd, &at, left, 0);
        if (moved <= 0) {
          result = failed(43, "splice");
          break;
        }
        left -= static_cast<size_t>(moved);
      }
      if (result == 0) record(requests, model, offset, size, value);
    } else {
      const size_t size = requests.size();
      off_t at = static_cast<off_t>(requests.readOffset(size));
      if (::sendfile(sink, fd, &at, size) < 0) result = failed(44, "sendfile");
    }
  }
  if (sink >= 0) ::close(sink);
  ::close(pipe[0]);
  ::close(pipe[1]);
  return result;
}

int runWorker(const std::string& file, Io io, size_t sliceStart, size_t sliceSize, uint8_t writer,
              unsigned writers, unsigned seed, uint8_t* model) {
  const bool direct = io == Io::kDirect || io == Io::kAsyncDirect;
  const int fd = ::open(file.c_str(), O_RDWR | (direct ? O_DIRECT : 0));
  if (fd < 0) return failed(1, "open");
  Requests requests(seed, sliceStart, sliceSize, writer, writers);
  const Until end = std::chrono::steady_clock::now() + kRoundLength;
  int result = 0;
  switch (io) {
    case Io::kDirect:
    case Io::kBuffered:
    case Io::kSynced:
      result = runPlain(fd, requests, end, model, io == Io::kSynced);
      break;
    case Io::kAsyncDirect:
      result = runAsyncDirect(fd, requests, end, model);
      break;
    case Io::kMapped:
      result = runMapped(fd, requests, end, model);
      break;
    case Io::kSpliced:
      result = runSpliced(fd, requests, end, model);
      break;
  }
  if (::close(fd) != 0 && result == 0) result = failed(2, "close");
  return result;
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

// Puts a new file holding `bytes` in place of `file`; returns what failed, empty on success.
std::string replaceFile(const std::string& file, const uint8_t* bytes) {
  const std::string next = file + ".next";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::string("create: ") + std::strerror(errno);
  const bool written = ::write(fd, bytes, kFileSize) == static_cast<ssize_t>(kFileSize);
  const int error = errno;
  if (::close(fd) != 0 || !written) {
    return std::string("write: ") + std::strerror(written ? errno : error);
  }
  if (::rename(next.c_str(), file.c_str()) != 0) {
    return std::string("rename: ") + std::strerror(errno);
  }
  return "";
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

struct MixedIoCase {
  const char* name;
  std::vector<Io> workers;  // one process each
  // Whether every worker writes anywhere in the file, over the others' pages; otherwise each has
  // an equal slice of its own to write.
  bool overlapping = false;
};

void PrintTo(const MixedIoCase& mix, std::ostream* out) {
  *out << mix.name;
}

class MountMixedIoTest : public MountTest, public ::testing::WithParamInterface<MixedIoCase> {
 protected:
  // The options of a mount that POSIX programs and suites run on, the kernel checking the mode
  // bits; the data cache as the client's defaults have it.
  MountOptions mountOptions() override { return posixMountOptions(true); }
};

TEST_P(MountMixedIoTest, EveryRoundEndsAndTheFileHoldsWhatWasWritten) {
  const std::string file = path("/mixed");
  const std::vector<Io>& kinds = GetParam().workers;
  const bool overlapping = GetParam().overlapping;
  void* shared =
      ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // What the file holds: zero-filled as the first file, or each word stamped by writer 0 when
  // the writers overlap, which stays what every replacement file holds.
  auto* model = static_cast<uint8_t*>(shared);
  if (overlapping) stamp(model, 0, kFileSize, 0);
  const size_t slice = overlapping ? kFileSize : kFileSize / kinds.size() / kAlignment * kAlignment;
  const auto writers = static_cast<unsigned>(kinds.size());
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      ASSERT_EQ(replaceFile(file, model), "");
    }
    std::vector<pid_t> workers;
    for (size_t worker = 0; worker < kinds.size(); ++worker) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::_exit(runWorker(file, kinds[worker], overlapping ? 0 : worker * slice, slice,
                          overlapping ? static_cast<uint8_t>(worker + 1) : 0, writers,
                          static_cast<unsigned>(round * kinds.size() + worker), model));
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
    for (const int flags : {O_DIRECT, 0}) {
      const std::string read = readWhole(file, flags);
      const char* const how =
          flags == O_DIRECT ? "read with O_DIRECT" : "read through the page cache";
      if (!overlapping) {
        const std::string expected(reinterpret_cast<const char*>(model), kFileSize);
        EXPECT_EQ(firstDifference(expected, read), "") << how;
        continue;
      }
      ASSERT_EQ(read.size(), kFileSize) << how;
      const std::optional<size_t> wrong =
          unstampedWord(reinterpret_cast<const uint8_t*>(read.data()), 0, kFileSize, writers);
      EXPECT_FALSE(wrong) << how << ": the word at " << wrong.value_or(0)
                          << " was written there by no writer";
    }
  }
  ::munmap(shared, kFileSize);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MountMixedIoTest,
    ::testing::Values(MixedIoCase{"DirectAndBuffered",
                                  {Io::kDirect, Io::kBuffered, Io::kDirect, Io::kBuffered}},
                      MixedIoCase{"AsyncDirectAndMapped",
                                  {Io::kAsyncDirect, Io::kMapped, Io::kAsyncDirect, Io::kBuffered}},
                      MixedIoCase{"EveryKind",
                                  {Io::kDirect, Io::kBuffered, Io::kAsyncDirect, Io::kMapped,
                                   Io::kSpliced, Io::kSynced}},
                      MixedIoCase{"EveryKindOverlapping",
                                  {Io::kDirect, Io::kBuffered, Io::kAsyncDirect, Io::kMapped,
                                   Io::kSpliced, Io::kSynced, Io::kDirect, Io::kBuffered},
                                  true}),
    [](const ::testing::TestParamInfo<MixedIoCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lyr::test
