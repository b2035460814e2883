// Runs the built lyr-client binary and checks its output and exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using lyr::test::TempDir;

using Strings = std::vector<std::string>;

// The result of one finished client process. A helper fills it after the process has been reaped,
// and the expect functions below read it. The initial status of -1 matches neither 0 nor 1, the
// two exit statuses the tests expect, so a run that was never filled in cannot pass.
struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads to the end of the stream instead of asking for the size first, so it also works for files
// under /proc. A file that cannot be opened yields an empty string, not an error; callers see that
// only as a failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}


// In a forked child whose standard streams are set: runs lyr-client with the arguments.
[[noreturn]] void execClient(const Strings& args) {
  // The pointers refer to the strings in args, which must stay alive until the exec. The casts are
  // there because execv takes non-const pointers. The binary's own path becomes argv[0], which the
  // help text and the command line test rely on.
  std::vector<char*> argv{const_cast<char*>(LYR_CLIENT_BINARY)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the list by this null pointer. It returns only on failure; the child
  // then leaves with 127 through _exit, without running the exit handlers inherited from the test
  // process.
  argv.push_back(nullptr);
  ::execv(LYR_CLIENT_BINARY, argv.data());
  ::_exit(127);
}

// Runs lyr-client with the arguments, the given standard input, and captures its outputs.
ClientRun runClient(const Strings& args, const std::string& input = "") {
  // Files rather than pipes hold the streams: the client can write any amount without blocking on
  // a reader, and the parent can simply wait and read afterwards. The child never runs this
  // object's destructor, because execClient does not return.
  TempDir io;
  const std::string in = io.file("in", input, 0600);
  const std::string out = io / "out";
  const std::string err = io / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int inFd = ::open(in.c_str(), O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    execClient(args);
  }
  ClientRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A client killed by a signal is reported as 128 plus the signal number, for example 139 for
  // SIGSEGV (11). Such a run therefore fails checks for status 0 or 1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

// Replaces from left to right and resumes behind the inserted text, so a replacement that contains
// the searched text is not expanded again: "aa" with "a" to "ab" gives "abab". The searched text
// must not be empty, or the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Loads a help text from the test data and fills in what differs between machines: the path of the
// binary and the user and group ids. The client is forked from this process and inherits its ids,
// so the test's own values are the right ones.
std::string expectedHelp(const std::string& file) {
  std::string text = readFile(std::string(LYR_CLI_TESTDATA) + "/" + file);
  text = replaceAll(text, "@PROGRAM@", LYR_CLIENT_BINARY);
  text = replaceAll(text, "@UID@", std::to_string(::getuid()));
  return replaceAll(text, "@GID@", std::to_string(::getgid()));
}

// Checks only the shape of a time stamp, not its value. It has no anchors, so it has to be used
// with regex_match, which requires the whole string to fit.
const char kStamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// One log line on standard error: "<time stamp> [LEVEL] <text>".
::testing::AssertionResult isLogLine(const std::string& line, const std::string& level,
                                     const std::string& text) {
  // The first occurrence counts, so the message itself may contain the same marker again.
  const std::string prefix = " [" + level + "] ";
  const size_t at = line.find(prefix);
  // With a 19-character stamp and level CRITICAL, the marker starts at 19 and is 12 long, so the
  // message starts at 31. Only the stamp goes through a regular expression; the message is
  // compared literally and may span several lines, as those with a "caused by" part do. The npos
  // test has to come first, since the other two use the position.
  if (at == std::string::npos || !std::regex_match(line.substr(0, at), std::regex(kStamp)) ||
      line.substr(at + prefix.size()) != text) {
    return ::testing::AssertionFailure() << "log line: " << line;
  }
  return ::testing::AssertionSuccess();
}

// The whole standard error must be exactly one CRITICAL entry with this text.
void expectSingleCritical(const ClientRun& run, const std::string& text) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // back() on an empty string is undefined, hence ASSERT. It leaves only this helper; the calling
  // test goes on.
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  // Only the final newline is removed. A line before the entry would end up in the stamp part and
  // one after it in the message, so either makes the match fail.
  EXPECT_TRUE(isLogLine(run.err.substr(0, run.err.size() - 1), "CRITICAL", text));
}

// The last line of standard error is a CRITICAL entry with this text.
void expectFinalCritical(const ClientRun& run, const std::string& text) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  const std::string lines = run.err.substr(0, run.err.size() - 1);
  // With a single line rfind returns npos, and npos + 1 wraps to 0, which selects the whole
  // string. Because the cut is made at the last newline, the expected text must be a single line.
  EXPECT_TRUE(isLogLine(lines.substr(lines.rfind('\n') + 1), "CRITICAL", text));
}

