// Control files at the root of a real mount of the test cluster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"
#include "tests/support/stranger.h"

namespace lyr::test {
namespace {

// A buffer aligned for O_DIRECT, freed on scope exit.
struct AlignedBuffer {
  // std::aligned_alloc wants a size that is a multiple of the alignment. The callers pass 1 << 20
  // and 1 << 16, both multiples of 4096, which also suits the length O_DIRECT expects.
  explicit AlignedBuffer(size_t size) : size(size) {
    data = static_cast<char*>(std::aligned_alloc(4096, size));
  }
  ~AlignedBuffer() { std::free(data); }
  char* data;
  size_t size;
};

// The whole text of a file read in one go of up to 1 MiB; "" when it cannot be opened.
std::string readText(const std::string& path) {
  // A failed read ends as "" just like a failed open or an empty file, so a test that must tell
  // these apart looks at errno through its own descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::string text(1 << 20, '\0');
  const ssize_t count = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(count < 0 ? 0 : static_cast<size_t>(count));
  return text;
}

// Writes `text` in one write at offset 0; 0 or the errno of the failure.
int writeCommand(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  // The flags hold neither O_CREAT nor O_TRUNC, so a missing control file shows up as an errno
  // instead of being made. The caller can't tell whether the errno came from the open or from the
  // write.
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text.data(), text.size());
  // errno is saved before the close, which may overwrite it.
  const int error = written < 0 ? errno : 0;
  ::close(fd);
  // A short write gives -1, which is no errno, so it matches neither 0 nor an expected error.
  if (error == 0 && written != static_cast<ssize_t>(text.size())) return -1;
  return error;
}

class ControlFilesMountTest : public MountTest {};

TEST_F(ControlFilesMountTest, ZeroDeviceReadsZerosAndTakesWritesUpToItsFarEnd) {
  const std::string devzero = path("/.-devzero");
  struct stat st;
  ASSERT_EQ(::stat(devzero.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, int64_t{1} << 47);

  const int fd = ::open(devzero.c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  AlignedBuffer buffer(1 << 20);
  // Offsets and length are multiples of 4096, as O_DIRECT needs. The third read ends exactly at
  // the reported size of 2^47. The fourth starts there, where an ordinary file would return 0
  // bytes, yet a full buffer is expected.
  for (off_t offset : {off_t{0}, off_t{1} << 30, (off_t{1} << 47) - (1 << 20), off_t{1} << 47}) {
    SCOPED_TRACE(offset);
    // The fill makes a read that reports success without touching the buffer fail the comparison
    // with zeros.
    std::memset(buffer.data, 'x', buffer.size);
    EXPECT_EQ(::pread(fd, buffer.data, buffer.size, offset), static_cast<ssize_t>(buffer.size))
        << std::strerror(errno);
    EXPECT_EQ(std::string(buffer.data, buffer.size), std::string(buffer.size, '\0'));
    EXPECT_EQ(::pwrite(fd, buffer.data, buffer.size, offset), static_cast<ssize_t>(buffer.size))
        << std::strerror(errno);
  }
  ::close(fd);
}

TEST_F(ControlFilesMountTest, EveryControlFileIsARegularFileOfItsModeAndSize) {
  // Selects how the size is judged: against the text read, as exactly 0, not at all for the
  // growing logs, or as the fixed 2^47 of the device.
  enum class Size { kText, kZero, kLog, kDevice };
  struct Case {
    const char* path;
    mode_t mode;
    Size size;
  };
  for (const Case& c : {
           Case{"/.-stats", 0666, Size::kText},
           Case{"/.-watch", 0666, Size::kText},
           Case{"/.-replayctl", 0666, Size::kText},
           Case{"/.-master-connections", 0444, Size::kText},
           Case{"/.-metachanges", 0444, Size::kLog},
           Case{"/.-locks", 0444, Size::kText},
           Case{"/.-open-files", 0444, Size::kText},
           Case{"/.-qos", 0444, Size::kText},
           Case{"/.-params", 0666, Size::kText},
           Case{"/.-performance-monitor", 0444, Size::kZero},
           Case{"/.-log", 0666, Size::kZero},
           Case{"/.-logctl", 0666, Size::kText},
           Case{"/.-execlogctl", 0666, Size::kText},
           Case{"/.-devzero", 0666, Size::kDevice},
           Case{"/.-oplog", 0444, Size::kLog},
           Case{"/.-oplogctl", 0666, Size::kText},
       }) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(::stat(path(c.path).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of these fails
    // the test too.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mtime, 0);
    EXPECT_EQ(st.st_ctime, 0);
    switch (c.size) {
      case Size::kText: {
        // The size is that of the text a read right after sees (texts live up to 1 s).
        std::string text;
        // stat and read are two calls, so a text may be replaced between them and the size then
        // belongs to the older one. Trying up to three times gets a matching pair unless the sizes
        // really disagree.
        for (int attempt = 0; attempt < 3; ++attempt) {
          ASSERT_EQ(::stat(path(c.path).c_str(), &st), 0);
          text = readText(path(c.path));
          if (static_cast<size_t>(st.st_size) == text.size()) break;
        }
        EXPECT_GT(st.st_size, 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), text.size()) << text;
        break;
      }
      case Size::kZero:
        EXPECT_EQ(st.st_size, 0);
        // For /.-log the "" comes from a read that fails with EOPNOTSUPP, which readText turns
        // into an empty string.
        EXPECT_EQ(readText(path(c.path)), "");
        break;
      case Size::kLog:
        break;
      case Size::kDevice:
        EXPECT_EQ(st.st_size, int64_t{1} << 47);
        break;
    }
  }
  // No command has been sent in this test, so these are the states a fresh client starts in.
  EXPECT_EQ(readText(path("/.-replayctl")), "not logging\n");
  EXPECT_EQ(readText(path("/.-oplogctl")), "not logging\n");
  EXPECT_EQ(readText(path("/.-execlogctl")), "log recording stopped\n");
  EXPECT_NE(readText(path("/.-logctl")).find("; not teeing\n"), std::string::npos);
  // With no lock held the listing is its header alone.
  EXPECT_EQ(readText(path("/.-locks")),
            "Inode   PID     Mode    Range/Flock  Status  Requested time  Acquired time  Path  "
            "  \n");
  // The value column is as wide as the master's UUID.
  const std::string params = readText(path("/.-params"));
  std::vector<std::string> rows;
  std::istringstream lines(params);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u) << params;
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "begins with". The same idiom is used throughout these tests.
  EXPECT_EQ(rows[0].rfind("Name                Writability  Value ", 0), 0u) << params;
  EXPECT_EQ(rows[1].rfind("chunk-size          ro           67108864 ", 0), 0u) << params;
  EXPECT_EQ(rows[2].rfind("master-uuid         ro           ", 0), 0u) << params;
  EXPECT_EQ(rows[3].rfind("check-read-crc      rw           true ", 0), 0u) << params;
  EXPECT_EQ(rows[4].rfind("registration-flags  rw           8 ", 0), 0u) << params;
  // Rows are padded to the header's width, trailing spaces included, so a value wider than its
  // column would show up here.
  for (const std::string& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << row;
}

TEST_F(ControlFilesMountTest, CommandsAndRefusalsReachTheWriterAsErrno) {
  allowErrorLines();  // the first refused commands are logged as failed callbacks
  struct Case {
    const char* path;
    std::string command;
    int error;
  };
  // The cases run in order on one mount and build on each other. check-read-crc goes off and is
  // then enabled again, and the check after the loop relies on that. A trailing newline is
  // optional ("500ms\n" and "1s" both pass) and repeated spaces are accepted, but a tab is not.
  // Stopping an idle /.-oplogctl succeeds, while stopping an idle /.-replayctl gives EIO.
  for (const Case& c : {
           Case{"/.-stats", "reset\n", 0},
           Case{"/.-stats", "RESET", EIO},
           Case{"/.-watch", "500ms\n", 0},
           Case{"/.-watch", "5", EINVAL},
           Case{"/.-watch", "0s", EINVAL},
           Case{"/.-watch", "fast", EIO},
           Case{"/.-watch", "1s", 0},
           Case{"/.-params", "set check-read-crc off\n", 0},
           Case{"/.-params", "  set  check-read-crc   enabled", 0},
           Case{"/.-params", "set check-read-crc\tno", EIO},
           Case{"/.-params", "set chunk-size 1", EIO},
           Case{"/.-params", "set registration-flags 0x10", EIO},
           Case{"/.-params", "set registration-flags -1", EIO},
           Case{"/.-params", "set registration-flags 8 9", EIO},
           Case{"/.-oplogctl", "start", EIO},
           Case{"/.-oplogctl", "start relative", EIO},
           Case{"/.-oplogctl", "stop", 0},
           Case{"/.-oplogctl", "stop", 0},
           Case{"/.-replayctl", "stop", EIO},
           Case{"/.-logctl", "severity nonsense", EIO},
           Case{"/.-logctl", "severity info", 0},
           Case{"/.-log", "a line from the test", 0},
           Case{"/.-locks", "anything", EOPNOTSUPP},
           Case{"/.-performance-monitor", "anything", EOPNOTSUPP},
           Case{"/.-devzero", "taken", 0},
       }) {
    SCOPED_TRACE(std::string(c.path) + " <- " + c.command);
    EXPECT_EQ(writeCommand(path(c.path), c.command), c.error);
  }
  // Besides the two accepted commands, this shows that the refused ones left the value alone.
  EXPECT_NE(readText(path("/.-params")).find("\ncheck-read-crc      rw           true"),
            std::string::npos);

  // One command per write: a second write lands at a non-zero offset.
  const int fd = ::open(path("/.-stats").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "reset", 5), 5) << std::strerror(errno);
  // The first write moved the offset to 5, so this one fails although its text is valid. That is
  // why writeCommand opens the file anew for every command.
  EXPECT_EQ(::write(fd, "reset", 5), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(fd);

  EXPECT_EQ(writeCommand(path("/.-oplog"), "x"), EACCES);
  // Opening /.-log for reading succeeds; it is the read that is refused.
  const int log = ::open(path("/.-log").c_str(), O_RDONLY);
  ASSERT_GE(log, 0);
  char byte;
  EXPECT_EQ(::read(log, &byte, 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(log);
}

// Any user may write to the control files: every refused command is answered, but only the
// first few are logged, so that a loop of bad writes cannot flood the log.
TEST_F(ControlFilesMountTest, RefusedCommandsAreAllAnsweredButLoggedAtABoundedRate) {
  allowErrorLines();
  // The number makes every command distinct, so the log can be searched for a particular one.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(writeCommand(path("/.-params"), "set nothing " + std::to_string(i)), EIO) << i;
  }
  size_t logged = 0;
  for (const std::string& line : harness().clientErrorLines()) {
    if (line.find("could not parse 'set nothing ") != std::string::npos) ++logged;
  }
  EXPECT_GE(logged, 1u);
  // The bound is loose on purpose of the check: 40 refusals must leave between 1 and 10 lines,
  // whatever the exact limit is.
  EXPECT_LE(logged, 10u);
  // The very first refusal has to be among the logged ones, not just some later one.
  EXPECT_NE(harness().clientLog().find("could not parse 'set nothing 0'"), std::string::npos);
}

TEST_F(ControlFilesMountTest, OplogTracesOperationsFromItsFirstOpen) {
  // The descriptor is opened before the mkdir and stays open, since the trace covers what happens
  // from the first open onwards.
  const int oplog = ::open(path("/.-oplog").c_str(), O_RDONLY);
  ASSERT_GE(oplog, 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(path("/traced").c_str(), 0755), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(path("/traced").c_str(), &st), 0);
  ASSERT_EQ(::rmdir(path("/traced").c_str()), 0);

  std::string text(1 << 16, '\0');
  // pread at offset 0 returns the trace from its first line, up to 64 KiB, which must hold both
  // operations.
  const ssize_t count = ::pread(oplog, text.data(), text.size(), 0);
  ASSERT_GT(count, 0) << std::strerror(errno);
  text.resize(static_cast<size_t>(count));
  const size_t made = text.find("mkdir(path=/traced");
  const size_t removed = text.find("rmdir(path=/traced");
  EXPECT_NE(made, std::string::npos) << text;
  EXPECT_NE(removed, std::string::npos) << text;
  EXPECT_LT(made, removed);
  ASSERT_EQ(::fstat(oplog, &st), 0);
  // The log may have grown since the read, so its size is at least the count and need not equal
  // it.
  EXPECT_GE(st.st_size, count);
  ::close(oplog);

  // A second reader starts from the same first line.
  EXPECT_EQ(readText(path("/.-oplog")).substr(0, 40), text.substr(0, 40));
}

TEST_F(ControlFilesMountTest, OplogCopyGoesToAPrivateFileNamedByAnAbsolutePath) {
  allowErrorLines();  // the refused start is logged as a failed callback
  // The space in the name shows that everything after "start " is taken as the path, not just the
  // next word; the closing newline is dropped.
  const std::string copy = harness().folder() + "/oplog copy";
  ASSERT_EQ(writeCommand(path("/.-oplogctl"), "start " + copy + "\n"), 0);
  EXPECT_EQ(readText(path("/.-oplogctl")), "logging to " + copy + "\n");
  // This operation falls between start and stop, so it has to turn up in the copy.
  ASSERT_EQ(::mkdir(path("/copied").c_str(), 0755), 0);
  ASSERT_EQ(writeCommand(path("/.-oplogctl"), "stop"), 0);
  EXPECT_EQ(readText(path("/.-oplogctl")), "not logging\n");

  // The copy is read as soon as "stop" has returned, so its text must have reached the file by
  // then.
  std::ifstream in(copy);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().rfind("----- NEW SESSION (", 0), 0u) << text.str();
  EXPECT_NE(text.str().find("mkdir(path=/copied"), std::string::npos) << text.str();
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The trace names paths that users work on, so the copy must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The link points to the copy made above, a file that was itself accepted as a target. The
  // refusal is therefore about the symbolic link, and it must leave logging off.
  const std::string link = harness().folder() + "/link";
  ASSERT_EQ(::symlink(copy.c_str(), link.c_str()), 0);
  EXPECT_EQ(writeCommand(path("/.-oplogctl"), "start " + link), EIO);
  EXPECT_EQ(readText(path("/.-oplogctl")), "not logging\n");
}

TEST_F(ControlFilesMountTest, TextWrittenToTheLogCannotForgeLines) {
  ASSERT_EQ(writeCommand(path("/.-log"), "from the test\n2030-01-01 00:00:00 [WARNING] forged\n"),
            0);
  std::ifstream in(harness().folder() + "/client.log");
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    // An unescaped newline would put the forged date at the start of a line of its own.
    EXPECT_NE(line.rfind("2030-01-01", 0), 0u) << line;
    // The pattern holds a backslash followed by an n, two characters, where the command had a real
    // newline. The whole text must thus sit on one [INFO] line.
    found = found || line.find("[INFO] from the test\\n2030-01-01 00:00:00 [WARNING] forged") !=
                         std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(ControlFilesMountTest, NewRegistrationFlagsRefreshTheSession) {
  ASSERT_EQ(writeCommand(path("/.-params"), "set registration-flags 24\n"), 0);
  EXPECT_NE(readText(path("/.-params")).find("\nregistration-flags  rw           24 "),
            std::string::npos);
  // The text stops before the session number, which differs from run to run.
  const std::string expected = "[INFO] registration flags changed via .-params from 8 to 24 - "
                               "refreshing session #";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool logged = false;
  // The refresh may be logged after the write has returned, so the log is polled. It is reopened
  // and searched from the top in each round, so a line caught half written is seen whole in the
  // next.
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(harness().folder() + "/client.log");
    for (std::string line; !logged && std::getline(in, line);) {
      logged = line.find(expected) != std::string::npos;
    }
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged);
}

TEST_F(SharedMountTest, StrangersCannotSteerTheClientNorReadItsLogs) {
  // The mount point lies in the harness's private folder: let others reach it.
  ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  // No start command below may create this file; that is checked once they have been refused.
  const std::string file = harness().folder() + "/by-stranger";
  struct Case {
    const char* path;
    std::string command;
  };
  for (const Case& c : {Case{"/.-oplogctl", "start " + file}, Case{"/.-replayctl", "start " + file},
                        Case{"/.-execlogctl", "start " + file}, Case{"/.-logctl", "start " + file},
                        Case{"/.-params", "set check-read-crc off"},
                        Case{"/.-params", "set registration-flags 24"}}) {
    SCOPED_TRACE(std::string(c.path) + " <- " + c.command);
    const std::string target = path(c.path);
    // These files are listed above with mode 0666, so EACCES here speaks of who sends the command,
    // not of the mode bits.
    EXPECT_EQ(asStranger([&] { return writeCommand(target, c.command); }), EACCES);
  }
  for (const char* log : {"/.-oplog", "/.-metachanges"}) {
    SCOPED_TRACE(log);
    const std::string target = path(log);
    EXPECT_EQ(asStranger([&] {
                const int fd = ::open(target.c_str(), O_RDONLY);
                if (fd < 0) return errno;
                ::close(fd);
                return 0;
              }),
              EACCES);
  }
  EXPECT_FALSE(std::ifstream(file).good());

  // The commands that stop or quieten a log or reset statistics: refused to the stranger,
  // carried out for root.
  const std::string copy = harness().folder() + "/oplog copy";
  // Both logs are started so that the stops below have something to stop. Without it the "stop" to
  // /.-replayctl would give root EIO instead of 0.
  ASSERT_EQ(writeCommand(path("/.-oplogctl"), "start " + copy), 0);
  ASSERT_EQ(writeCommand(path("/.-replayctl"), "start " + harness().folder() + "/replay"), 0);
  struct Command {
    const char* path;
    const char* command;
    int rootError;
  };
  // The stranger tries each command before root does, while there is still something to stop or
  // change. Root's success then shows that the command itself was valid and the user was the
  // reason for the refusal.
  for (const Command& c : {Command{"/.-oplogctl", "stop", 0}, Command{"/.-execlogctl", "stop", 0},
                           Command{"/.-logctl", "stop", 0}, Command{"/.-replayctl", "stop", 0},
                           Command{"/.-logctl", "severity CRITICAL", 0},
                           Command{"/.-stats", "reset", 0}, Command{"/.-watch", "500ms", 0},
                           Command{"/.-watch", "disable", 0}}) {
    SCOPED_TRACE(std::string(c.path) + " <- " + c.command);
    const std::string target = path(c.path);
    EXPECT_EQ(asStranger([&] { return writeCommand(target, c.command); }), EACCES);
    // An EACCES alone wouldn't prove that nothing happened, so the copy is also checked to be
    // still running.
    if (std::string(c.command) == "stop" && std::string(c.path) == "/.-oplogctl") {
      EXPECT_EQ(readText(path("/.-oplogctl")), "logging to " + copy + "\n");
    }
    EXPECT_EQ(writeCommand(target, c.command), c.rootError);
  }
  EXPECT_EQ(readText(path("/.-oplogctl")), "not logging\n");
  // Root's "severity CRITICAL" above took effect, so the level is put back.
  ASSERT_EQ(writeCommand(path("/.-logctl"), "severity INFO"), 0);

  // Both parameters still have their initial values, so the refused "set" commands changed
  // nothing.
  const std::string params = readText(path("/.-params"));
  EXPECT_NE(params.find("\ncheck-read-crc      rw           true"), std::string::npos);
  EXPECT_NE(params.find("\nregistration-flags  rw           8 "), std::string::npos);

  // What is open to everyone stays open.
  const std::string stats = path("/.-stats");
  const std::string log = path("/.-log");
  EXPECT_EQ(asStranger([&] {
              char buffer[64];
              const int fd = ::open(stats.c_str(), O_RDONLY);
              if (fd < 0) return errno;
              const ssize_t count = ::read(fd, buffer, sizeof(buffer));
              ::close(fd);
              // An empty read counts as a failure too, since it wouldn't show that the stranger
              // got the text.
              return count > 0 ? 0 : EIO;
            }),
            0);
  EXPECT_EQ(asStranger([&] { return writeCommand(log, "from a stranger"); }), 0);
}

// Lines of the text of `path`, as `count` of them appear within ten seconds.
std::vector<std::string> waitForLines(const std::string& path, size_t count) {
  std::vector<std::string> rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The text is read at least once. On a timeout the rows of the last read are returned, which may
  // be fewer than asked for, and more may come back at any time, so callers check the size
  // themselves.
  do {
    // A read returns the full listing, so rows of the previous round must go or they would be
    // counted twice.
    rows.clear();
    std::istringstream lines(readText(path));
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    if (rows.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return rows;
}

TEST_F(SharedMountTest, StrangersResetAndCancelOnlyTheirOwnBenchmarkRuns) {
  ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  const std::string benchmark = path("/.-benchmark");
  ASSERT_EQ(writeCommand(benchmark, "read_stripes /by-root"), 0);
  // Root's run must be listed before the stranger adds one, so that the later counts of 2 and 1
  // are meaningful.
  ASSERT_EQ(waitForLines(benchmark, 1).size(), 1u);
  EXPECT_EQ(asStranger([&] { return writeCommand(benchmark, "read_stripes /by-stranger"); }), 0);
  ASSERT_EQ(waitForLines(benchmark, 2).size(), 2u);

  // Both commands report success to the stranger even though root's run is out of their reach.
  for (const char* command : {"cancel", "reset"}) {
    EXPECT_EQ(asStranger([&] { return writeCommand(benchmark, command); }), 0) << command;
  }
  // One row is enough to end the wait, so a run of the stranger that outlived the reset would come
  // back as a second row and fail the size check.
  const std::vector<std::string> left = waitForLines(benchmark, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("path=/by-root,"), std::string::npos) << left[0];
  // Root's reset removes the row that the stranger's reset had to leave.
  ASSERT_EQ(writeCommand(benchmark, "reset"), 0);
  EXPECT_EQ(readText(benchmark), "");
}

// The stranger's side of the listings test: opens and locks `own`, then reads both listings
// (system calls only). 0 when each shows `own` and not `other`; 10 + 2 * listing when a listing
// misses `own`, 11 + 2 * listing when it shows `other`; an errno when a call fails.
int listAsStranger(const char* ownFile, const char* ownName, const char* other,
                   const char* const (&listings)[2]) {
  const int fd = ::open(ownFile, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return errno;
  // The descriptor stays open and locked until both listings are read; closing it earlier would
  // take the file out of them.
  if (::flock(fd, LOCK_EX) != 0) return errno;
  // A static buffer needs neither an allocation nor 64 KiB of stack.
  static char text[1 << 16];
  for (int i = 0; i < 2; ++i) {
    const int listing = ::open(listings[i], O_RDONLY);
    if (listing < 0) return errno;
    // One byte is held back for the terminator that strstr relies on.
    const ssize_t count = ::read(listing, text, sizeof(text) - 1);
    ::close(listing);
    if (count < 0) return errno;
    text[count] = '\0';
    // With the caller's order, locks then open files, a missing own row gives 10 or 12 and a
    // visible foreign row gives 11 or 13.
    if (std::strstr(text, ownName) == nullptr) return 10 + 2 * i;
    if (std::strstr(text, other) != nullptr) return 11 + 2 * i;
  }
  ::close(fd);
  return 0;
}

TEST_F(SharedMountTest, StrangersSeeOnlyTheirOwnOpenFilesAndLocks) {
  ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  // mkdir's mode is narrowed by the umask. Without clearing it the stranger might not be allowed
  // to create a file in the directory.
  const mode_t umask = ::umask(0);
  ASSERT_EQ(::mkdir(path("/shared").c_str(), 0777), 0) << std::strerror(errno);
  ::umask(umask);
  // The descriptor and its lock are held to the end of the test, so that root has a row in both
  // listings throughout.
  const int fd = ::open(path("/roots-file").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0) << std::strerror(errno);
  const std::string locks = path("/.-locks");
  const std::string openFiles = path("/.-open-files");
  // Root's listings are read first and so cached when the stranger comes.
  EXPECT_NE(readText(locks).find("/roots-file"), std::string::npos);
  EXPECT_NE(readText(openFiles).find("/roots-file"), std::string::npos);

  const std::string own = path("/shared/strangers-file");
  // The pointers refer into the two strings above, which outlive the call.
  const char* const listings[2] = {locks.c_str(), openFiles.c_str()};
  EXPECT_EQ(asStranger([&] {
              return listAsStranger(own.c_str(), "/shared/strangers-file", "/roots-file",
                                    listings);
            }),
            0);
  // Root again sees its own rows, not the text made for the stranger.
  EXPECT_NE(readText(locks).find("/roots-file"), std::string::npos);
  EXPECT_NE(readText(openFiles).find("/roots-file"), std::string::npos);
  ::close(fd);
}

TEST_F(ControlFilesMountTest, LocksAndOpenFilesAreListed) {
  const std::string file = path("/listed");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0) << std::strerror(errno);
  // flock and fcntl locks are separate kinds, so both can be held on one descriptor and each gets
  // a row. A length of 0 means up to the end of the file however far it grows, hence "100:EOF"
  // below.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 100;
  range.l_len = 0;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &range), 0) << std::strerror(errno);

  const std::string locks = readText(path("/.-locks"));
  std::vector<std::string> rows;
  std::istringstream lines(locks);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // The header, the flock row and the range row, in that order.
  ASSERT_EQ(rows.size(), 3u) << locks;
  EXPECT_EQ(rows[0].substr(0, 8), "Inode   ");
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(rows[i].rfind(std::to_string(st.st_ino), 0), 0u) << rows[i];
    EXPECT_NE(rows[i].find("  excl  "), std::string::npos) << rows[i];
    EXPECT_NE(rows[i].find("  acquired  "), std::string::npos) << rows[i];
    // "/listed" and the two padding spaces make 9 characters.
    EXPECT_EQ(rows[i].substr(rows[i].size() - 9), "/listed  ") << rows[i];
  }
  EXPECT_NE(rows[1].find("  FLOCK  "), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("  100:EOF  "), std::string::npos) << rows[2];

  const std::string open = readText(path("/.-open-files"));
  EXPECT_EQ(open.rfind("descriptor  inode   mode", 0), 0u) << open;
  const size_t row = open.find("/listed  \n");
  ASSERT_NE(row, std::string::npos) << open;
  // Cuts out the row that holds the match. With the newline before it at 50 and the path at 90,
  // this takes 40 characters from 51, ending with the path's first slash. The header checked above
  // guarantees that there is a newline to find.
  const std::string line = open.substr(open.rfind('\n', row) + 1, row - open.rfind('\n', row));
  EXPECT_NE(line.find("  " + std::to_string(st.st_ino) + " "), std::string::npos) << line;
  EXPECT_NE(line.find("  RW|create  "), std::string::npos) << line;
  ::close(fd);
  // Each listing is made anew once the previous reader has closed it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait ends early on success or after five seconds; the check below reads once more and
  // decides the result.
  while (readText(path("/.-locks")).find("/listed") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(readText(path("/.-locks")).find("/listed"), std::string::npos);
}

// The admin option of the cluster goes with the "chunks" and "corrupt-block" commands that the
// test sends through admin().
class ReadCrcMountTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.admin = true;
    options.client.arguments = {"--request-timeout=2s"};
    return options;
  }
  std::string admin(const std::string& line) { return harness().admin(line); }
};

// Reads the whole file past the page cache; its bytes, or empty with the errno in `error`.
std::string readDirect(const std::string& path, size_t size, int& error) {
  // Cleared first so that an error of an earlier call doesn't linger in a variable the caller
  // reuses.
  error = 0;
  // O_DIRECT keeps the page cache from answering, since a cached copy would hide both the damage
  // and a change of the CRC setting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) {
    error = errno;
    return "";
  }
  AlignedBuffer buffer(size);
  const ssize_t count = ::pread(fd, buffer.data, size, 0);
  if (count < 0) error = errno;
  ::close(fd);
  return count < 0 ? "" : std::string(buffer.data, static_cast<size_t>(count));
}

