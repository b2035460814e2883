// Data written with O_DIRECT through a real mount reads back exactly: several files written at
// once, every word of every request naming the file, the pass and the offset it belongs to, read
// back past the kernel's page cache through the writing mount and cold through a second client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kWord = sizeof(uint64_t);
constexpr size_t kAlignment = 4 * kKiB;  // of O_DIRECT buffers, offsets and lengths

// `length` bytes from `offset`, written in requests of `request` bytes (the last one shorter).
struct Pass {
  uint64_t offset;
  uint64_t length;
  uint64_t request;
};

// One file: its passes run in order; where they overlap, the later one must win.
struct FileCase {
  const char* name;
  std::vector<Pass> passes;
};

// Chunks are 1 MiB (see the fixture), so longer files span chunks and the unaligned requests
// cross block and chunk boundaries.
const FileCase kCases[] = {
    {"1 MiB writes at aligned offsets", {{0, 4 * kMiB, kMiB}}},
    {"128 KiB writes at odd multiples of 64 KiB", {{64 * kKiB, 3 * kMiB, 128 * kKiB}}},
    {"128 KiB writes at odd multiples of 4 KiB", {{12 * kKiB, 2 * kMiB, 128 * kKiB}}},
    // With a 4 KiB hole between the two passes.
    {"writes shorter than a block", {{0, kMiB, 4 * kKiB}, {kMiB + 4 * kKiB, kMiB, 20 * kKiB}}},
    {"a file rewritten in place",
     {{0, 2 * kMiB, 128 * kKiB}, {0, 2 * kMiB, 128 * kKiB}, {516 * kKiB, kMiB, kMiB}}},
};

// The word that `pass` of file `file` writes at `offset`: a word found anywhere else tells where
// it came from.
uint64_t wordAt(size_t file, size_t pass, uint64_t offset) {
  return uint64_t{file + 1} << 56 | uint64_t{pass + 1} << 48 | offset;
}

std::string describe(uint64_t word) {
  if (word == 0) return "zero";
  const uint64_t file = word >> 56;
  const uint64_t pass = (word >> 48) & 0xff;
  std::ostringstream text;
  if (file == 0 || file > std::size(kCases) || pass == 0) {
    text << "0x" << std::hex << word << " (no word this test writes)";
  } else {
    text << "file " << file - 1 << " pass " << pass - 1 << " offset "
         << (word & ((uint64_t{1} << 48) - 1));
  }
  return text.str();
}

// The file's words after all its passes.
std::vector<uint64_t> expectedWords(size_t file) {
  std::vector<uint64_t> words;
  const std::vector<Pass>& passes = kCases[file].passes;
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    const uint64_t end = passes[pass].offset + passes[pass].length;
    if (words.size() < end / kWord) words.resize(end / kWord, 0);
    for (uint64_t at = passes[pass].offset; at < end; at += kWord) {
      words[at / kWord] = wordAt(file, pass, at);
    }
  }
  return words;
}

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using AlignedBuffer = std::unique_ptr<uint64_t[], FreeDeleter>;

AlignedBuffer alignedBuffer(size_t bytes) {
  void* pointer = nullptr;
  if (::posix_memalign(&pointer, kAlignment, bytes) != 0) return nullptr;
  return AlignedBuffer(static_cast<uint64_t*>(pointer));
}

std::string failure(const std::string& what, uint64_t offset = 0) {
  return what + " at " + std::to_string(offset) + ": " + std::strerror(errno);
}

// Creates `path` and writes file `file`'s passes with O_DIRECT, then fsyncs and closes it; an
// empty text, or what failed.
std::string writeFile(const std::string& path, size_t file) {
  const std::vector<Pass>& passes = kCases[file].passes;
  uint64_t largest = 0;
  for (const Pass& pass : passes) largest = std::max(largest, pass.request);
  const AlignedBuffer buffer = alignedBuffer(largest);
  if (!buffer) return "posix_memalign failed";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0644);
  if (fd < 0) return failure("open");
  std::string error;
  for (size_t pass = 0; error.empty() && pass < passes.size(); ++pass) {
    const uint64_t end = passes[pass].offset + passes[pass].length;
    for (uint64_t at = passes[pass].offset; error.empty() && at < end;) {
      const uint64_t size = std::min(passes[pass].request, end - at);
      for (uint64_t word = 0; word < size / kWord; ++word) {
        buffer[word] = wordAt(file, pass, at + word * kWord);
      }
      const ssize_t written = ::pwrite(fd, buffer.get(), size, static_cast<off_t>(at));
      if (written != static_cast<ssize_t>(size)) {
        error = written < 0 ? failure("pwrite", at)
                            : "pwrite at " + std::to_string(at) + " wrote " +
                                  std::to_string(written) + " of " + std::to_string(size);
      }
      at += size;
    }
  }
  if (error.empty() && ::fsync(fd) != 0) error = failure("fsync");
  if (::close(fd) != 0 && error.empty()) error = failure("close");
  return error;
}

