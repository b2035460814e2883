/*
 * Runs a QosService on a fake clock, with bandwidth sources that grant every request in full and
 * count it, so the count tells whether a group was limited. Configurations go in directly or as
 * encoded packets. Their effect is read back from the log, the counts and the text table of
 * QosSpecialFile, whose column widths are part of the expected strings.
 */
#include "data/qos_service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "master/master_client.h"
#include "protocol/packet.h"
#include "tests/support/captured_log.h"
#include "tests/support/apr_init.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Every limiter's source: grants what is asked, valid for 1 s over a 1 s window, and counts
// the requests per group.
class CountingSources {
 public:
  // The sources made here refer back to this object for the lock and the counts, so it must
  // outlive each of them.
  QosService::SourceFactory factory() {
    return [this](const std::string& group) { return std::make_shared<Source>(*this, group); };
  }
  int requests(const std::string& group) {
    std::lock_guard lock(mutex_);
    // A group that never asked reads as 0, because the lookup creates its entry.
    return requests_[group];
  }

 private:
  struct Source : BandwidthSource {
    Source(CountingSources& owner, std::string group) : owner(owner), group(std::move(group)) {}
    BandwidthGrant request(uint64_t bytes) override {
      std::lock_guard lock(owner.mutex_);
      ++owner.requests_[group];
      return BandwidthGrant{0, bytes, 1'000'000, 1'000'000, 0};
    }
    CountingSources& owner;
    std::string group;
  };
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

// The pushed configuration message as the master sends it: type 1528, version 1, u64 flags,
// u32 count, then each name as u32 length (with its terminating zero) and the bytes.
std::vector<uint8_t> configMessage(uint32_t version, uint64_t flags,
                                   const std::vector<std::string>& names) {
  std::vector<uint8_t> body;
  auto u32 = [&](uint32_t v) {
    // Highest byte first: 1528 is 0x5F8 and goes out as 00 00 05 F8.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto u64 = [&](uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(v >> shift));
  };
  u32(version);
  u64(flags);
  u32(static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) {
    // The length counts the zero byte, so "a" becomes 00 00 00 02 61 00.
    u32(static_cast<uint32_t>(name.size() + 1));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
  }
  std::vector<uint8_t> packet;
  // The header holds the body's length, so it can only be written once the body is complete. The
  // swap sets the body aside and leaves an empty buffer under the same name, which u32 writes to
  // by reference. For the one name "x" the body is 4 + 8 + 4 + 4 + 2 = 22 bytes and the packet 30.
  std::swap(packet, body);
  body.clear();
  u32(1528);
  u32(static_cast<uint32_t>(packet.size()));
  body.insert(body.end(), packet.begin(), packet.end());
  return body;
}

// The service is built from the client, the sources and the clock, so it is declared after them:
// they are constructed before it and destroyed after it. Moving qos_ up would hand it members that
// do not exist yet.
class QosServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.setAutoAdvance(true); }
  // The deadline runs on the service's own fake clock, not on real time.
  Deadline soon() { return Deadline(std::chrono::seconds(1), clock_); }

  test::AprInitializer apr_;
  MasterClient masterClient_{[] {}};
  CountingSources sources_;
  test::FakeClock clock_;
  QosService qos_{masterClient_, sources_.factory(), clock_};
};

TEST_F(QosServiceTest, UnlimitedGroupsPassAtOnceAndTheListingShowsOnlyItsHeader) {
  // No configuration has been applied, so even 1 MiB passes without a request to a source.
  qos_.acquire("hdd", 1000, 1 << 20, soon());
  EXPECT_EQ(sources_.requests("hdd"), 0);
  QosService::QosSpecialFile file(qos_);
  EXPECT_EQ(file.generateContent(),
            "storage-node-group  uid     req-waiting-count  req-waiting-size  throughput  \n");
}

