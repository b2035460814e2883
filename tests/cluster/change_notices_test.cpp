// Change notices between client sessions: a change made by one session reaches the sessions
// that watch a directory holding it, for the events they asked for, in the version the admin
// interface chose; length changes reach the other sessions that have the file open. Every
// request is made through the protocol on registered sessions; a session's reply to a later
// request shows that nothing was pushed to it before.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/file_messages.h"
#include "protocol/metadata_change_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/serialization.h"
#include "tests/cluster/change_notices.h"
#include "tests/cluster/session_test_client.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {
namespace {

namespace ev = metadata_event;
namespace opt = metadata_subscription;

// The inode the tests use as the root directory, and the default parent of new nodes.
constexpr uint32_t kRoot = 1;
// Holds neither kGetMine nor kShowPath, so a subscription with it gets no notices of its own
// session's changes and no paths.
constexpr uint16_t kPlain = opt::kAlways1 | opt::kAlways8;
constexpr uint16_t kWithPaths = kPlain | opt::kShowPath;

// A change notice as a client reads it (every field its version carries).
struct Notice {
  uint32_t version = 0;
  uint32_t id = 0;
  std::string path;
  std::string directory;
  uint16_t flags = 0;
  uint32_t extraFlags = 0;
};

// Reads the fields in wire order: the flags come after the path and directory, so the version
// decides where they are. A field that the version lacks keeps its default, and expectEnd()
// catches bytes left over.
Notice readNotice(const NetworkPacket& packet) {
  EXPECT_EQ(packet.header().type, 4558u);
  Notice n;
  n.version = deserializePacketVersion(packet.bytes());
  WireReader r = openPayload(packet.bytes());
  n.id = r.u32();
  if (n.version >= 1) deserialize(r, n.path);
  if (n.version >= 2) deserialize(r, n.directory);
  n.flags = r.u16();
  if (n.version >= 3) n.extraFlags = r.u32();
  r.expectEnd();
  return n;
}

class ChangeNoticesTest : public ::testing::Test {
 protected:
  LyrStatus subscribe(SessionTestClient& s, uint32_t dir, uint16_t events, uint16_t options) {
    return matocl::metadataChangeSubscribe::deserialize(
               s.exchange(cltoma::metadataChangeSubscribe::serialize(kMessageIdPlaceholder, dir,
                                                                     events, options))
                   .bytes())
        .status;
  }
  uint32_t mkdir(SessionTestClient& s, const std::string& name, uint32_t parent = kRoot) {
    auto reply = matocl::mkdir::deserialize(s.exchange(
        cltoma::mkdir::serialize(kMessageIdPlaceholder, parent, name, 0777, 0, 0, 0, true)));
    // std::get throws when the reply holds another alternative, so a failed mkdir stops the test
    // here instead of passing on a wrong inode.
    return std::get<MessageIdInodeAndAttributes>(reply).inode;
  }
  uint32_t mkfile(SessionTestClient& s, const std::string& name, uint32_t parent = kRoot) {
    auto reply = matocl::mknod::deserialize(s.exchange(
        cltoma::mknod::serialize(kMessageIdPlaceholder, parent, name, 'f', 0666, 0, 0, 0, 0)));
    return std::get<MessageIdInodeAndAttributes>(reply).inode;
  }
  void unlink(SessionTestClient& s, uint32_t parent, const std::string& name) {
    // The reply is not checked; a test that needs the removal sees it through the notice it
    // causes.
    s.exchange(buildRemoveRequest(cltoma::unlink::kType, kMessageIdPlaceholder, parent, name, 0, 0));
  }
  // `s` saw nothing pushed up to now.
  static void expectNothingPushed(SessionTestClient& s) {
    // The round trip must come before the check: without it an empty list could just mean that a
    // notice is still on its way. front() below is evaluated only when the expectation fails, so
    // it is not called on an empty list.
    s.sync();
    EXPECT_TRUE(s.pushed().empty()) << s.pushed().size() << " packets, the first of type "
                                    << s.pushed().front().header().type;
  }

