// MetadataService and the master's change notifications: the change log line, counters and
// cache effects of a pushed packet, its handler, malformed packets, and the subscriptions the
// service renews after a new session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "protocol/metadata_change_messages.h"
#include "protocol/packet.h"
#include "protocol/request_context.h"
#include "tests/cluster/namespace_types.h"
#include "tests/support/captured_log.h"
#include "tests/metadata/metadata_service_test_util.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// These tests follow a change notice from the master through the service to its effects: counters,
// a log line, a change log entry, dropped cache entries and the registered handler. Some push a
// packet or let another session make the change, and must wait because the notice arrives on its
// own time. Others call the service's handling methods directly and can check at once. The last
// two restart the master and look at the logged packets to see which subscriptions are sent again.
constexpr uint32_t kLookup = cltoma::lookupPath::kType;

// Packs version 3 of the notice: id, path, an empty string, event flags and extra flags. The
// parsed notification lists the two strings the other way round, with the empty one before the
// path.
NetworkPacket changePacket(uint32_t id, const std::string& path, uint16_t flags,
                           uint32_t extraFlags = 0) {
  return buildVersionedPacket(matocl::metadataChanged::kType, 3, id, path, std::string(), flags,
                              extraFlags);
}

// Reads into a buffer of the log's present size, then cuts it to the number of bytes delivered, so
// no zero bytes trail the text. An empty log gives an empty string.
std::string changeLogText(Oplog<char>& log) {
  std::string text(log.contentsSize(), '\0');
  text.resize(log.readContents(0, text.size(), text.data()));
  return text;
}

class MetadataServiceNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override { RequestContext::set(0, 0, 1); }

  TestCluster cluster_;
  CapturedLog log_;
};

TEST_F(MetadataServiceNotificationsTest, APushedChangeIsLoggedCountedAndDropsTheCachedPath) {
  MetadataServiceFixture service(cluster_);
  // Done before the change, since the expected line is read back from these contents.
  service.changeLog().createContents();
  service->mknod("/a", 0644, 0, 'f', 0);
  service->getattr("/a");
  // The handler may run on another thread than the test, so the list is read and written under
  // this lock.
  std::mutex mutex;
  std::vector<MetadataChangeNotification> handled;
  // Registered before the push, so the notice cannot arrive while nobody is listening.
  service->setChangeNotificationHandler([&](const MetadataChangeNotification& n) {
    std::lock_guard lock(mutex);
    handled.push_back(n);
  });
  const uint64_t moves = counter("metawatch.move-from");
  const uint64_t total = counter("metawatch.total");

  // Addressed to the service's own session. 0x30 joins two event bits, which appear in the logs as
  // MF and MT.
  cluster_.push(service.master().getSessionId(), changePacket(7, "/a", 0x30));
  // The handler gets the notification once the caches have been brought in line.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !handled.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled[0], (MetadataChangeNotification{7, "", "/a", 0x30, 0}));
  }
  EXPECT_TRUE(log_.contains("Received external change notification for /a (MFMT)"));
  EXPECT_EQ(counter("metawatch.move-from"), moves + 1);
  // One notice counts once in the total, although it carries two events.
  EXPECT_EQ(counter("metawatch.total"), total + 1);
  // A change log line holds the notice's id, its event letters and the path.
  EXPECT_NE(changeLogText(service.changeLog()).find(" 7 MFMT /a\n"), std::string::npos);
  const size_t before = service.requests(kLookup);
  service->getattr("/a");
  // The file itself is untouched; the notice alone made the service drop the entry and ask again.
  EXPECT_EQ(service.requests(kLookup), before + 1);
}

