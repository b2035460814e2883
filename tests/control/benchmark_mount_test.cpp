// The benchmark control file through a real mount of the test cluster (4 MiB chunks): a chunk
// written by "write_chunk" and read back by "read_stripes" and through the mount, on plain
// copies and on erasure-coded parts, and a command the file refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunkSize = size_t{4} << 20;

std::string readWhole(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// Writes `command` in one write; the errno of a refused write, else 0.
int writeCommand(const std::string& file, const std::string& command) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, command.data(), command.size());
  const int error = written == static_cast<ssize_t>(command.size()) ? 0 : errno;
  ::close(fd);
  return error;
}

class BenchmarkMountTest : public MountTest, public ::testing::WithParamInterface<const char*> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = 3;
    options.cluster.layout = GetParam();
    options.cluster.extraArguments = {"--chunk-size-bits", "22"};
    return options;
  }

  // The result line of the command's run (the file keeps every line; the newest is last).
  std::string run(const std::string& command) {
    const std::string file = path("/.-benchmark");
    const size_t before = readWhole(file).size();
    EXPECT_EQ(writeCommand(file, command), 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string text;
    while ((text = readWhole(file)).size() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    if (text.size() == before || text.back() != '\n') return "no result line";
    text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }
};

bool isSuccessLine(const std::string& line, const std::string& operation, const std::string& path) {
  return std::regex_match(line, std::regex(operation + " succeeded: path=" + path +
                                           ", size=4 MiB, time_elapsed=\\d+ us, "
                                           "avg_speed=\\d+\\.\\d{3} MiB/s"));
}

TEST_P(BenchmarkMountTest, AChunkWrittenByTheBenchmarkReadsBack) {
  struct stat st;
  ASSERT_EQ(::stat(path("/.-benchmark").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  const std::string written = run("write_chunk /made");
  EXPECT_TRUE(isSuccessLine(written, "write_chunk", "/made")) << written;
  ASSERT_EQ(::stat(path("/made").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kChunkSize);
  EXPECT_TRUE(readWhole(path("/made")) == std::string(kChunkSize, 'x'));

  const std::string read = run("read_stripes /made");
  EXPECT_TRUE(isSuccessLine(read, "read_stripes", "/made")) << read;
  EXPECT_EQ(run("read_stripes /none"),
            "read_stripes failed: path=/none, exception=No such file or directory");
  // The front end logs the refused command at ERROR, as it does every I/O error.
  allowErrorLines();
  EXPECT_EQ(writeCommand(path("/.-benchmark"), "read_stripes \n"), EIO);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BenchmarkMountTest, ::testing::Values("copies:1", "ec:2+1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace lyr::test