TEST_F(ReadCrcMountTest, TurningTheReadCrcCheckOffAndOnTakesEffectAtOnce) {
  allowErrorLines();  // the failed reads are logged
  constexpr size_t kSize = 1 << 16;
  const std::string file = path("/checked");
  const std::string data(kSize, 'd');
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The data must have left the client before a stored block can be damaged.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string chunks = admin("chunks " + std::to_string(st.st_ino));
  ASSERT_EQ(chunks.rfind("ok 0:", 0), 0u) << chunks;
  // "ok 0:" is 5 characters long and the chunk's name runs to the next colon. For "ok 0:1A:..."
  // that colon is at 7, so 2 characters from 5 give "1A".
  const std::string chunk = chunks.substr(5, chunks.find(':', 5) - 5);
  bool corrupted = false;
  // The test doesn't know which server holds the chunk, so it asks servers 0 to 2 in turn and
  // stops at the first "ok".
  for (int server = 0; server < 3 && !corrupted; ++server) {
    corrupted = admin("corrupt-block " + std::to_string(server) + " " + chunk +
                      " standard 0 100") == "ok";
  }
  ASSERT_TRUE(corrupted);

  int error = 0;
  EXPECT_EQ(readDirect(file, kSize, error), "");
  EXPECT_EQ(error, EIO);

  ASSERT_EQ(writeCommand(path("/.-params"), "set check-read-crc off"), 0);
  const std::string read = readDirect(file, kSize, error);
  ASSERT_EQ(error, 0) << std::strerror(error);
  ASSERT_EQ(read.size(), kSize);
  // The damaged byte is 'd' with its bits inverted, 0x64 to 0x9B. The cast matters where char is
  // signed: the byte reads as -101 there, while the bare expression is the int 155.
  EXPECT_EQ(read[100], static_cast<char>('d' ^ 0xFF));
  EXPECT_EQ(read.substr(0, 100), data.substr(0, 100));

  // The block is still damaged, so the same read must fail again as soon as the check is back on.
  ASSERT_EQ(writeCommand(path("/.-params"), "set check-read-crc on"), 0);
  EXPECT_EQ(readDirect(file, kSize, error), "");
  EXPECT_EQ(error, EIO);
}

class BlockedPathsMountTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    // Three entries separated by colons. "secret/" has no leading slash but a trailing one, and
    // the test expects it to block "/secret" all the same.
    options.client.arguments = {"--block-files=/.-stats:secret/:/.-oplog"};
    return options;
  }
};

TEST_F(BlockedPathsMountTest, BlockedPathsLookAbsentButCannotHideTheOperationLog) {
  struct stat st;
  for (const char* blocked : {"/.-stats", "/secret"}) {
    SCOPED_TRACE(blocked);
    EXPECT_EQ(::stat(path(blocked).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::open(path(blocked).c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // A blocked name can't be created either, though it looks absent.
  EXPECT_EQ(::mkdir(path("/secret").c_str(), 0755), -1);
  // /.-oplog is in the blocked list and must stay visible regardless; /.-watch is not in the list
  // and shows that other control files are unaffected.
  EXPECT_EQ(::stat(path("/.-oplog").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(::stat(path("/.-watch").c_str(), &st), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace lyr::test