  // Declared before the clients, since they need its address to connect; it is therefore also
  // destroyed after them.
  TestCluster cluster_;
  SessionTestClient a_{cluster_.serverAddress(0)};
  SessionTestClient b_{cluster_.serverAddress(0)};
  SessionTestClient c_{cluster_.serverAddress(0)};
};

TEST_F(ChangeNoticesTest, NoticesReachOnlyTheWatchersOfTheChangedSubtreeForTheirEvents) {
  uint32_t d = mkdir(a_, "d");
  uint32_t e = mkdir(a_, "e");
  // The three subscriptions differ in one respect each: a_ watches the directory itself, b_ an
  // ancestor but for deletions only, and c_ a sibling with a wide event mask, so that its silence
  // comes from the place and not from the events.
  ASSERT_EQ(subscribe(a_, d, ev::kCreate | ev::kDelete, kWithPaths), LyrStatus::kOk);
  ASSERT_EQ(subscribe(b_, kRoot, ev::kDelete, kWithPaths), LyrStatus::kOk);
  ASSERT_EQ(subscribe(c_, e, 0x7F, kWithPaths), LyrStatus::kOk);

  uint32_t f = mkfile(b_, "f", d);
  Notice created = readNotice(a_.nextPushed());
  EXPECT_EQ(created.id, f);
  EXPECT_EQ(created.path, "/d/f");
  EXPECT_EQ(created.directory, "/d");
  EXPECT_EQ(created.flags, ev::kCreate);
  expectNothingPushed(b_);  // it asked for deletions only, and made the change itself
  expectNothingPushed(c_);  // another subtree

  // Made by c_, so neither a_ nor b_ is the origin and both must hear of it: a_ through "/d", b_
  // through the root.
  unlink(c_, d, "f");
  EXPECT_EQ(readNotice(a_.nextPushed()).flags, ev::kDelete);
  Notice deleted = readNotice(b_.nextPushed());
  EXPECT_EQ(deleted.path, "/d/f");
  EXPECT_EQ(deleted.flags, ev::kDelete);
  expectNothingPushed(c_);
}

TEST_F(ChangeNoticesTest, EachVersionCarriesItsFields) {
  uint32_t d = mkdir(a_, "d");
  // b_ watches and a_ makes the files, so the filter on a session's own changes does not come into
  // play. The one subscription serves all four versions.
  ASSERT_EQ(subscribe(b_, d, ev::kCreate, kWithPaths), LyrStatus::kOk);
  for (uint32_t version = 0; version <= 3; ++version) {
    SCOPED_TRACE(version);
    cluster_.setChangeNoticeVersion(version);
    // A new name each round, so that every mknod creates a file and causes a notice.
    std::string name = "f" + std::to_string(version);
    uint32_t f = mkfile(a_, name, d);
    Notice n = readNotice(b_.nextPushed());
    EXPECT_EQ(n.version, version);
    EXPECT_EQ(n.id, f);
    // Version 0 has neither path nor directory, so both read as empty; version 1 brings "/d/f1",
    // and version 2 adds "/d" to "/d/f2".
    EXPECT_EQ(n.path, version >= 1 ? "/d/" + name : "");
    EXPECT_EQ(n.directory, version >= 2 ? "/d" : "");
    EXPECT_EQ(n.flags, ev::kCreate);
  }
  EXPECT_THROW(cluster_.setChangeNoticeVersion(4), std::invalid_argument);
}

TEST_F(ChangeNoticesTest, OwnChangesOnlyWhenAskedAndPathsOnlyWhenAsked) {
  uint32_t d = mkdir(a_, "d");
  // kGetMine is set and kShowPath is not, so one notice shows the effect of both options.
  ASSERT_EQ(subscribe(a_, d, ev::kCreate, kPlain | opt::kGetMine), LyrStatus::kOk);
  mkfile(a_, "f", d);
  Notice mine = readNotice(a_.nextPushed());
  EXPECT_EQ(mine.path, "");  // no paths asked for: the directory alone
  EXPECT_EQ(mine.directory, "/d");
}

TEST_F(ChangeNoticesTest, MovesAndPermissionChangesAndRelayedAnnouncements) {
  uint32_t d = mkdir(a_, "d");
  uint32_t e = mkdir(a_, "e");
  uint32_t f = mkfile(a_, "f", d);
  // Subscribed after the nodes are made, and without kCreate, so the first notice b_ receives
  // comes from the rename.
  ASSERT_EQ(subscribe(b_, kRoot, ev::kMoveFrom | ev::kMoveTo | ev::kPermissions | ev::kMetafile,
                      kWithPaths),
            LyrStatus::kOk);
  a_.exchange(cltoma::rename::serialize(kMessageIdPlaceholder, d, "f", e, "g", 0, 0));
  // One rename gives two notices, in this order: the old place, then the new one, each with its
  // own path.
  Notice from = readNotice(b_.nextPushed());
  Notice to = readNotice(b_.nextPushed());
  EXPECT_EQ(from.flags, ev::kMoveFrom);
  EXPECT_EQ(from.path, "/d/f");
  EXPECT_EQ(to.flags, ev::kMoveTo);
  EXPECT_EQ(to.path, "/e/g");

  a_.exchange(cltoma::setattr::serialize(kMessageIdPlaceholder, f, 0, 0, 0x02, 0600, 0, 0, 0, 0,
                                         SugidClearMode{4}));
  Notice perm = readNotice(b_.nextPushed());
  EXPECT_EQ(perm.flags, ev::kPermissions);
  // The inode is the same after the rename, so a change to f is now announced under its new path.
  EXPECT_EQ(perm.path, "/e/g");

  // Sent without waiting, as the master does not answer an announcement; exchange() would have no
  // reply to return.
  a_.send(cltoma::broadcastMetadataChange::serialize(f, ev::kMetafile));
  Notice relayed = readNotice(b_.nextPushed());
  EXPECT_EQ(relayed.id, f);
  EXPECT_EQ(relayed.flags, ev::kMetafile);
}

TEST_F(ChangeNoticesTest, LengthChangesReachTheOtherSessionsThatHaveTheFileOpen) {
  uint32_t f = mkfile(a_, "f");
  // Both sessions open the file, so a_ can be left out below only because it made the change, and
  // c_ only because it does not have the file open.
  for (SessionTestClient* s : {&a_, &b_}) {
    s->exchange(cltoma::open::serialize(kMessageIdPlaceholder, f, 0, 0, 0x03));
  }
  // Nobody has subscribed to anything here; having the file open is enough to be told its new
  // length.
  a_.exchange(cltoma::truncate::serialize(kMessageIdPlaceholder, f, 1, 0, 0, 12345));
  NetworkPacket notice = b_.nextPushed();
  ASSERT_EQ(notice.header().type, 4551u);
  WireReader r = openPayload(notice.bytes());
  EXPECT_EQ(r.u32(), f);
  EXPECT_EQ(r.u64(), 12345u);
  r.expectEnd();
  expectNothingPushed(a_);  // its own change
  expectNothingPushed(c_);  // not open there
}

TEST_F(ChangeNoticesTest, UnsubscribedAndEndedSessionsHearNothing) {
  uint32_t d = mkdir(a_, "d");
  ASSERT_EQ(subscribe(b_, d, ev::kCreate, kPlain), LyrStatus::kOk);
  ASSERT_EQ(subscribe(c_, d, ev::kCreate, kPlain), LyrStatus::kOk);
  auto unsubscribed = matocl::metadataChangeUnsubscribe::deserialize(
      b_.exchange(cltoma::metadataChangeUnsubscribe::serialize(kMessageIdPlaceholder, d)).bytes());
  EXPECT_EQ(unsubscribed.status, LyrStatus::kOk);
  // Ending the session must drop its subscriptions with it, without an unsubscribe request.
  c_.unregister();
  mkfile(a_, "f", d);
  expectNothingPushed(b_);
  // c_ has ended its session, so its case is checked in the master's own table and not by waiting
  // for silence.
  EXPECT_TRUE(cluster_.core().changeNotices.subscriptionsOf(c_.sessionId()).empty());
}

TEST_F(ChangeNoticesTest, SubscriptionsNeedAnExistingDirectory) {
  uint32_t f = mkfile(a_, "f");
  // An existing inode of the wrong type and a missing inode give different errors, as the handler
  // looks the node up before it checks the type.
  EXPECT_EQ(subscribe(a_, f, ev::kCreate, kPlain), LyrStatus::kNotADirectory);
  EXPECT_EQ(subscribe(a_, 999, ev::kCreate, kPlain), LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(ChangeNoticesTest, PathsAreThoseBelowTheSessionsSubfolder) {
  uint32_t d = mkdir(a_, "d");
  SessionTestClient below(cluster_.serverAddress(0), "/d");
  // The inode is sent as the real root, so the watch covers "/outside" too; only the subfolder
  // keeps that file from being announced.
  ASSERT_EQ(subscribe(below, kRoot, ev::kCreate, kWithPaths), LyrStatus::kOk);
  // Made before the file in "/d": a notice wrongly sent for it would be the first one read below
  // and fail the path check.
  mkfile(a_, "outside");
  mkfile(a_, "f", d);
  Notice n = readNotice(below.nextPushed());
  EXPECT_EQ(n.path, "/f");
  // The file's directory is the subfolder itself, which the session sees as "/".
  EXPECT_EQ(n.directory, "/");
  expectNothingPushed(below);
}

TEST(PathBelowTest, Table) {
  struct Case {
    const char* path;
    const char* subfolder;
    std::optional<std::string> below;
  } cases[] = {
      {"/a/b", "/", "/a/b"},   {"/a/b", "/a", "/b"},   {"/a/b", "/a/", "/b"},
      {"/a", "/a", "/"},       {"/ab", "/a", std::nullopt}, {"/", "/a", std::nullopt},
      {"/a/b/c", "/a/b", "/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + c.subfolder);
    EXPECT_EQ(pathBelow(c.path, c.subfolder), c.below);
  }
}

}  // namespace
}  // namespace lyr::test