// Another session changes a file this client has cached: once the master's notice has arrived,
// the next look-up asks the master and sees the change.
TEST_F(MetadataServiceNotificationsTest, AChangeByAnotherSessionIsSeenOnceItsNoticeArrives) {
  // The change is made through a second session's client; expectSeen then asks the service under
  // test.
  struct Case {
    const char* name;
    std::function<void(MasterClient&, uint32_t inode)> change;
    std::function<void(MetadataService&)> expectSeen;
  };
  const std::vector<Case> cases = {
      {"rename",
       [](MasterClient& other, uint32_t) {
         // Results the call must be able to fill in; the test does not use them.
         FileAttributes source, destination;
         bool valid = false;
         other.rename(1, "a", 1, "b", source, destination, valid);
       },
       [](MetadataService& service) {
         EXPECT_EQ(thrown<LyrError>([&] { service.getattr("/a"); }).status(),
                   LyrStatus::kNoSuchFileOrDirectory);
       }},
      {"remove",
       [](MasterClient& other, uint32_t) {
         FileAttributes parent;
         bool valid = false;
         other.unlink(1, "a", parent, valid);
       },
       [](MetadataService& service) {
         EXPECT_EQ(thrown<LyrError>([&] { service.getattr("/a"); }).status(),
                   LyrStatus::kNoSuchFileOrDirectory);
       }},
      {"chmod",
       [](MasterClient& other, uint32_t inode) {
         other.setattr(inode, kSetMode, 0600, 0, 0, 0, 0, SugidClearMode::kDefault);
       },
       [](MetadataService& service) {
         EXPECT_EQ(service.getattr("/a").attributes.mode & 07777, 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCluster cluster;
    MetadataServiceFixture service(cluster);
    // Atomic, as the handler may count on another thread while the test polls.
    std::atomic<int> notices{0};
    service->setChangeNotificationHandler([&](const MetadataChangeNotification&) { ++notices; });
    // Subscribes to the root, inode 1, because /a is created, renamed and removed there.
    service->subscribeForChanges(1, 0x7f, metadata_subscription::kAlways1 |
                                              metadata_subscription::kShowPath |
                                              metadata_subscription::kAlways8);
    const uint32_t inode = service->mknod("/a", 0644, 0, 'f', 0).inode;
    // Caches /a with mode 0644, so that a missed notice would show as the old answer in
    // expectSeen.
    EXPECT_EQ(service->getattr("/a").attributes.mode & 07777, 0644);
    {
      // The other session ends with this block, before the wait for its notice begins.
      OtherSession other;
      c.change(*other.operator->(), inode);
    }
    // Waiting for the handler is enough, because it is called after the caches have been brought
    // in line.
    ASSERT_TRUE(eventually([&] { return notices > 0; }));
    c.expectSeen(*service);
  }
}

// Called directly, so no waiting is needed. The flag spares the cached entry, which still answers
// without a request, but the notice is counted as usual.
TEST_F(MetadataServiceNotificationsTest, KeepCachesFlagOnlySkipsTheInvalidation) {
  MetadataServiceFixture service(cluster_);
  service->mknod("/a", 0644, 0, 'f', 0);
  service->getattr("/a");
  const uint64_t total = counter("metawatch.total");
  service->handleMetadataChange({8, "", "/a", 0x02, MetadataChangeNotification::kKeepCaches});
  EXPECT_EQ(counter("metawatch.total"), total + 1);
  const size_t before = service.requests(kLookup);
  service->getattr("/a");
  EXPECT_EQ(service.requests(kLookup), before);
}

TEST_F(MetadataServiceNotificationsTest, AnEmptyNotificationOnlyCountsAndLogs) {
  MetadataServiceFixture service(cluster_);
  service.changeLog().createContents();
  const uint64_t deletes = counter("metawatch.delete");
  // Version 0 of the packet: after the type and a length of 10 come the version, the id 0x11 (17)
  // and the flags 0x0002, a delete, with no path. The log texts therefore have nothing where a
  // path would stand.
  service->handleMetadataChangedPacket(
      NetworkPacket(hexBytes("000011ce 0000000a 00000000 00000011 0002")), "");
  EXPECT_EQ(counter("metawatch.delete"), deletes + 1);
  EXPECT_TRUE(log_.contains("[DEBUG] Received external change notification in directory  (D)"));
  EXPECT_NE(changeLogText(service.changeLog()).find(" 17 D \n"), std::string::npos);

  // This packet holds nothing but a version number, 5. The remaining fields stay empty, so the
  // line shows id 0, no events and no path.
  service->handleMetadataChangedPacket(NetworkPacket(hexBytes("000011ce 00000004 00000005")), "");
  EXPECT_NE(changeLogText(service.changeLog()).find(" 0  \n"), std::string::npos);
}

TEST_F(MetadataServiceNotificationsTest, AMalformedPacketChangesNothing) {
  MetadataServiceFixture service(cluster_);
  service.changeLog().createContents();
  const uint64_t total = counter("metawatch.total");
  std::vector<uint8_t> bytes = changePacket(1, "/a", 0x02).frame();
  // One byte more than the fields need. The packet is refused as a whole before anything is
  // counted or logged, even though its fields could be read.
  bytes.push_back(0);
  EXPECT_THROW(service->handleMetadataChangedPacket(NetworkPacket(bytes), ""),
               IncorrectDeserializationException);
  EXPECT_EQ(counter("metawatch.total"), total);
  EXPECT_EQ(service.changeLog().contentsSize(), 0u);
}

// The notice carries é as one character (C3 A9); both logs must show it as e followed by a
// combining accent (CC 81).
TEST_F(MetadataServiceNotificationsTest, PathsAreDecomposedWhenAsked) {
  MetadataServiceFixture service(cluster_,
                                 [](Configuration& config) { config.decomposePaths = true; });
  service.changeLog().createContents();
  service->handleMetadataChange({9, "", "/caf\xC3\xA9", 0x04, 0});
  EXPECT_NE(changeLogText(service.changeLog()).find(" 9 P /cafe\xCC\x81\n"), std::string::npos);
  EXPECT_TRUE(log_.contains("change notification for /cafe\xCC\x81 (P)"));
}

TEST_F(MetadataServiceNotificationsTest, SubscriptionsAreRenewedAfterANewSessionInInodeOrder) {
  MetadataServiceFixture service(cluster_);
  constexpr uint32_t kSubscribe = cltoma::metadataChangeSubscribe::kType;
  const std::vector<uint8_t> accepted = versionedStatus(matocl::metadataChangeSubscribe::kType, 0);
  // One script answers all four subscriptions below. Its id is kept so that it can be taken out
  // before the restart.
  uint64_t script = cluster_.script(kSubscribe, accepted);
  cluster_.script(cltoma::metadataChangeUnsubscribe::kType,
                  versionedStatus(matocl::metadataChangeUnsubscribe::kType, 0));
  // What should remain is inode 10 with events 0x02 and inode 30 with 0x3f: the second call for 30
  // replaces the first, and 20 is withdrawn. Inode 30 was subscribed first, so the order of
  // renewal shows sorting by inode.
  service->subscribeForChanges(30, 0x01, 0x09);
  service->subscribeForChanges(10, 0x02, 0x09);
  service->subscribeForChanges(30, 0x3f, 0x09);  // replaces the first
  service->subscribeForChanges(20, 0x04, 0x09);
  service->unsubscribeFromChanges(20);
  EXPECT_EQ(service.requests(kSubscribe), 4u);

  // The first renewal fails; the second is still sent.
  FaultRule refuse;
  refuse.type = kSubscribe;
  refuse.kind = FaultKind::kStatusReply;
  refuse.status = LyrStatus::kOperationNotPermitted;
  refuse.uses = 1;
  // The old script must go first, or it could accept the first renewal. The refusal has a single
  // use, and the script added after it accepts the second.
  cluster_.faults().remove(script);
  cluster_.faults().add(refuse);
  cluster_.script(kSubscribe, accepted);
  // Forgets the four earlier subscriptions, so that only renewals are counted after the restart.
  cluster_.core().log.clear();
  cluster_.restartMaster(false);
  ASSERT_TRUE(cluster_.packets().waitUntil([&](const std::vector<LoggedPacket>& packets) {
    return std::count_if(packets.begin(), packets.end(),
                         [&](const LoggedPacket& p) { return p.type == kSubscribe; }) == 2;
  }));
  std::vector<std::vector<uint8_t>> renewals;
  for (const LoggedPacket& p : cluster_.packets().all()) {
    if (p.type == kSubscribe) renewals.push_back(p.bytes);
  }
  ASSERT_EQ(renewals.size(), 2u);
  // Payload: version, message id, inode, events, options.
  auto inodeAndEvents = [](const std::vector<uint8_t>& packet) {
    // Skips 16 bytes: 8 of packet header, 4 of version and 4 of message id. The next six are the
    // inode (4) and the events (2).
    return std::vector<uint8_t>(packet.begin() + 16, packet.begin() + 22);
  };
  // 0x0a is inode 10 and 0x1e is inode 30, which keeps its later events, 0x3f.
  EXPECT_EQ(inodeAndEvents(renewals[0]), hexBytes("0000000a 0002"));
  EXPECT_EQ(inodeAndEvents(renewals[1]), hexBytes("0000001e 003f"));
}

TEST_F(MetadataServiceNotificationsTest, WithoutSubscriptionsANewSessionSendsNone) {
  MetadataServiceFixture service(cluster_);
  cluster_.restartMaster(false);
  // Waits for the second such line: the first comes from the session set up with the service.
  ASSERT_TRUE(log_.waitFor("Successfully registered new session", 2));
  ASSERT_TRUE(eventually([&] {
    try {
      service->getattr("/");
      return true;
    } catch (const MasterConnectionException&) {
      return false;  // the session is not ready for requests yet
    }
  }));
  // Read only after a look-up has succeeded, so the zero is not just a count taken before the new
  // session was in use.
  EXPECT_EQ(service.requests(cltoma::metadataChangeSubscribe::kType), 0u);
}

}  // namespace
}  // namespace lyr::test