TEST_F(QosServiceTest, NewConfigurationDisablesDroppedGroupsAndKeepsTheOthersLimiters) {
  test::CapturedLog log;
  // The repeated name must give one limiter, which the single log line for b confirms.
  qos_.applyConfiguration(0, {"a", "b", "b"});
  qos_.acquire("a", 1, 10, soon());
  qos_.acquire("b", 1, 10, soon());
  EXPECT_EQ(log.count("Enabling QoS for storage node group b"), 1U);
  qos_.applyConfiguration(0, {"b", "c"});
  std::vector<std::string> lines = log.lines();
  // At least four lines: a and b enabled, then a disabled and c enabled. The last two also fix the
  // order, dropped groups before new ones, with nothing logged for b in between.
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[lines.size() - 2], "[INFO] Disabling QoS for storage node group a");
  EXPECT_EQ(lines[lines.size() - 1], "[INFO] Enabling QoS for storage node group c");
  qos_.acquire("a", 1, 10, soon());  // no longer limited
  qos_.acquire("b", 1, 10, soon());  // the same limiter as before: asks for 10 + 10 in its window
  // Group a stays at the one request made while it was limited; b has asked once under each
  // configuration.
  EXPECT_EQ(sources_.requests("a"), 1);
  EXPECT_EQ(sources_.requests("b"), 2);
  QosService::QosSpecialFile file(qos_);
  // c is configured but has had no acquire, so its row holds dashes instead of zeros. The few
  // bytes of b round to 0.0 MiB/s.
  EXPECT_EQ(file.generateContent(),
            "storage-node-group  uid     req-waiting-count  req-waiting-size  throughput   \n"
            "b                   -       0                  0                   0.0 MiB/s  \n"
            "c                   -       -                  -                 -            \n");
}

TEST_F(QosServiceTest, PerUidLimitsWaitInOneLimiterPerUser) {
  // With flags 1 the users of a group are limited apart and listed by uid; with flags 0 the uid
  // column holds a dash.
  qos_.applyConfiguration(1, {"ssd"});
  qos_.acquire("ssd", 1000, 3 << 20, soon());
  qos_.acquire("ssd", 1001, 10, soon());
  EXPECT_EQ(sources_.requests("ssd"), 2);
  QosService::QosSpecialFile file(qos_);
  EXPECT_EQ(file.generateContent(),
            "storage-node-group  uid     req-waiting-count  req-waiting-size  throughput   \n"
            "ssd                 1000    0                  0                   3.0 MiB/s  \n"
            "ssd                 1001    0                  0                   0.0 MiB/s  \n");
}

TEST_F(QosServiceTest, IdleLimitersAreRemovedOnceTheirGrantHasExpired) {
  qos_.applyConfiguration(0, {"ssd"});
  qos_.acquire("ssd", 1, 10, soon());
  // The clock has not passed the grant's 1 s yet, so the limiter must survive this call and the
  // row still shows a waiting count of 0.
  qos_.removeIdleLimiters();
  QosService::QosSpecialFile file(qos_);
  EXPECT_NE(file.generateContent().find("ssd                 -       0"), std::string::npos);
  // Two seconds outlast the grant. The limiter goes but the group stays configured: its row turns
  // to dashes, and the next acquire asks the source again.
  clock_.advance(std::chrono::seconds(2));
  qos_.removeIdleLimiters();
  QosService::QosSpecialFile later(qos_);
  EXPECT_NE(later.generateContent().find("ssd                 -       -"), std::string::npos);
  qos_.acquire("ssd", 1, 10, soon());
  EXPECT_EQ(sources_.requests("ssd"), 2);
}

TEST_F(QosServiceTest, PushedConfigurationMessages) {
  qos_.handleConfigurationPacket(configMessage(1, 1, {"a", "b"}));
  QosService::QosSpecialFile file(qos_);
  // The leading newline ties the match to the start of a row, so the header cannot match.
  EXPECT_NE(file.generateContent().find("\na "), std::string::npos);

  // Another version stands for an empty configuration.
  qos_.handleConfigurationPacket(configMessage(2, 1, {"a"}));
  QosService::QosSpecialFile empty(qos_);
  EXPECT_EQ(empty.generateContent().find("\na "), std::string::npos);
}

TEST_F(QosServiceTest, MalformedConfigurationChangesNothing) {
  qos_.applyConfiguration(0, {"keep"});
  std::vector<uint8_t> cut = configMessage(1, 0, {"x"});
  // Removes the zero byte of "x" while the length before it still says 2, so the name runs past
  // the end of the packet.
  cut.pop_back();
  EXPECT_THROW(qos_.handleConfigurationPacket(cut), IncorrectDeserializationException);
  QosService::QosSpecialFile file(qos_);
  // The old group is still in force and x is absent: a message that fails to parse must not be
  // applied in part.
  EXPECT_NE(file.generateContent().find("\nkeep "), std::string::npos);
  EXPECT_EQ(file.generateContent().find("\nx "), std::string::npos);
}

}  // namespace
}  // namespace lyr
