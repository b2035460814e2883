/*
 * Runs the S3 gate as a node child process and steers it over two pipes. The constructor spawns
 * the child and waits for its first line, which gives the address. After that, the methods that
 * change credentials or faults build one line of text and pass it to command(), which writes it
 * and waits for "ok" under the mutex, so that each reply belongs to the command just sent.
 */
#include "tests/cluster/s3_endpoint.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace lyr::test {

namespace {

// A safety limit on the gate's answers (node starts in well under a second), never a measure.
constexpr int kReplyLimitMs = 60000;

}  // namespace

std::string s3GateScript() {
  if (const char* script = std::getenv("LYR_S3_GATE")) return script;
  return LYR_SOURCE_DIR "/tools/s3/gate.js";
}

S3Endpoint& S3Endpoint::shared() {
  // Built once even when several threads ask together; if the constructor throws, the next call
  // tries again.
  static S3Endpoint endpoint;
  return endpoint;
}

S3Endpoint::S3Endpoint(uint16_t port) {
  std::string script = s3GateScript();
  if (!std::filesystem::exists(script)) {
    throw std::runtime_error("the S3 gate is missing: " + script + " (run scripts/setup)");
  }
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the copies that dup2 makes at 0 and 1
  // stay open there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string portText = std::to_string(port);
  std::vector<std::string> arguments = {"node", script, "--port", portText, "--directory",
                                        directory_.path().string()};
  std::vector<char*> argv;
  // These pointers refer into the strings of `arguments`, which must stay unchanged until the
  // spawn returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the parent's copies of the child's ends closed, a read meets end of file once the gate is
  // gone, instead of waiting for the time limit.
  toGate_ = in[1];
  fromGate_ = out[0];
  // posix_spawnp returns its error number, so the message uses that and not errno.
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start node: " + std::string(std::strerror(spawned)));
  }
  std::string line = readLine();  // "s3 127.0.0.1:<port>"
  if (line.rfind("s3 ", 0) != 0) throw std::runtime_error("the S3 gate said: " + line);
  address_ = NetworkAddress::parse(line.substr(3));
}

S3Endpoint::~S3Endpoint() {
  // The child is killed and reaped first, so it no longer uses directory_ when that member is
  // destroyed after this body.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (toGate_ >= 0) ::close(toGate_);
  if (fromGate_ >= 0) ::close(fromGate_);
}

std::string S3Endpoint::url() const { return "http://" + address_.toString(); }

std::string S3Endpoint::readLine() {
  while (true) {
    // Buffered bytes are searched before any read: a chunk "ok\nab" yields "ok" and leaves "ab"
    // for the next call.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd fd{fromGate_, POLLIN, 0};
    if (::poll(&fd, 1, kReplyLimitMs) <= 0) throw std::runtime_error("the S3 gate does not answer");
    char chunk[512];
    ssize_t n = ::read(fromGate_, chunk, sizeof(chunk));
    if (n <= 0) throw std::runtime_error("the S3 gate has ended");
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

void S3Endpoint::command(const std::string& line) {
  std::lock_guard lock(mutex_);
  std::string text = line + "\n";
  // A pipe may take only part of the text, so the loop goes on from the first unsent byte.
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(toGate_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the S3 gate has ended");
    sent += static_cast<size_t>(n);
  }
  std::string reply = readLine();
  if (reply != "ok") throw std::runtime_error("S3 gate: " + reply);
}

void S3Endpoint::setCredentials(const std::string& accessKeyId, const std::string& secret,
                                const std::string& sessionToken) {
  command("credentials " + accessKeyId + " " + secret +
          (sessionToken.empty() ? "" : " " + sessionToken));
}

void S3Endpoint::forgetCredentials(const std::string& accessKeyId) {
  command("forget " + accessKeyId);
}

void S3Endpoint::failWith503(int count) { command("fault 503 " + std::to_string(count)); }
void S3Endpoint::failWith416(int count) { command("fault 416 " + std::to_string(count)); }

void S3Endpoint::delayAnswers(int milliseconds, int count) {
  // A negative count is left out of the command: (5, -1) sends "fault delay 5", while (5, 2) sends
  // "fault delay 5 2".
  command("fault delay " + std::to_string(milliseconds) +
          (count < 0 ? "" : " " + std::to_string(count)));
}

void S3Endpoint::shortenBodies(uint64_t bytes, int count) {
  command("fault short " + std::to_string(bytes) + (count < 0 ? "" : " " + std::to_string(count)));
}

void S3Endpoint::cutBodies(uint64_t bytes, int count) {
  command("fault cut " + std::to_string(bytes) + (count < 0 ? "" : " " + std::to_string(count)));
}

void S3Endpoint::replaceContentRange(const std::string& text) {
  // The "-" keeps the argument present when there is no text to send.
  command("fault content-range " + (text.empty() ? std::string("-") : text));
}

void S3Endpoint::clearFaults() { command("clear-faults"); }

}  // namespace lyr::test