struct ReadResult {
  std::vector<uint64_t> words;
  uint64_t bytes = 0;
  std::string error;
};

// The whole of `path`, opened with `flags` and read in aligned 1 MiB requests.
ReadResult readFile(const std::string& path, int flags) {
  ReadResult result;
  const AlignedBuffer buffer = alignedBuffer(kMiB);
  const int fd = ::open(path.c_str(), O_RDONLY | flags);
  if (!buffer || fd < 0) {
    result.error = failure("open");
    if (fd >= 0) ::close(fd);
    return result;
  }
  for (;;) {
    const ssize_t count = ::pread(fd, buffer.get(), kMiB, static_cast<off_t>(result.bytes));
    if (count < 0) result.error = failure("pread", result.bytes);
    if (count <= 0) break;
    result.bytes += count;
    result.words.insert(result.words.end(), buffer.get(), buffer.get() + count / kWord);
    if (count % kWord != 0) {
      result.error = "a read ended inside a word at " + std::to_string(result.bytes);
      break;
    }
  }
  ::close(fd);
  return result;
}

// An empty text when `read` holds exactly `expected`; else the first offset that differs.
std::string firstMismatch(const std::vector<uint64_t>& expected, const ReadResult& read) {
  if (!read.error.empty()) return read.error;
  const auto [wanted, found] =
      std::mismatch(expected.begin(), expected.end(), read.words.begin(), read.words.end());
  std::ostringstream text;
  if (wanted != expected.end() && found != read.words.end()) {
    const uint64_t offset = (wanted - expected.begin()) * kWord;
    text << "first mismatch at byte " << offset << ": holds " << describe(*found) << ", expected "
         << describe(*wanted);
  }
  if (read.bytes != expected.size() * kWord) {
    text << (text.tellp() > 0 ? "; " : "") << read.bytes << " bytes read, "
         << expected.size() * kWord << " expected";
  }
  return text.str();
}

// A layout and the client's write buffer size: the default holds every file whole until its
// fsync; the small one makes the writers wait while written blocks go out and come back for
// later requests.
struct Variant {
  const char* layout;
  const char* writeBuffers;
};

void PrintTo(const Variant& variant, std::ostream* out) {
  *out << variant.layout << ", " << variant.writeBuffers << " of write buffers";
}

std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
  std::string name = std::string(info.param.layout) + "_" + info.param.writeBuffers + "_buffers";
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class MountDirectIoTest : public MountTest, public ::testing::WithParamInterface<Variant> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 4;
    options.cluster.layout = GetParam().layout;
    options.cluster.extraArguments = {"--chunk-size-bits", "20"};
    options.client.arguments = {std::string("--write-buffers-max-size=") + GetParam().writeBuffers};
    // Looks at the files only once they are written: its reads come from the chunk servers.
    options.secondClient = ClientOptions{};
    return options;
  }
};

TEST_P(MountDirectIoTest, FilesWrittenAtOnceReadBackExactly) {
  const size_t files = std::size(kCases);
  std::vector<std::string> errors(files);
  {
    std::vector<std::thread> writers;
    for (size_t file = 0; file < files; ++file) {
      writers.emplace_back([&errors, file, path = path("/file" + std::to_string(file))] {
        errors[file] = writeFile(path, file);
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  for (size_t file = 0; file < files; ++file) {
    EXPECT_EQ(errors[file], "") << "writing file " << file << ": " << kCases[file].name;
  }
  if (HasFailure()) return;

  for (size_t file = 0; file < files; ++file) {
    SCOPED_TRACE("file " + std::to_string(file) + ": " + kCases[file].name);
    const std::string name = "/file" + std::to_string(file);
    const std::vector<uint64_t> expected = expectedWords(file);
    EXPECT_EQ(firstMismatch(expected, readFile(path(name), O_DIRECT)), "")
        << "read with O_DIRECT through the writing mount";
    EXPECT_EQ(firstMismatch(expected, readFile(harness().secondMountpoint() + name, 0)), "")
        << "read cold through the second client";
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, MountDirectIoTest,
                         ::testing::Values(Variant{"copies:1", "1GiB"}, Variant{"ec:2+1", "1GiB"},
                                           Variant{"copies:1", "1MiB"}, Variant{"ec:2+1", "1MiB"}),
                         variantName);

}  // namespace
}  // namespace lyr::test