// Host, password and mount point: a command line that parses completely.
Strings complete(Strings extra) {
  // The extra arguments go in front, so the mount point stays last: {"--log-file", "f"} gives
  // --log-file f -H master.example -p pw /proc/lyr/mnt.
  Strings args{"-H", "master.example", "-p", "pw", "/proc/lyr/mnt"};
  args.insert(args.begin(), extra.begin(), extra.end());
  return args;
}

// The command lines here name a mount point that does not exist, so they stop at the first
// FUSE step. It lies below /proc, where nobody can create it.
const char kCannotMount[] = "Failed to parse FUSE command line";

TEST(LyrClientCli, HelpListsTheVisibleOptions) {
  const ClientRun run = runClient({"--help"});
  EXPECT_EQ(run.status, 0);
  // Help belongs on standard error even though the run succeeds; standard output stays empty.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, expectedHelp("help.txt"));
}

TEST(LyrClientCli, HiddenOptionsAreListedOnRequest) {
  const ClientRun run = runClient({"-h", "--hidden-options"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, expectedHelp("help_hidden.txt"));
}

TEST(LyrClientCli, HelpNeedsNoMountPointAndTouchesNoLogFile) {
  TempDir dir;
  const std::string log = dir / "no/such/dir/client.log";
  const ClientRun run = runClient({"--log-file", log, "--password-file=/nonexistent", "-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, expectedHelp("help.txt"));
  // Looks at the topmost missing directory, so a client that created only some of the log file's
  // parents would be noticed too.
  EXPECT_NE(::access((dir / "no").c_str(), F_OK), 0);
}

TEST(LyrClientCli, VersionPrintsSixLinesOnStandardOutput) {
  // In the bundled form -hv the version has to win, although the h comes first.
  for (const char* flag : {"--version", "-v", "-hv"}) {
    SCOPED_TRACE(flag);
    const ClientRun run = runClient({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // regex_match has to cover the complete output, so an extra or missing line fails. The
    // protocol, platform and build values are literal and must be changed here when the client's
    // change; hash, tag and date are matched by shape only.
    const std::regex report(
        "LYR_CLIENT_PROTOCOL = 5\\.13\\.1\n"
        "LYR_CLIENT_PLATFORM = Linux\n"
        "LYR_CLIENT_BUILD = Release\n"
        "LYR_CLIENT_HASH  = [0-9a-f]{10}\n"
        "LYR_CLIENT_TAG = \\d{4}_\\d\\d_\\d\\d-\\d\\d_\\d\\d_\\d\\d\n"
        "LYR_CLIENT_DATE = \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\n");
    EXPECT_TRUE(std::regex_match(run.out, report)) << run.out;
  }
}

TEST(LyrClientCli, RefusesBadCommandLinesWithExitStatus1) {
  // Starts with the quote that closes the rejected value: "'+5" + bad + "--port option" reads '+5'
  // is not a correct value for the --port option.
  const std::string bad = "' is not a correct value for the ";
  // Many of these lines lack a host or mount point as well, yet the message is about the bad
  // option: option values are judged before completeness. The numeric cases sit just past a limit,
  // such as 2147483648 for a signed and 4294967296 for an unsigned 32-bit number. Port 70000 fits
  // the option's number range, so it gets a different message from the malformed ones.
  const std::pair<Strings, std::string> cases[] = {
      {{}, "mount point argument not provided"},
      {{"/mnt/a"}, "host not set"},
      {{"--bogus", "/mnt"}, "--bogus is not a recognized option"},
      {{"-Z"}, "-Z is not a recognized option"},
      {{"-H"}, "-H requires an argument"},
      {{"--host"}, "--host requires an argument"},
      {{"--version=1"}, "--version does not allow an extra argument: 1"},
      {{"--=x"}, "malformed long option --="},
      {{"-H", "m", "-p", "x", "--", "-mnt"}, "malformed mount point argument provided"},
      {{"-H", "m", "-p", "x", "-P", "70000", "/mnt"}, "invalid port value: 70000"},
      {{"-H", "m", "--kerberos=yes", "/mnt"},
       "Kerberos authentication requires the master server NetBIOS name"},
      {{"--port=+5"},
       "'+5" + bad + "--port option which expects number\n  caused by: malformed number"},
      {{"--port", "2147483648"},
       "'2147483648" + bad +
           "--port option which expects number\n"
           "  caused by: out of range -- should be between-2147483648 and 2147483647"},
      {{"--write-window=007"},
       "'007" + bad + "--write-window option which expects number\n  caused by: malformed number"},
      {{"--write-window= 7"},
       "' 7" + bad + "--write-window option which expects number\n  caused by: malformed number"},
      {{"-u", "4294967296"},
       "'4294967296" + bad +
           "--fake-uid option which expects uid\n"
           "  caused by: out of range -- should be less or equal to 4294967295"},
      {{"-t", "5"},
       "'5" + bad +
           "--request-timeout option which expects timeout\n"
           "  caused by: no unit provided for time interval expression"},
      {{"--cs-read-timeout=3sec"},
       "'3sec" + bad +
           "--cs-read-timeout option which expects timeout\n"
           "  caused by: invalid unit 'sec' provided for time interval expression"},
      {{"--residual-memory-size=-1B"},
       "'-1B" + bad +
           "--residual-memory-size option which expects size\n"
           "  caused by: data amount should be non-negative"},
      {{"--kerberos=on"},
       "'on" + bad +
           "--kerberos option which expects yes|no\n"
           "  caused by: wrong boolean value, expected 0/1, true/false, or yes/no"},
      {{"--minimal-directory-permissions=0o777"},
       "'0o777" + bad +
           "--minimal-directory-permissions option which expects octal-mode\n"
           "  caused by: invalid mode specification"},
      {{"--metawatch-events="},
       "'" + bad +
           "--metawatch-events option which expects event1,event2,...\n"
           "  caused by: invalid event: ''. Possible events are: create, delete, move, perm, "
           "length, metafile"},
      {{"--read-window=4:"},
       "'4:" + bad +
           "--read-window option which expects min:max|N\n"
           "  caused by: expected exactly 2 values separated by colons"},
      {{"-o", "=x"},
       "'=x" + bad +
           "--fuse-option option which expects opt1,opt2,...,optN\n"
           "  caused by: FUSE option with no name"},
      {{"--histogram-bucket-count=0"},
       "'0" + bad +
           "--histogram-bucket-count option which expects count\n"
           "  caused by: must be greater than zero"},
  };
  for (const auto& [args, message] : cases) {
    std::string trace;
    // Brackets keep argument borders visible in a failure report, for instance the blank in
    // [--write-window= 7].
    for (const auto& a : args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    expectSingleCritical(runClient(args), "Uncaught exception: " + message);
  }
}

TEST(LyrClientCli, ACompleteCommandLineReachesTheMountStep) {
  // The baseline for the tests below that add options to this command line: without additions it
  // must already get as far as FUSE.
  const ClientRun run = runClient(complete({}));
  expectFinalCritical(run, kCannotMount);
}

TEST(LyrClientCli, LogsFromInfoUpUnlessToldOtherwise) {
  // The start reaches the DEBUG line that lists the FUSE arguments before it fails.
  const std::pair<Strings, bool> cases[] = {
      {{}, false},
      {{"--min-log-severity=debug"}, true},
      {{"--min-log-severity=info"}, false},
  };
  for (const auto& [extra, debugLines] : cases) {
    // The first case has no extra argument, so extra[0] may be read only after the empty check.
    SCOPED_TRACE(extra.empty() ? "no --min-log-severity" : extra[0]);
    const ClientRun run = runClient(complete(extra));
    expectFinalCritical(run, kCannotMount);
    // The CRITICAL line checked above proves that the client got past the point where the
    // arguments are listed, so a missing DEBUG line means it was filtered out.
    EXPECT_EQ(run.err.find(" [DEBUG] FUSE arguments: ") != std::string::npos, debugLines)
        << run.err;
  }
}

TEST(LyrClientCli, HandsTheFuseArgumentListOver) {
  // The comma-separated value of one -o comes out as separate -o options in the order given. The
  // order of the whole list matters here, including what follows the mount point, because the line
  // is compared as one string.
  const std::pair<Strings, std::string> cases[] = {
      {{}, "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR /proc/lyr/mnt"},
      {{"-o", "ro,noatime", "--master-proxy"},
       "lyr-client -o use_ino -o big_writes -o subtype=lyr -o fsname=LYR -o ro -o noatime "
       "/proc/lyr/mnt -o use_ino"},
      {{"--on-server", "--log-file=-"},
       "lyr-client -o subtype=lyr -o fsname=LYR -o big_writes -o allow_other -o "
       "default_permissions -o use_ino -o max_readahead=262144 /proc/lyr/mnt -o use_ino"},
  };
  for (const auto& [extra, fuseArguments] : cases) {
    SCOPED_TRACE(fuseArguments);
    Strings args = complete(extra);
    // The argument list is a DEBUG line, which the default severity would suppress.
    args.insert(args.begin(), "--min-log-severity=debug");
    const ClientRun run = runClient(args);
    EXPECT_EQ(run.status, 1);
    std::istringstream lines(run.err);
    std::string line;
    // The three lines are read in sequence, so their order is checked as well. ASSERT stops at the
    // first missing line instead of comparing a stale one.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(isLogLine(line, "DEBUG", "FUSE arguments: " + fuseArguments));
    ASSERT_TRUE(std::getline(lines, line));
    // This line is printed by the FUSE library itself, so it carries no time stamp or level and is
    // compared as it stands.
    EXPECT_EQ(line, "fuse: bad mount point `/proc/lyr/mnt': No such file or directory");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(isLogLine(line, "CRITICAL", kCannotMount));
  }
}

TEST(LyrClientCli, NeverLogsTheCommandLinePassword) {
  // DEBUG is the level at which the client logs the most here, including an argument list, so it
  // is the one where a leak would show.
  const ClientRun run =
      runClient({"--min-log-severity=DEBUG", "-H", "m", "-pTopSecret", "/proc/lyr/mnt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find("TopSecret"), std::string::npos) << run.err;
}

TEST(LyrClientCli, ReadsThePasswordFromStandardInputWithoutBlocking) {
  // Neither -p nor a password file is given, which leaves standard input as the source of the
  // password.
  const ClientRun run = runClient({"-H", "m", "/proc/lyr/mnt"}, "typed\n");
  expectFinalCritical(run, kCannotMount);
  // Input that is not a terminal is read as it comes, without a prompt.
  EXPECT_EQ(run.err.find("Password"), std::string::npos) << run.err;
}

TEST(LyrClientCli, PromptsForAPasswordTypedOnATerminalAndReadsItWithoutEcho) {
  const std::pair<Strings, std::string> cases[] = {
      {{"-H", "m", "/proc/lyr/mnt"}, "Password for m: "},
      {{"-U", "alice", "-H", "master.example", "/proc/lyr/mnt"},
       "Password for alice at master.example: "},
  };
  for (const auto& [args, prompt] : cases) {
    SCOPED_TRACE(prompt);
    int terminal = -1;
    int slave = -1;
    // The test keeps one end of the pseudo-terminal, and the client gets the other as standard
    // input. Whatever the terminal echoes can be read back at the test's end.
    ASSERT_EQ(::openpty(&terminal, &slave, nullptr, nullptr, nullptr), 0);
    TempDir io;
    const std::string err = io / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Standard output and standard error share this one open file and its offset, so they append
      // to each other instead of overwriting.
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(slave, 0);
      ::dup2(errFd, 1);
      ::dup2(errFd, 2);
      ::close(terminal);
      execClient(args);
    }
    ::close(slave);
    // The client asks, with echo off, before it waits for the line; only then is it typed.
    auto asking = [&] {
      // Both ends of a pseudo-terminal share their settings, so the test's end shows when the
      // client has switched echo off. Checking for the prompt alone would not do: a line typed
      // while echo is still on would be echoed and fail the test.
      struct termios settings {};
      return ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0 &&
             readFile(err).find(prompt) != std::string::npos;
    };
    // The outcome is only remembered here and asserted after waitpid, so that a client that never
    // asked is killed and reaped first.
    const bool asked = lyr::test::eventually(asking);
    if (!asked) {
      ::kill(pid, SIGKILL);
    } else {
      // The terminal hands input over by lines, so the newline is needed for the client's read to
      // complete.
      const std::string typed = "typed-secret\n";
      ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ClientRun run;
    // run.out is left empty because both output streams are in run.err; the check for empty output
    // in expectFinalCritical says nothing in this test.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readFile(err);
    ASSERT_TRUE(asked) << "no prompt with echo off; standard error:\n" << run.err;

    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[256];
    // Collects what the terminal echoed. The client has ended and the descriptor does not block,
    // so read returns 0 or an error once nothing is left, and the loop ends.
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof(buffer))) > 0;) {
      shown.append(buffer, static_cast<size_t>(got));
    }
    ::close(terminal);
    EXPECT_EQ(shown.find("typed-secret"), std::string::npos) << shown;
    // The prompt comes first, and the line end that was not echoed is written after it.
    EXPECT_EQ(run.err.rfind(prompt + "\n", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("typed-secret"), std::string::npos) << run.err;
    expectFinalCritical(run, kCannotMount);
  }
}

TEST(LyrClientCli, RefusesAMountPointThatIsNotADirectoryBeforeConnecting) {
  // A master that would take the connection: nothing may reach it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then tells
  // which, for the client's -P.
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel completes connections by itself and queues them, so an attempt by the
  // client would be found later without a thread that accepts.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // FUSE itself refuses a file with content ("not empty"), but mounts over an empty one.
  TempDir dir;
  const std::string file = dir.file("file", "");
  expectSingleCritical(runClient({"-H", "127.0.0.1", "-P", port, "-p", "x", file}),
                       "Uncaught exception: mount point '" + file + "' is not a directory");
  // The client has already exited, so no connection can still be on its way. EAGAIN from the
  // non-blocking socket means that the queue is empty, as opposed to some other failure of accept.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

TEST(LyrClientCli, LogsToTheConfiguredFile) {
  TempDir dir;
  const std::string log = dir / "client.log";
  const ClientRun run = runClient(complete({"--log-file", log}));
  EXPECT_EQ(run.status, 1);
  // Only FUSE's own complaint reaches standard error; the client's lines go to the file.
  EXPECT_EQ(run.err, "fuse: bad mount point `/proc/lyr/mnt': No such file or directory\n");
  const std::string text = readFile(log);
  // The first line is a session banner without a time stamp, so it is split off and matched by its
  // own pattern. Finding its newline also proves that the text is not empty, which back() below
  // needs.
  const size_t banner = text.find('\n');
  ASSERT_NE(banner, std::string::npos);
  EXPECT_TRUE(std::regex_match(text.substr(0, banner),
                               std::regex(R"(----- NEW SESSION \(PLATFORM=Linux, .*\) -----)")));
  ASSERT_EQ(text.back(), '\n');
  const std::string lines = text.substr(0, text.size() - 1);
  EXPECT_TRUE(isLogLine(lines.substr(lines.rfind('\n') + 1), "CRITICAL", kCannotMount));
}

TEST(LyrClientCli, ALogFileThatCannotBeOpenedIsReportedOnStandardError) {
  TempDir dir;
  // A directory cannot be opened for writing even by root, so the failure does not depend on who
  // runs the test.
  expectSingleCritical(runClient(complete({"--log-file", dir.path().string()})),
                       "Uncaught exception: could not open file '" + dir.path().string() +
                           "' for logging");
}

TEST(LyrClientCli, RefusesPasswordFilesOthersCanReach) {
  TempDir dir;
  // Each mode grants others exactly one right: read, write or execute. Any one of them must be
  // enough for a refusal, before the client gets to the mount step.
  for (mode_t mode : {0604, 0602, 0601}) {
    SCOPED_TRACE(mode);
    // The mode appears in decimal, so 0604 gives the name pw388; it only has to differ from one
    // round to the next.
    const std::string file = dir.file("pw" + std::to_string(mode), "pw\n", mode);
    expectSingleCritical(runClient({"-H", "m", "--password-file", file, "/mnt"}),
                         "Password file is world-accessible");
  }
  // Access for the group is accepted: this run passes the password check and gets as far as
  // mounting.
  const std::string groupReadable = dir.file("group", "pw\n", 0640);
  expectFinalCritical(runClient({"-H", "m", "--password-file", groupReadable, "/proc/lyr/mnt"}),
                      kCannotMount);
}

TEST(LyrClientCli, ReportsPasswordFilesThatCannotBeUsed) {
  TempDir dir;
  const std::string missing = dir / "missing";
  // The same missing file is reported in two ways: as an exception when it is the only password
  // source, and as a failed stat() when -p is given too.
  expectSingleCritical(runClient({"-H", "m", "--password-file", missing, "/mnt"}),
                       "Uncaught exception: error opening password file");
  expectSingleCritical(runClient({"-H", "m", "-p", "x", "--password-file", missing, "/mnt"}),
                       "Can't stat() password file: No such file or directory");
  // A directory exists, so it passes the stat() step and is refused for its type.
  expectSingleCritical(runClient({"-H", "m", "--password-file", dir.path().string(), "/mnt"}),
                       "Password file is not a regular file");
}

}  // namespace

// The running binary's own /proc/PID/cmdline shows the password wiped and every other argument
// unchanged, also arguments that end with the password's text. The log file is a FIFO whose
// buffer the test has filled, so the client, which opens its log only after wiping, stays
// blocked in its first log line while the test reads its command line.
TEST(LyrClientCli, WipesOnlyThePasswordFromItsProcessCommandLine) {
  TempDir io;
  const std::string fifo = io / "log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end has to be opened first, because a non-blocking open for writing fails while a
  // FIFO has no reader. It also stays open while the client runs, since a write to a FIFO without
  // readers raises SIGPIPE.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '.');
  // The descriptor does not block, so write fails once the buffer is full, and that ends the loop.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  // The password is given in both its forms, while -Hno, --delayed-init=no and /mnt/no merely end
  // with the same two letters and must survive.
  const Strings args{"--delayed-init=no", "-Hno", "--password=no", "--log-file=" + fifo,
                     "-p",                "no",   "/mnt/no"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    execClient(args);
  }
  ASSERT_GT(pid, 0);
  // The log is open (so the arguments were wiped) once the client runs and one of its
  // descriptors is the FIFO (the test's own ones close when the client starts).
  const std::string proc = "/proc/" + std::to_string(pid);
  auto logOpen = [&] {
    // Until the exec, the child still shows the test's command line and holds its FIFO
    // descriptors, which would look like an open log. The trailing NUL makes the comparison cover
    // the whole of argv[0].
    if (readFile(proc + "/cmdline").rfind(std::string(LYR_CLIENT_BINARY) + '\0', 0) != 0) {
      return false;
    }
    // The process or a descriptor may vanish during the scan. With an error code, opening the
    // directory then gives an empty range and read_symlink an empty path, instead of an exception.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
      if (std::filesystem::read_symlink(entry.path(), ignored) == fifo) {
        return true;
      }
    }
    return false;
  };
  // A limit on the wait, so a client that never opens its log fails the test instead of hanging
  // it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logOpen() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool opened = logOpen();
  // Has to be read before the kill: a process that has ended shows an empty command line. The
  // assertions wait until the blocked client is gone and the descriptors are closed.
  const std::string cmdline = readFile(proc + "/cmdline");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(filler);
  ::close(reader);
  ASSERT_TRUE(opened);
  // The kernel lists the arguments one after another, each ended by a NUL, so the expected text is
  // built the same way.
  std::string expected = std::string(LYR_CLIENT_BINARY) + '\0';
  // Each letter of the password is replaced by an x, so no becomes xx, and the length and position
  // of every argument stay the same.
  for (const std::string& argument : Strings{"--delayed-init=no", "-Hno", "--password=xx",
                                            "--log-file=" + fifo, "-p", "xx", "/mnt/no"}) {
    expected += argument + '\0';
  }
  EXPECT_EQ(cmdline, expected);
}
