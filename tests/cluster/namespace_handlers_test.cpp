// The master's namespace handlers through the protocol: requests written with the client's
// writers, replies read with the client's readers, against a running test cluster. What the
// local comparison covers (errno of each call) is not repeated here; these are the reply forms
// and the requests that have no local counterpart.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/session_messages.h"
#include "protocol/subtree_messages.h"
#include "protocol/xattr_acl_messages.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/test_cluster.h"
#include "tests/cluster/wire_test_client.h"

namespace lyr::test {
namespace {

// Sends real request packets to a running test cluster and checks what comes back. A test builds a
// request with a placeholder id, exchange() stamps a fresh id and sends it, and the reply is
// parsed into either data or a bare status, which data() and statusOf() tell apart. Beside the
// connections, the tests hold a reference to the namespace model in the same cluster; they use it
// to arrange quotas, written lengths and unlinks without a request, and to look at what a request
// left behind. Steps inside a test depend on one another, because each works on the tree the
// earlier ones made.
constexpr uint32_t kRoot = NamespaceModel::kRootInode;
constexpr uint32_t kUid = 1000;
constexpr uint32_t kGid = 1000;

// GoogleTest builds a new fixture object for each test, so a test starts with its own cluster and
// with message ids counting from 1 again; nothing made in one test is seen by another.
class NamespaceHandlersTest : public ::testing::Test {
 protected:
  // Takes the packet by value because it rewrites the id in place. Without a second argument the
  // request goes over the fixture's own connection. The id check is an EXPECT because the ASSERT
  // macros return without a value, which a function returning a packet does not allow.
  NetworkPacket exchange(NetworkPacket request, WireTestClient* client = nullptr) {
    // One counter serves all connections of a test, so two clients do not use the same id through
    // this method, and a reply that belongs to another request shows up as a wrong id.
    uint32_t id = nextId_++;
    request.setMessageId(kMessageIdPlaceholder, id);
    NetworkPacket reply = (client != nullptr ? *client : client_).exchange(request);
    EXPECT_EQ(reply.getMessageId(), id);
    return reply;
  }
  // Returns a reference into the reply it was given. Callers pass a temporary, so the result must
  // be copied, as "auto x = data(...)" does, or read within the same expression, as mkdir() does;
  // "const auto&" would be left pointing into a destroyed reply.
  template <class Data>
  static const Data& data(const StatusOr<Data>& reply) {
    // The status is read out only when the expectation fails, since GoogleTest evaluates the
    // streamed message in that case alone.
    EXPECT_TRUE(std::holds_alternative<Data>(reply))
        << "status " << static_cast<int>(std::get<MessageIdAndStatus>(reply).status);
    // After a failed expectation this throws std::bad_variant_access, which ends the test instead
    // of letting it go on with data that is not there.
    return std::get<Data>(reply);
  }
  // A reply that carries data counts as kOk. A request that ought to be refused but succeeds
  // therefore fails its comparison with an ordinary status mismatch, not with an exception.
  template <class Data>
  static LyrStatus statusOf(const StatusOr<Data>& reply) {
    auto* status = std::get_if<MessageIdAndStatus>(&reply);
    return status != nullptr ? status->status : LyrStatus::kOk;
  }
  // Creates the directory as kUid and kGid and gives back its inode number, by which the later
  // requests address it. A refusal fails the test through data(). The open default mode keeps
  // permissions out of the way of tests that are about something else.
  uint32_t mkdir(const std::string& name, uint16_t mode = 0777, uint32_t parent = kRoot) {
    return data(matocl::mkdir::deserialize(exchange(cltoma::mkdir::serialize(
                    kMessageIdPlaceholder, parent, name, mode, 0, kUid, kGid, true))))
        .inode;
  }
  // Creates a regular file with mode 0644, which matters to tests that come back as user 1001:
  // that caller falls in the class of others and may only read.
  uint32_t mkfile(const std::string& name, uint32_t parent = kRoot) {
    return data(matocl::mknod::deserialize(exchange(cltoma::mknod::serialize(
                    kMessageIdPlaceholder, parent, name, 'f', 0644, 0, kUid, kGid, 0))))
        .inode;
  }

