/*
 * Drives the control files of the operation, replay, execution and process logs by writing
 * commands to them and reading their status line back. The helpers open a fresh descriptor for a
 * read or a write, so what carries over between commands is the state of the log behind the
 * control object. Commands run under the identity held in RequestContext, which the fixture resets
 * around a test because starting a log depends on it. The process-log tests also replace the
 * global logger and must put another in its place before their output stream goes away.
 */
#include "control/log_control_special_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "control/log_special_file.h"
#include "core/exception.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// A private folder for the log files of one test.
class LogControlTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes running side by side out of each other's
  // folder. The folder is removed first because an earlier process with the same id may have left
  // one behind.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("lyr_log_control_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    RequestContext::set(0, 0, 0);
  }
  void TearDown() override {
    RequestContext::set(0, 0, 0);
    std::filesystem::remove_all(folder_);
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // Reads at most 4096 bytes from offset 0 and shrinks the string to the count returned, so a
  // comparison with the status text also checks its length.
  static std::string read(SpecialFile& file) {
    auto descriptor = file.open();
    std::string text(4096, '\0');
    text.resize(descriptor->read(text.data(), 0, text.size()));
    return text;
  }
  static void write(SpecialFile& file, const std::string& command, uint64_t offset = 0) {
    auto descriptor = file.open();
    EXPECT_EQ(descriptor->write(command.data(), offset, command.size()), command.size());
  }
  // The text of the Exception a write of `command` throws.
  static std::string failure(SpecialFile& file, const std::string& command) {
    try {
      write(file, command);
    } catch (const Exception& e) {
      return e.message();
    }
    // A write that succeeds gives this text, so a test expecting a refusal fails on the comparison
    // instead of passing unnoticed.
    return "no failure";
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
};

TEST_F(LogControlTest, OplogStartsStopsAndSwitchesFiles) {
  Oplog<char> oplog(1024);
  LogControlSpecialFile<Oplog<char>> control(oplog, "oplog");
  EXPECT_EQ(read(control), "not logging\n");
  EXPECT_EQ(control.getattr().mode, 0666);
  EXPECT_EQ(control.getattr().length, std::string("not logging\n").size());

  const std::string first = path("with blank");
  // The file name runs to the end of the line, blanks included; the closing CR and LF are not part
  // of it.
  write(control, "start " + first + "\r\n");
  EXPECT_EQ(read(control), "logging to " + first + "\n");
  oplog.append("one line");
  const std::string second = path("second");
  // Blanks before the command and a tab after it are accepted, and only the first line counts. A
  // start while logging switches to the new file, so "another line" must be missing from the first
  // one.
  write(control, "  start\t" + second + "\nignored second line");
  oplog.append("another line");
  EXPECT_EQ(read(control), "logging to " + second + "\n");
  write(control, "stop");
  // The operation log accepts a stop when it is already idle, and text after the word does no
  // harm. The replay log below refuses an idle stop.
  write(control, "stop and more");
  EXPECT_EQ(read(control), "not logging\n");

  const std::string text = contents(first);
  EXPECT_EQ(text.rfind("----- NEW SESSION (", 0), 0u) << text;
  EXPECT_NE(text.find(" one line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("another line"), std::string::npos) << text;
  EXPECT_NE(contents(second).find(" another line\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The log is readable by its owner alone, although the control file itself has mode 0666.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogControlTest, RefusedCommandsNameTheirReason) {
  Oplog<char> oplog(1024);
  LogControlSpecialFile<Oplog<char>> control(oplog, "oplog");
  // A start that was understood but failed carries this prefix before its cause. Text that does
  // not parse as a command, such as START in capitals, is reported without it.
  const std::string wrapped = "failed to write to oplog control file\n  caused by: ";
  struct Case {
    std::string command;
    std::string failure;
  };
  for (const Case& c : {
           Case{"start", wrapped + "no filename given"},
           Case{"start   ", wrapped + "no filename given"},
           Case{"start relative/file", wrapped + "the path must be absolute"},
           Case{"start " + path("missing/file"),
                wrapped + "could not open file '" + path("missing/file") +
                    "' for logging\n  caused by: No such file or directory"},
           Case{"START " + path("x"), "special file: could not parse 'START " + path("x") + "'"},
           Case{"", "special file: could not parse ''"},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(failure(control, c.command), c.failure);
    EXPECT_EQ(read(control), "not logging\n");
  }
}

TEST_F(LogControlTest, StartNeverFollowsASymbolicLink) {
  Oplog<char> oplog(1024);
  LogControlSpecialFile<Oplog<char>> control(oplog, "oplog");
  const std::string target = path("target");
  std::ofstream(target) << "kept\n";
  std::filesystem::create_symlink(target, path("link"));
  EXPECT_NE(failure(control, "start " + path("link")).find("could not open file"),
            std::string::npos);
  // Checked besides the error text, because opening the link could have truncated or extended the
  // target before failing.
  EXPECT_EQ(contents(target), "kept\n");
  EXPECT_EQ(read(control), "not logging\n");
}

TEST_F(LogControlTest, StartIsForTheSuperuserAndTheMountOwnerOnly) {
  Oplog<char> oplog(1024);
  ReplayLog replayLog;
  LogControlSpecialFile<Oplog<char>> oplogControl(oplog, "oplog");
  LogControlSpecialFile<ReplayLog> replayControl(replayLog, "replay log");
  LogControlSpecialFile<ExecutionLog> execControl(ExecutionLog::instance(), "execution log");
  LevelAwareLogControlSpecialFile logControl;
  const uint32_t stranger = ::getuid() == 0 ? 65534 : 0;
  RequestContext::set(stranger, stranger, 1);
  for (SpecialFile* control : std::initializer_list<SpecialFile*>{
           &oplogControl, &replayControl, &execControl, &logControl}) {
    try {
      write(*control, "start " + path("file"));
      ADD_FAILURE() << "a stranger started a log";
    } catch (const LyrError& e) {
      EXPECT_EQ(e.status(), LyrStatus::kPermissionDenied);
    }
  }
  // The refusal has to come before the file is opened: a late check would leave an empty file
  // here.
  EXPECT_FALSE(std::filesystem::exists(path("file")));
  // The user running the process is let through, which shows that the refusals above came from the
  // identity and not from the path.
  RequestContext::set(::getuid(), ::getgid(), 1);
  write(oplogControl, "start " + path("file"));
  EXPECT_EQ(read(oplogControl), "logging to " + path("file") + "\n");
}

TEST_F(LogControlTest, ReplayLogRefusesASecondStartAndAStopWhenIdle) {
  ReplayLog replayLog;
  LogControlSpecialFile<ReplayLog> control(replayLog, "replay log");
  // The refusal of an idle stop comes without the "failed to write" prefix that a failed start
  // carries.
  EXPECT_EQ(failure(control, "stop"), "logging not started");
  write(control, "start " + path("replay"));
  EXPECT_EQ(failure(control, "start " + path("other")),
            "failed to write to replay log control file\n  caused by: logging already in "
            "progress");
  // The refused second start leaves the first log running on its own file.
  EXPECT_EQ(read(control), "logging to " + path("replay") + "\n");
  write(control, "stop");
  EXPECT_EQ(read(control), "not logging\n");
}

TEST_F(LogControlTest, ExecutionLogRecordsIntoATruncatedFile) {
  ExecutionLog log(16);
  LogControlSpecialFile<ExecutionLog> control(log, "execution log");
  EXPECT_EQ(read(control), "log recording stopped\n");
  std::ofstream(path("events")) << "old";
  write(control, "start " + path("events"));
  EXPECT_EQ(read(control), "log recording in progress\n");
  // The three old bytes are gone and starting writes nothing by itself, hence size 0.
  EXPECT_EQ(std::filesystem::file_size(path("events")), 0u);
  EXPECT_EQ(failure(control, "start " + path("missing/events")),
            "failed to write to execution log control file\n  caused by: can't open " +
                path("missing/events") + " for the execution log");
  // A failed start also ends the recording that was in progress, unlike the replay log, which
  // keeps its first file.
  EXPECT_EQ(read(control), "log recording stopped\n");
}

// Puts a logger that writes into a string in place of the process-wide one, so a test can look at
// what was logged.
class ProcessLogTest : public LogControlTest {
 protected:
  void SetUp() override {
    LogControlTest::SetUp();
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(output_, kLogInfo, 0));
  }
  void TearDown() override {
    // The logger writes to output_, a member of this fixture, so it must be replaced before the
    // fixture is destroyed.
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
    LogControlTest::TearDown();
  }

  std::ostringstream output_;
};

TEST_F(ProcessLogTest, TeeAndSeverityFollowTheCommands) {
  LevelAwareLogControlSpecialFile control;
  // Taken from the logger itself, so the test fixes only what the control file adds after it.
  const std::string status = LoggerProvider::getLogger().status();
  EXPECT_EQ(read(control), status + "; not teeing\n");
  write(control, "start " + path("tee"));
  EXPECT_EQ(read(control), status + "; teeing to " + path("tee") + "\n");

  LogSpecialFile log;
  // A line break inside the message comes out as the two characters \n, so one write cannot pass
  // for two log entries. The escape byte and the tab are written out as well; only the final
  // newline ends the line.
  write(log, "forged\n2024-01-01 00:00:00 [CRITICAL] \x1b[31mline\t end\n");
  EXPECT_NE(contents(path("tee")).find(
                "forged\\n2024-01-01 00:00:00 [CRITICAL] \\x1b[31mline\\t end\n"),
            std::string::npos)
      << contents(path("tee"));

  write(control, "severity warning");
  EXPECT_EQ(LoggerProvider::getLogger().threshold(), kLogWarning);
  write(log, "dropped below the threshold");
  EXPECT_EQ(output_.str().find("dropped"), std::string::npos);
  EXPECT_EQ(failure(control, "severity loud"), "invalid severity level given");
  EXPECT_EQ(failure(control, "severity"), "no severity given");
  // Neither refused command changed the threshold set before.
  EXPECT_EQ(LoggerProvider::getLogger().threshold(), kLogWarning);

  write(control, "stop");
  EXPECT_EQ(read(control), status + "; not teeing\n");
}

TEST_F(ProcessLogTest, LogFileTakesOneCommandPerWriteAndCannotBeRead) {
  LogSpecialFile log;
  EXPECT_EQ(log.getattr().mode, 0666);
  EXPECT_EQ(log.getattr().length, 0u);
  // A message holding nothing but a newline is accepted; a throw here would fail the test.
  write(log, "\n");
  auto descriptor = log.open();
  char buffer[8];
  try {
    descriptor->read(buffer, 0, sizeof(buffer));
    ADD_FAILURE() << "read of the log file";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kOperationNotSupported);
  }
  try {
    descriptor->write("more", 4, 4);
    ADD_FAILURE() << "write at a non-zero offset";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kInvalidArgument);
  }
}

}  // namespace
}  // namespace lyr
