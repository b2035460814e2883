// Master-version gates of MasterClient at their boundaries: the request form each master
// version gets, or none.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "master/master_client.h"
#include "protocol/metadata_change_messages.h"
#include "tests/master/master_client_test_util.h"
#include "tests/protocol/golden_replies.h"

namespace lyr::test {
namespace {

// Runs MasterClient calls against masters just below and just at a version limit and checks which
// request form reaches the master. Most tests are tables of these cases handed to runGateCases,
// which builds a fresh cluster and client per row, opens the session, scripts the reply, makes the
// call and inspects the recorded request. A row without a request instead demands that no watched
// request type was sent. The remaining tests drive a cluster directly, for refusals by exception
// and for a look-up begun before the session exists.
struct GateCase {
  const char* name;
  LyrVersion version;
  std::optional<uint32_t> request;  // none: nothing may be sent
  std::vector<uint8_t> reply;       // scripted for `request`
  std::function<void(MasterClient&)> call;
  // Checks the request as the master received it.
  std::function<void(const LoggedPacket&)> check = [](const LoggedPacket&) {};
  // May stay empty because ClientOf tests it before calling it. The check above is called
  // untested, so its default is a lambda that does nothing; an empty std::function would throw
  // there.
  std::function<void(Configuration&)> adjust = {};
};

// A cluster whose master has `version` (below the HA versions: a master without HA).
std::unique_ptr<TestCluster> clusterOf(LyrVersion version) {
  TestCluster::Options options;
  // The comparison is strict: a master at exactly the first HA version already runs with HA.
  options.nonHa = version < kFirstHaMasterVersion;
  options.version = version;
  return std::make_unique<TestCluster>(options);
}

// The request types a call may send, to find out that nothing was sent.
const std::vector<uint32_t> kWatched = {cltoma::release::kType,
                                        cltoma::updateAccess::kType,
                                        cltoma::open::kType,
                                        cltoma::sharingOpen::kType,
                                        cltoma::getPermissions::kType,
                                        cltoma::getQuota::kType,
                                        cltoma::broadcastMetadataChange::kType};

// Exceptions are not caught here. A row whose call is meant to fail has to catch the error inside
// its own lambda, or the rest of the table is lost.
void runGateCases(const std::vector<GateCase>& cases) {
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with a master " + c.version.toString());
    // A new cluster for each row keeps the recorded requests apart, so a request from an earlier
    // row cannot satisfy or spoil this one.
    auto cluster = clusterOf(c.version);
    ClientOf client(*cluster, c.adjust);
    client.start();
    // Must come before the call, which waits for the reply.
    if (c.request) cluster->script(*c.request, c.reply, 1);
    c.call(*client);
    if (c.request) {
      auto sent = client.lastRequest(*c.request);
      // A failure returns from this function, so the later rows of the same table do not run.
      ASSERT_TRUE(sent);
      c.check(*sent);
    } else {
      // Only the listed types are looked at. A new row without a request needs its type in
      // kWatched, or it passes even when the request was sent.
      for (uint32_t type : kWatched) EXPECT_TRUE(client.requests(type).empty()) << type;
    }
  }
}

// The index is 8 + 4 + 4 + 4 + 6 = 26 and holds for a one-character path only. With "/a/b" the
// flags would sit three bytes further on, at 29.
uint8_t lookupFlags(const LoggedPacket& p) {
  // After the header, version, message id, inode, and the path "a" (4 + 2 bytes).
  return p.bytes[8 + 4 + 4 + 4 + 6];
}

// Where a pair of rows makes the same call, only the master's version differs. For example,
// close(7) must return quietly without a request at 2.11.2 and send the release request at 2.11.3.
TEST(MasterClientVersionsTest, FileOperationsFollowTheirGates) {
  runGateCases({
      {"close", {2, 11, 2}, std::nullopt, {}, [](MasterClient& c) { c.close(7); }},
      {"close",
       {2, 11, 3},
       cltoma::release::kType,
       versionedStatus(matocl::release::kType, 0),
       [](MasterClient& c) { c.close(7); }},
      {"updateInodeAccess",
       {2, 12, 0},
       std::nullopt,
       {},
       [](MasterClient& c) { c.updateInodeAccess(7, makeSharingPair(1, 0)); }},
      {"open with sharing info falls back to the plain open",
       {2, 12, 0},
       cltoma::open::kType,
       golden::kOpen,
       [](MasterClient& c) {
         // Flags 0xFF go in, but the plain request checked below ends in 0x87, binary 1000 0111,
         // so bits 3 to 6 do not reach the master.
         EXPECT_EQ(c.open(7, 0xFF, makeSharingPair(1, 0)).storageNodeGroup, "_");
       },
       [](const LoggedPacket& p) { EXPECT_EQ(p.bytes.back(), 0x87); }},
      {"open with sharing info",
       {2, 12, 1},
       cltoma::sharingOpen::kType,
       golden::kSharingOpen,
       [](MasterClient& c) { c.open(7, 0xFF, makeSharingPair(1, 0)); }},
      {"writeChunk without keep-mtime",
       {5, 4, 8},
       cltoma::writeChunk::kType,
       golden::kWriteChunk,
       [](MasterClient& c) { c.writeChunk(7, 0, 0, true); },
       [](const LoggedPacket& p) {
         // The call passes true for keep-mtime, just as the row for 5.4.9 does. The older master
         // must still get message version 0, without the extra byte.
         EXPECT_EQ(p.version, 0u);
         EXPECT_EQ(p.bytes.size(), 8u + 20);
       }},
      {"writeChunk with keep-mtime",
       {5, 4, 9},
       cltoma::writeChunk::kType,
       golden::kWriteChunk,
       [](MasterClient& c) { c.writeChunk(7, 0, 0, true); },
       [](const LoggedPacket& p) {
         EXPECT_EQ(p.version, 1u);
         // One byte more than the 20 of version 0, which leaves room for the keep-mtime flag.
         EXPECT_EQ(p.bytes.size(), 8u + 21);
       }},
      {"writeChunkEnd without keep-mtime",
       {5, 4, 8},
       cltoma::writeChunkEnd::kType,
       versionedStatus(matocl::writeChunkEnd::kType, 0),
       [](MasterClient& c) { c.writeChunkEnd(1, 7, 2, 3, true); },
       [](const LoggedPacket& p) { EXPECT_EQ(p.version, 0u); }},
      {"writeChunkEnd with keep-mtime",
       {5, 4, 9},
       cltoma::writeChunkEnd::kType,
       versionedStatus(matocl::writeChunkEnd::kType, 0),
       [](MasterClient& c) { c.writeChunkEnd(1, 7, 2, 3, true); },
       [](const LoggedPacket& p) { EXPECT_EQ(p.version, 1u); }},
  });
}

TEST(MasterClientVersionsTest, NamespaceOperationsFollowTheirGates) {
  FileAttributes a;
  FileAttributes b;
  // Shared by the rows through reference captures, as are the two attribute objects, so a call
  // starts with whatever an earlier row left in them.
  bool valid = false;
  // At 300 characters it is longer than 255, the most that an 8-bit length can express.
  const std::string longName(300, 'n');
  auto never = [](Configuration& config) { config.clientSymlinks = ClientSymlinks::kNever; };
  // The look-up rows compare flag bits. Turning case sensitivity off adds 2 from 2.14.5 on, so 5
  // becomes 7. Client symlink mode with case sensitivity on gives 4, without the 1 that master
  // mode carries. With client symlinks set to never, lookupPath sends 5 up to 5.10.9 and 0 from
  // 5.11.0.
  runGateCases({
      {"case-insensitive look-up",
       {2, 14, 4},
       cltoma::lookupPath::kType,
       golden::kLookupPath,
       [](MasterClient& c) { c.lookupRelativePath(1, "a", kSymlinkModeMaster, false); },
       [](const LoggedPacket& p) { EXPECT_EQ(lookupFlags(p), 5); }},
      {"case-insensitive look-up",
       {2, 14, 5},
       cltoma::lookupPath::kType,
       golden::kLookupPath,
       [](MasterClient& c) { c.lookupRelativePath(1, "a", kSymlinkModeMaster, false); },
       [](const LoggedPacket& p) { EXPECT_EQ(lookupFlags(p), 7); }},
      {"client symlinks",
       {2, 14, 5},
       cltoma::lookupPath::kType,
       golden::kLookupPath,
       [](MasterClient& c) { c.lookupRelativePath(1, "a", kSymlinkModeClient, true); },
       [](const LoggedPacket& p) { EXPECT_EQ(lookupFlags(p), 4); }},
      {"lookupPath with client-symlinks never",
       {5, 10, 9},
       cltoma::lookupPath::kType,
       golden::kLookupPath,
       [](MasterClient& c) { c.lookupPath("a"); },
       [](const LoggedPacket& p) { EXPECT_EQ(lookupFlags(p), 5); },
       never},
      {"lookupPath with client-symlinks never",
       {5, 11, 0},
       cltoma::lookupPath::kType,
       golden::kLookupPath,
       [](MasterClient& c) { c.lookupPath("a"); },
       [](const LoggedPacket& p) { EXPECT_EQ(lookupFlags(p), 0); },
       never},
      {"unlink of a long name",
       {5, 0, 1},
       cltoma::unlink::kType,
       golden::kUnlink,
       [&](MasterClient& c) { c.unlink(1, longName, a, valid); }},
      {"unlink",
       {5, 0, 0},
       cltoma::unlinkLegacy::kType,
       legacyStatus(matocl::unlinkLegacy::kType, 0),
       [&](MasterClient& c) { c.unlink(1, "f", a, valid); }},
      {"rmdir",
       {5, 0, 0},
       cltoma::rmdirLegacy::kType,
       legacyStatus(matocl::rmdirLegacy::kType, 0),
       [&](MasterClient& c) { c.rmdir(1, "d", a, valid); }},
      {"rename of a long source name",
       {5, 4, 6},
       cltoma::rename::kType,
       golden::kRename,
       [&](MasterClient& c) { c.rename(1, longName, 2, "0123456789", a, b, valid); }},
      {"rename",
       {5, 4, 5},
       cltoma::renameLegacy::kType,
       golden::kRenameLegacy,
       [&](MasterClient& c) {
         EXPECT_EQ(c.rename(1, "a", 2, "b", a, b, valid).inode, 9u);
         // The legacy rename still yields the inode, but the caller must be told that the
         // attributes are not valid.
         EXPECT_FALSE(valid);
       }},
  });
  // On the older masters the legacy messages cannot carry a name that long.
  for (LyrVersion version : {LyrVersion{5, 0, 0}, LyrVersion{5, 4, 5}}) {
    SCOPED_TRACE(version.toString());
    auto cluster = clusterOf(version);
    ClientOf client(*cluster);
    client.start();
    EXPECT_EQ(thrown<LyrError>([&] { client->unlink(1, longName, a, valid); }).status(),
              LyrStatus::kNameTooLong);
    // Both versions are below 5.4.6, the first to get the newer rename in the table above. The
    // target name has only ten characters, so the source name alone causes the refusal.
    EXPECT_EQ(thrown<LyrError>([&] {
                client->rename(1, longName, 2, "0123456789", a, b, valid);
              }).status(),
              LyrStatus::kNameTooLong);
  }
}

TEST(MasterClientVersionsTest, ServiceOperationsFollowTheirGates) {
  runGateCases({
      {"project quota",
       {5, 0, 9},
       std::nullopt,
       {},
       [](MasterClient& c) {
         // For a project quota on an older master the client answers with an empty result and
         // sends nothing. The group quota in the next row goes out to the same version.
         EXPECT_EQ(c.getQuota(1, QuotaOwnerType::kProject), QuotaInformation{});
       }},
      {"group quota",
       {5, 0, 9},
       cltoma::getQuota::kType,
       versionedStatus(matocl::getQuota::kType, 4),
       [](MasterClient& c) { EXPECT_THROW(c.getQuota(1, QuotaOwnerType::kGroup), LyrError); }},
      {"project quota",
       {5, 1, 0},
       cltoma::getQuota::kType,
       versionedStatus(matocl::getQuota::kType, 4),
       [](MasterClient& c) { EXPECT_THROW(c.getQuota(1, QuotaOwnerType::kProject), LyrError); }},
      {"getPermissions",
       {5, 4, 3},
       std::nullopt,
       {},
       [](MasterClient& c) {
         // Unlike the project quota, a missing getPermissions is reported as an error, because an
         // empty answer could be mistaken for real permissions.
         EXPECT_EQ(thrown<LyrError>([&] { c.getPermissions(7); }).status(),
                   LyrStatus::kOperationNotSupported);
       }},
      {"getPermissions",
       {5, 4, 4},
       cltoma::getPermissions::kType,
       golden::kGetPermissions,
       [](MasterClient& c) { c.getPermissions(7); }},
  });
}

TEST(MasterClientVersionsTest, BroadcastNeedsAMasterThatUnderstandsIt) {
  auto cluster = clusterOf({2, 14, 3});
  ClientOf client(*cluster);
  client.start();
  // The second round shows that the refusal is repeated in full and that the first one left the
  // client usable.
  for (int call = 0; call < 2; ++call) {
    auto e = thrown<MasterClientException>([&] { client->broadcastMetadataChange(7, 0x40); });
    EXPECT_EQ(e.message(),
              "MasterClient::broadcastMetadataChange failed\n  caused by: master server "
              "(version 2.14.3) does not support broadcasting metadata changes; required master "
              "version is 2.14.4");
  }
  // Checked after both calls: the version test has to come before anything is sent.
  EXPECT_TRUE(client.requests(cltoma::broadcastMetadataChange::kType).empty());
}

}  // namespace
}  // namespace lyr::test

