/*
 * Converts NetworkAddress values to text and back, and pins the errors for texts that do not
 * parse. Each test runs a table of cases through toString() or parse(). A SCOPED_TRACE names the
 * failing row.
 */
#include "core/network_address.h"

#include <gtest/gtest.h>

#include "core/exception.h"

namespace lyr {
namespace {

TEST(NetworkAddressTest, TextForm) {
  struct Case {
    uint32_t ip;
    uint16_t port;
    std::string expected;
  };
  // The first octet is the most significant byte of the ip: 167772161 is 10 * 2^24 + 1, hence
  // 10.0.0.1. Port 0 means no port, so the separator is dropped too.
  const std::vector<Case> cases = {
      {167772161, 9421, "10.0.0.1:9421"},
      {167772161, 0, "10.0.0.1"},
      {0, 0, "0.0.0.0"},
      {0xFFFFFFFF, 65535, "255.255.255.255:65535"},
      {0x01020304, 1, "1.2.3.4:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(NetworkAddress(c.ip, c.port).toString(':'), c.expected);
  }
  EXPECT_EQ(NetworkAddress(167772161, 80).toString('/'), "10.0.0.1/80");
}

TEST(NetworkAddressTest, ParsesAddressesAndPorts) {
  struct Case {
    std::string text;
    uint32_t ip;
    uint16_t port;
  };
  // A missing port and an explicit ":0" both parse to port 0, so the difference is lost when the
  // address is printed again.
  const std::vector<Case> cases = {
      {"1.2.3.4", 16909060, 0},
      {"1.2.3.4:0", 16909060, 0},
      {"1.2.3.4:65535", 16909060, 65535},
      {"0.0.0.0", 0, 0},
      {"255.255.255.255:9421", 0xFFFFFFFF, 9421},
      {"10.0.0.1:9421", 167772161, 9421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = NetworkAddress::parse(c.text);
    EXPECT_EQ(address.ip, c.ip);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(NetworkAddressTest, RefusesMalformedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expected 4 octets"},
      {"1.2.3", "Expected 4 octets"},
      {":80", "Expected 4 octets"},
      {"1.2.3.4.5", "Invalid address specification"},
      {"1..2.3", "Invalid address specification"},
      {"1.2.3.256", "Invalid address specification"},
      {"01.2.3.4", "Invalid address specification"},
      {"1.2.3.+4", "Invalid address specification"},
      {"1.2.3.-4", "Invalid address specification"},
      {"1.2. 3.4", "Invalid address specification"},
      {"1.2.3.4x", "Invalid address specification"},
      {"1.2.3.99999999999999999999", "Invalid address specification"},
      {"1.2.3.256:bad", "Invalid address specification"},  // the address is checked first
      {"1.2.3.4:", "Invalid port specification"},
      {"1.2.3.4:65536", "Invalid port specification"},
      {"1.2.3.4:080", "Invalid port specification"},
      {"1.2.3.4:00", "Invalid port specification"},
      {"1.2.3.4:80:81", "Invalid port specification"},
      {"1.2.3.4: 80", "Invalid port specification"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      NetworkAddress::parse(text);
      // Reached when parse() returns normally; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
    }
  }
}

}  // namespace
}  // namespace lyr
