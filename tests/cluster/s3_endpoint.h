// The S3 endpoint of the tests: the gate of tools/s3 (s3rver behind a check of the AWS
// Signature V4 of every request) run by node as a child process on 127.0.0.1, port 0 unless
// given, its data in a private temporary folder. Commands travel over its standard input, one
// reply line each. The destructor ends the child by its pid and removes the folder.
// shared() starts one endpoint for the whole test process, the first time it is asked for.
// Thread-safe (one mutex guards the command pipe). Throws std::runtime_error when node or the
// gate cannot be started or a command is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "core/network_address.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {

class S3Endpoint {
 public:
  static S3Endpoint& shared();

  explicit S3Endpoint(uint16_t port = 0);
  ~S3Endpoint();
  S3Endpoint(const S3Endpoint&) = delete;
  S3Endpoint& operator=(const S3Endpoint&) = delete;

  NetworkAddress address() const { return address_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Requests signed with this key id and secret, and carrying exactly this session token (none
  // when empty), are let through; the key's earlier secret and token no longer are.
  void setCredentials(const std::string& accessKeyId, const std::string& secret,
                      const std::string& sessionToken);
  void forgetCredentials(const std::string& accessKeyId);
  // The next `count` requests get 503 SlowDown / 416 InvalidRange.
  void failWith503(int count);
  void failWith416(int count);
  // The next `count` answers (-1: all) come `milliseconds` late.
  void delayAnswers(int milliseconds, int count = -1);
  // The next `count` object bodies (-1: all) are cut to `bytes`.
  void shortenBodies(uint64_t bytes, int count = -1);
  // The next `count` object answers (-1: all) announce their whole length but end after `bytes`
  // bytes of body, the connection closed.
  void cutBodies(uint64_t bytes, int count = -1);
  // Every later partial object answer carries `text` as its Content-Range (none when empty).
  void replaceContentRange(const std::string& text);
  void clearFaults();

 private:
  void command(const std::string& line);
  std::string readLine();

  pid_t pid_ = -1;
  int toGate_ = -1;
  int fromGate_ = -1;
  TempDir directory_{"lyr-s3"};  // the gate's objects; removed after the gate has ended
  std::string pending_;  // bytes read past the last line
  NetworkAddress address_;
  std::mutex mutex_;  // guards the pipes and pending_
};

// Where the gate script is: LYR_S3_GATE when set, else the source tree's tools/s3/gate.js.
std::string s3GateScript();

}  // namespace lyr::test