namespace lyr::test {
namespace {

// A look-up that waits for the first session takes the master's version of that session, not
// the unknown version from before it.
TEST(MasterClientVersionsTest, LookupWaitingForTheFirstSessionUsesThatMastersVersion) {
  // 5.11.0 is chosen because the flags tell the versions apart: with client symlinks set to never
  // it gets 0, while 5.10.9 gets 5.
  auto cluster = clusterOf({5, 11, 0});
  cluster->script(cltoma::lookupPath::kType, golden::kLookupPath);
  ClientOf client(*cluster,
                  [](Configuration& config) { config.clientSymlinks = ClientSymlinks::kNever; });
  // Needs a thread of its own, because the look-up blocks until start() has opened the session. A
  // deferred launch would run it only inside get(), when the session already exists.
  auto lookup = std::async(std::launch::async, [&] { return client->lookupPath("a"); });
  client.start();
  // Waits for the look-up to finish, so its request is on record before it is read below, and
  // rethrows any exception from that thread.
  EXPECT_EQ(lookup.get().inode, 9u);
  auto sent = client.lastRequest(cltoma::lookupPath::kType);
  ASSERT_TRUE(sent);
  EXPECT_EQ(lookupFlags(*sent), 0);
}

}  // namespace
}  // namespace lyr::test