  // Members are initialised in this order and destroyed in the reverse one. The cluster must come
  // first, because the model reference and the client's address are both taken from it, and the
  // client must be gone before the cluster is.
  TestCluster cluster_;
  NamespaceModel& model_ = cluster_.core().namespaceModel;
  WireTestClient client_{cluster_.serverAddress(0)};
  uint32_t nextId_ = 1;
};

TEST_F(NamespaceHandlersTest, TwoConnectionsSeeOneNamespace) {
  // Opened before anything is created, so what it sees later was made over the other connection
  // after both existed.
  WireTestClient second(cluster_.serverAddress(0));
  uint32_t d = mkdir("shared");
  mkfile("f", d);
  // One request resolves both components from the root; the reply names the last of them, "f".
  auto found = data(matocl::lookupPath::deserialize(exchange(
      cltoma::lookupPath::build(kMessageIdPlaceholder, kRoot, "shared/f", 0, kUid, kGid),
      &second)));
  EXPECT_EQ(found.result.name, "f");
  EXPECT_EQ(found.result.attributes.uid, kUid);
  auto listing = data(matocl::getDir::deserialize(
      exchange(serializeLegacyInodeRequest(cltoma::getDir::kType, kMessageIdPlaceholder, d, kUid,
                                           kGid, cltoma::getDir::kFlags),
               &second)));
  // The directory holds one file, yet the listing has three entries, with the file last at index
  // 2. This is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[2].name, "f");
  EXPECT_EQ(listing.entries[2].inode, found.result.inode);
}

TEST_F(NamespaceHandlersTest, RemovalsAndRenamesAnswerInTheFormOfTheirRequest) {
  // Builds d with the files f and g and the directory sub. The counts and refusals further down
  // rest on exactly this content.
  uint32_t d = mkdir("d");
  uint32_t f = mkfile("f", d);
  mkfile("g", d);
  mkdir("sub", 0777, d);

  // The file goes out of d as f2 and comes back as f3. The newer reply carries both the moved node
  // and its new parent, the legacy one the node alone; the inode number stays the same through
  // both moves.
  auto moved = data(matocl::rename::deserialize(exchange(cltoma::rename::serialize(
      kMessageIdPlaceholder, d, "f", kRoot, "f2", kUid, kGid))));
  EXPECT_EQ(moved.node.inode, f);
  EXPECT_EQ(moved.destinationParent.type, FileAttributes::kTypeDirectory);
  auto legacyMoved = data(matocl::renameLegacy::deserialize(exchange(
      cltoma::renameLegacy::serialize(kMessageIdPlaceholder, kRoot, "f2", d, "f3", kUid, kGid))));
  EXPECT_EQ(legacyMoved.inode, f);

  // Only asks whether the removal would work. At this point d still holds f3, g and sub, so the
  // answer is a refusal.
  EXPECT_EQ(matocl::canRmdir::deserialize(
                exchange(buildRemoveRequest(cltoma::canRmdir::kType, kMessageIdPlaceholder, kRoot,
                                            "d", kUid, kGid)))
                .status,
            LyrStatus::kDirectoryNotEmpty);
  // The question leaves g in place, which the real unlink that follows depends on.
  EXPECT_EQ(matocl::canUnlink::deserialize(
                exchange(buildRemoveRequest(cltoma::canUnlink::kType, kMessageIdPlaceholder, d,
                                            "g", kUid, kGid)))
                .status,
            LyrStatus::kOk);
  // The unlink reply describes the parent, not the removed file.
  auto parent = data(matocl::unlink::deserialize(exchange(
      buildRemoveRequest(cltoma::unlink::kType, kMessageIdPlaceholder, d, "g", kUid, kGid))));
  // A directory counts two links of its own plus one for each subdirectory: 2 + 1 for sub makes 3.
  // Files such as f3 add nothing.
  EXPECT_EQ(parent.attributes.nlink, 3u);
  // The same request again finds no name, and the answer changes from attributes to a bare status.
  EXPECT_EQ(statusOf(matocl::unlink::deserialize(exchange(buildRemoveRequest(
                cltoma::unlink::kType, kMessageIdPlaceholder, d, "g", kUid, kGid)))),
            LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(matocl::rmdirLegacy::deserialize(
                exchange(serializeLegacyRemoveRequest(cltoma::rmdirLegacy::kType,
                                                      kMessageIdPlaceholder, d, "sub", kUid, kGid)))
                .status,
            LyrStatus::kOk);
  // f3 is the last name of the inode first created as f, and nobody holds it open.
  EXPECT_EQ(matocl::unlinkLegacy::deserialize(
                exchange(serializeLegacyRemoveRequest(cltoma::unlinkLegacy::kType,
                                                      kMessageIdPlaceholder, d, "f3", kUid, kGid)))
                .status,
            LyrStatus::kOk);
  // With its only name gone the inode itself must be gone as well, not merely unreachable by path.
  EXPECT_EQ(model_.getattr(f).status, LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(NamespaceHandlersTest, ExtendedAttributesListAndMeasureValues) {
  uint32_t f = mkfile("f");
  // Set in reverse order on purpose for the check below: the list comes back with user.a first, so
  // it is sorted by name and not by time of creation.
  for (const char* name : {"user.b", "user.a"}) {
    ASSERT_EQ(matocl::setxattr::deserialize(
                  exchange(cltoma::setxattr::serialize(kMessageIdPlaceholder, f, 0, kUid, kGid,
                                                       name, std::string("value"),
                                                       SetxattrMode::kCreateOnly)))
                  .status,
              LyrStatus::kOk);
  }
  // An empty attribute name asks for the list of names instead of a value.
  auto list = data(matocl::getxattr::deserializeValue(exchange(cltoma::getxattr::serialize(
      kMessageIdPlaceholder, f, 0, kUid, kGid, "", cltoma::getxattr::kReplyValue))));
  // The length has to be given because the names are separated by zero bytes: "user.a" and its
  // terminator take 7 bytes, twice that is 14. Built from the literal alone, the string would stop
  // after the first name.
  EXPECT_EQ(list.value, std::string("user.a\0user.b\0", 14));
  // The other reply form gives the size without the bytes; "value" has 5.
  auto length = data(matocl::getxattr::deserializeLength(exchange(cltoma::getxattr::serialize(
      kMessageIdPlaceholder, f, 0, kUid, kGid, "user.a", cltoma::getxattr::kReplyLength))));
  EXPECT_EQ(length.length, 5u);
  EXPECT_EQ(statusOf(matocl::getxattr::deserializeValue(exchange(cltoma::getxattr::serialize(
                kMessageIdPlaceholder, f, 0, kUid, kGid, "user.zz",
                cltoma::getxattr::kReplyValue)))),
            LyrStatus::kAttributeNotFound);
  // Removal is a mode of the set request, so the value sent along is empty.
  EXPECT_EQ(matocl::setxattr::deserialize(
                exchange(cltoma::setxattr::serialize(kMessageIdPlaceholder, f, 0, kUid, kGid,
                                                     "user.a", std::string(),
                                                     SetxattrMode::kRemove)))
                .status,
            LyrStatus::kOk);
}

TEST_F(NamespaceHandlersTest, AclsTravelAsTextAndShowInThePermissions) {
  uint32_t d = mkdir("d");
  // Sets the default ACL only. The checks below rely on the access ACL staying unset.
  ASSERT_EQ(matocl::setAcl::deserialize(exchange(cltoma::setAcl::serialize(
                                            kMessageIdPlaceholder, d, kUid, kGid,
                                            AclType::kDefault, "X/u::7/g::5/o::0/f::0")))
                .status,
            LyrStatus::kOk);
  auto text = data(matocl::getAcl::deserialize(exchange(cltoma::getAcl::serialize(
      kMessageIdPlaceholder, d, kUid, kGid, AclType::kDefault,
      cltoma::getAcl::kReplyFormatText))));
  EXPECT_EQ(text.acl, "X/u::7/g::5/o::0/f::0");
  // The two ACL types are kept apart: a default ACL does not answer a question about the access
  // ACL.
  EXPECT_EQ(statusOf(matocl::getAcl::deserialize(exchange(cltoma::getAcl::serialize(
                kMessageIdPlaceholder, d, kUid, kGid, AclType::kAccess,
                cltoma::getAcl::kReplyFormatText)))),
            LyrStatus::kAttributeNotFound);
  auto permissions = matocl::getPermissions::deserialize(
      exchange(cltoma::getPermissions::serialize(kMessageIdPlaceholder, d, kUid, kGid, 0)));
  EXPECT_EQ(permissions.info.aclFlags, 2u);
  EXPECT_EQ(permissions.info.attributes.mode, 0777);
  // No access ACL was set, yet the reply carries one whose owner entry is 7, equal to the owner
  // digit of mode 0777.
  EXPECT_EQ(permissions.info.accessAcl.owner(), 7);
  // User 1001 does not own the directory, which was made by 1000, so the default ACL may not be
  // removed by that caller.
  EXPECT_EQ(matocl::deleteAcl::deserialize(exchange(cltoma::deleteAcl::serialize(
                                               kMessageIdPlaceholder, d, 1001, 1001,
                                               AclType::kDefault)))
                .status,
            LyrStatus::kOperationNotPermitted);
}

TEST_F(NamespaceHandlersTest, QuotaRepliesCarryLimitsAndUseAndRefuseCreations) {
  // The group may own two inodes and 5000 bytes. The files f and g fill the first limit below.
  model_.setQuota(QuotaOwner::kGroup, kGid, 2, 5000);
  uint32_t f = mkfile("f");
  // Records a length in the model directly, so that the reply has a use to show without a data
  // transfer.
  ASSERT_TRUE(model_.noteWrite(model_.identityFor(kUid, kGid), f, 1234).ok());
  auto quota = matocl::getQuota::deserialize(exchange(cltoma::getQuota::serialize(
                                                 kMessageIdPlaceholder, kUid, kGid, f,
                                                 QuotaOwnerType::kGroup))
                                                 .bytes());
  // Must hold before entries[0] is read.
  ASSERT_EQ(quota.entries.size(), 1u);
  EXPECT_EQ(quota.entries[0].ownerType, QuotaOwnerType::kGroup);
  EXPECT_EQ(quota.entries[0].ownerId, kGid);
  EXPECT_EQ(quota.entries[0].sizeLimit, 5000u);
  EXPECT_EQ(quota.entries[0].sizeUsed, 1234u);
  mkfile("g");
  // This would be the third inode against a limit of two. Only 1234 of 5000 bytes are used, so the
  // refusal comes from the count and not from the size.
  EXPECT_EQ(statusOf(matocl::mknod::deserialize(exchange(cltoma::mknod::serialize(
                kMessageIdPlaceholder, kRoot, "h", 'f', 0644, 0, kUid, kGid, 0)))),
            LyrStatus::kQuotaExceeded);
}

TEST_F(NamespaceHandlersTest, SubtreeFlagsAndSpecialIdsAreKeptPerDirectory) {
  uint32_t d = mkdir("d");
  // The two values differ, so the 0x55 read back below can only stem from the first of them.
  ASSERT_EQ(matocl::subtreeSetFlags::deserialize(
                exchange(cltoma::subtreeSetFlags::serialize(kMessageIdPlaceholder, d, kUid, kGid,
                                                            0x55, 0x66))
                    .bytes())
                .status,
            LyrStatus::kOk);
  EXPECT_EQ(matocl::subtreeGetFlags::deserialize(
                exchange(cltoma::subtreeGetFlags::serialize(kMessageIdPlaceholder, d, kUid, kGid))
                    .bytes())
                .flags,
            0x55u);
  ASSERT_EQ(matocl::subtreeSetSpecialIds::deserialize(
                exchange(cltoma::subtreeSetSpecialIds::serialize(kMessageIdPlaceholder, d, kUid,
                                                                 kGid, 0, SpecialIdRole::kDefault,
                                                                 {7, 8}))
                    .bytes())
                .status,
            LyrStatus::kOk);
  // The ids are compared in the order they were sent. The parentheses around the vector keep the
  // preprocessor from splitting the macro's arguments at the comma inside the braces.
  EXPECT_EQ(matocl::subtreeGetSpecialIds::deserialize(
                exchange(cltoma::subtreeGetSpecialIds::serialize(kMessageIdPlaceholder, d, kUid,
                                                                 kGid, 0, SpecialIdRole::kDefault))
                    .bytes())
                .ids,
            (std::vector<uint32_t>{7, 8}));
}

TEST_F(NamespaceHandlersTest, AnOpenFileSurvivesItsUnlinkUntilReleasedOrLeftOutOfAReport) {
  uint32_t f = mkfile("f");
  uint32_t g = mkfile("g");
  auto opened = data(matocl::open::deserialize(
      exchange(cltoma::open::serialize(kMessageIdPlaceholder, f, kUid, kGid, 0x01))));
  EXPECT_EQ(opened.attributes.type, FileAttributes::kTypeFile);
  auto shared = data(matocl::sharingOpen::deserialize(exchange(
      cltoma::sharingOpen::serialize(kMessageIdPlaceholder, g, kUid, kGid, 0x02, 2, 7))));
  EXPECT_EQ(shared.info.storageNodeGroup, "_");
  EXPECT_EQ(matocl::updateAccess::deserialize(
                exchange(cltoma::updateAccess::serialize(kMessageIdPlaceholder, g, 0, 7)))
                .status,
            LyrStatus::kOk);
  // Takes away the names only. Both files are held open by the fixture's connection, so their
  // inodes must outlive the unlink.
  ASSERT_TRUE(model_.unlink(Identity{}, kRoot, "f").ok());
  ASSERT_TRUE(model_.unlink(Identity{}, kRoot, "g").ok());
  EXPECT_TRUE(model_.getattr(f).ok());

  EXPECT_EQ(matocl::release::deserialize(
                exchange(cltoma::release::serialize(kMessageIdPlaceholder, f)))
                .status,
            LyrStatus::kOk);
  // The release was the last hold on an inode without a name, so it is freed at once.
  EXPECT_EQ(model_.getattr(f).status, LyrStatus::kNoSuchFileOrDirectory);
  // A report that leaves g out frees it; the next exchange shows the report was handled.
  client_.send(cltoma::reservedInodes::serialize({}));
  // The report has already freed g, so there is no inode left to release; kOk would mean that the
  // report changed nothing.
  EXPECT_EQ(matocl::release::deserialize(
                exchange(cltoma::release::serialize(kMessageIdPlaceholder, g)))
                .status,
            LyrStatus::kNoSuchFileOrDirectory);
  // The root is a directory, and the caller learns that instead of getting a refusal over
  // permissions.
  EXPECT_EQ(statusOf(matocl::open::deserialize(exchange(cltoma::open::serialize(
                kMessageIdPlaceholder, kRoot, 1001, 1001, 0x02)))),
            LyrStatus::kIsADirectory);
}

TEST_F(NamespaceHandlersTest, SharingModesHoldBetweenSessionsAndUnregistrationReleasesOpens) {
  namespace reg = cltoma::registerClient;
  const reg::Mount mount{"/mnt/lyr", "/"};
  // Each of these connections registers a session of its own, because sharing modes are judged
  // between sessions.
  WireTestClient first(cluster_.serverAddress(0));
  WireTestClient second(cluster_.serverAddress(0));
  // The session id is kept for the unregistration below. The second session's is not needed, but
  // its reply is still parsed.
  auto session = matocl::registerClient::deserializeSession(
      first.exchange(reg::buildPasswordWithHostname("lyr", "secret", mount, 3, "one")).bytes(), 2);
  matocl::registerClient::deserializeSession(
      second.exchange(reg::buildPasswordWithHostname("lyr", "secret", mount, 3, "two")).bytes(), 2);
  uint32_t f = mkfile("f");
  // The first session reads and lets others only read.
  data(matocl::sharingOpen::deserialize(exchange(
      cltoma::sharingOpen::serialize(kMessageIdPlaceholder, f, kUid, kGid, 0x01, 1, 1), &first)));
  // The caller owns the file and mode 0644 lets it write, so the refusal comes from the first
  // session's sharing mode alone.
  EXPECT_EQ(statusOf(matocl::sharingOpen::deserialize(exchange(
                cltoma::sharingOpen::serialize(kMessageIdPlaceholder, f, kUid, kGid, 0x02, 2, 7),
                &second))),
            LyrStatus::kSharingViolation);
  // Only the first session's open now keeps the inode alive.
  ASSERT_TRUE(model_.unlink(Identity{}, kRoot, "f").ok());
  EXPECT_TRUE(model_.getattr(f).ok());

  first.send(reg::buildUnregister(session.sessionId));
  // A request on the same connection is served after the unregistration.
  matocl::fsStats::deserialize(exchange(cltoma::fsStats::serialize(kMessageIdPlaceholder), &first));
  // Its disappearance shows two things: unregistering gave up the first session's open, and the
  // second session's refused open left no hold behind.
  EXPECT_EQ(model_.getattr(f).status, LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(NamespaceHandlersTest, StatisticsSnapshotsAndExchangeAnswer) {
  uint32_t d = mkdir("d");
  uint32_t a = mkfile("a", d);
  uint32_t b = mkfile("b", d);
  ASSERT_TRUE(model_.noteWrite(model_.identityFor(kUid, kGid), a, 100).ok());
  // Only a has a length, so a swap can be seen from b: it goes from 0 to 100.
  EXPECT_EQ(matocl::exchangeData::deserialize(exchange(cltoma::exchangeData::serialize(
                                                 kMessageIdPlaceholder, a, b, kUid, kGid)))
                .status,
            LyrStatus::kOk);
  EXPECT_EQ(model_.getattr(b).value.length, 100u);
  EXPECT_EQ(matocl::makeSnapshot::deserialize(exchange(cltoma::makeSnapshot::serialize(
                                                 kMessageIdPlaceholder, d, kRoot, "copy", kUid,
                                                 kGid, 0)))
                .status,
            LyrStatus::kOk);
  // The name is taken by the first snapshot. The inode count below also shows that this refused
  // attempt left nothing behind.
  EXPECT_EQ(matocl::makeSnapshot::deserialize(exchange(cltoma::makeSnapshot::serialize(
                                                 kMessageIdPlaceholder, d, kRoot, "copy", kUid,
                                                 kGid, 0)))
                .status,
            LyrStatus::kFileExists);
  auto stats = matocl::fsStats::deserialize(exchange(cltoma::fsStats::serialize(kMessageIdPlaceholder)));
  EXPECT_EQ(stats.stats.inodes, 7u);  // root, d, a, b, copy, copy/a, copy/b
  // After the exchange b holds the 100 bytes and copy/b another 100, so a snapshot's files count
  // in full towards the used space.
  EXPECT_EQ(stats.stats.totalSpace - stats.stats.availableSpace, 200u);
}

TEST_F(NamespaceHandlersTest, AttributeChangesAnswerTheNewAttributes) {
  uint32_t f = mkfile("f");
  auto changed = data(matocl::setattr::deserialize(exchange(cltoma::setattr::serialize(
      kMessageIdPlaceholder, f, kUid, kGid, 0x02, 04711, 0, 0, 0, 0, SugidClearMode::kDefault))));
  EXPECT_EQ(changed.attributes.mode, 04711);
  // The caller is neither root nor the owner, so it cannot give the file to itself.
  EXPECT_EQ(statusOf(matocl::setattr::deserialize(exchange(cltoma::setattr::serialize(
                kMessageIdPlaceholder, f, 1001, 1001, 0x04, 0, 1001, 0, 0, 0,
                SugidClearMode::kDefault)))),
            LyrStatus::kOperationNotPermitted);
  // Mode 04711 leaves others the bit 1, and the request asks for 2, so it is denied. This is a
  // matter of permission bits, hence a different status from the refused change of owner above.
  EXPECT_EQ(matocl::access::deserialize(
                exchange(serializeLegacyInodeRequest(cltoma::access::kType, kMessageIdPlaceholder,
                                                     f, 1001, 1001, 2)))
                .status,
            LyrStatus::kPermissionDenied);
  auto link = data(matocl::symlink::deserialize(exchange(
      cltoma::symlink::serialize(kMessageIdPlaceholder, kRoot, "sl", "f", kUid, kGid))));
  EXPECT_EQ(data(matocl::readlink::deserialize(
                     exchange(cltoma::readlink::serialize(kMessageIdPlaceholder, link.inode))))
                .path,
            "f");
  // The file now has two names, f and hard; the symbolic link sl adds no link.
  auto hard = data(matocl::link::deserialize(exchange(
      cltoma::link::serialize(kMessageIdPlaceholder, f, kRoot, "hard", kUid, kGid))));
  EXPECT_EQ(hard.attributes.nlink, 2u);
}

TEST_F(NamespaceHandlersTest, ATruncatedRequestIsAnsweredWithAnErrorAndTheConnectionGoesOn) {
  NetworkPacket request =
      cltoma::mkdir::serialize(kMessageIdPlaceholder, kRoot, "x", 0755, 0, kUid, kGid, true);
  // Drops the last byte of a valid request. The frame starts with 8 bytes of header, the last four
  // of which hold the length of the body.
  std::vector<uint8_t> frame = request.frame();
  frame.pop_back();
  uint32_t length = static_cast<uint32_t>(frame.size() - 8);
  // Writes the shorter length in big-endian order, so that only the body is incomplete and not the
  // frame: a length of 300 becomes 0, 0, 1, 44. With the old length the receiver would go on
  // waiting for the missing byte.
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  NetworkPacket truncated(std::move(frame));
  // Goes to the client directly, past the fixture's method, so the id is neither replaced nor
  // compared.
  NetworkPacket reply = client_.exchange(truncated);
  EXPECT_EQ(reply.header().type, 4012u);
  // The request must have been turned down before it touched the tree.
  EXPECT_EQ(model_.lookup(Identity{}, kRoot, "x").status, LyrStatus::kNoSuchFileOrDirectory);
  // Runs over the same connection and fails the test unless the directory is created, which proves
  // that the stream is still in step.
  mkdir("y");
}

}  // namespace
}  // namespace lyr::test
