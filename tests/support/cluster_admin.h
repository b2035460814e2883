// Commands to the local test cluster's admin port (lyr-testcluster --admin-port), for tests
// that go through a real mount: kill and restart chunk servers, set the layout of new files,
// list chunks and counters. Each call opens its own connection; any thread may call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/mount_harness.h"

namespace lyr::test {

// One command line to the admin port at `address` ("host:port"); its one-line answer ("ok ...",
// "error ..."), or a text saying why the command could not be sent.
inline std::string adminCommand(const std::string& address, const std::string& line) {
  const size_t colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) {
    return "bad admin address " + address;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return std::string("socket: ") + std::strerror(errno);
  }
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
  } else {
    reply = "connect " + address + ": " + std::strerror(errno);
  }
  ::close(fd);
  return reply;
}

// The command to the admin interface of the harness's cluster (started with admin = true).
inline std::string adminCommand(const MountHarness& harness, const std::string& line) {
  return adminCommand(harness.servers().at("admin"), line);
}

// Makes the folder `relative` ("/name") below the first mount and gives the files made in it
// `layout` ("copies:2", "ec:4+2"); an empty text on success, else what failed.
inline std::string makeFolderWithLayout(const MountHarness& harness, const std::string& relative,
                                        const std::string& layout) {
  const std::string folder = harness.path(relative);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    return "mkdir " + folder + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return "stat " + folder + ": " + std::strerror(errno);
  }
  const std::string reply =
      adminCommand(harness, "layout " + std::to_string(st.st_ino) + " " + layout);
  return reply.rfind("ok", 0) == 0 ? "" : "layout " + layout + ": " + reply;
}

}  // namespace lyr::test
