// Every MasterClient operation against the local test cluster, the master answering with the
// golden replies of the protocol tests: decoded fields, the request each call sends, the
// statuses that reach the caller unwrapped, and the failures wrapped with the operation's text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "master/master_client.h"
#include "protocol/metadata_change_messages.h"
#include "protocol/request_context.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/protocol/golden_replies.h"

namespace lyr::test {
namespace {

// Drives a started MasterClient against a cluster whose replies are scripted, so the checks cover
// encoding, decoding and error mapping rather than any real file system state. Most operations go
// through a table: a case names the request type, the reply bytes and a callable that makes the
// call and checks its result. Separate tests cover refusals, which must surface as LyrError, and
// subscriptions made on the socket of a session that is still coming up. A reply has to be
// scripted before the call that consumes it. This text is looked up in the captured log to show
// that a status did not count as a protocol error.
const char* const kProtocolErrorLine =
    "Closing connection with the metadata server due to a protocol error";

// One row of a table run by runCases. The reply is fixed bytes, so the arguments used in the call
// need not agree with the decoded values; a look-up under inode 1 returns inode 9 because the
// reply says so.
struct OperationCase {
  const char* name;
  uint32_t request;                         // the request type the call must send
  std::vector<uint8_t> reply;               // what the master answers
  std::function<void(MasterClient&)> call;  // calls and checks the decoded result
};

// Runs all rows on one client and one cluster, in table order. The rows share the connection, so a
// reply that upset it would also disturb the rows after it. The request identity is set for the
// whole run and reset at the end.
void runCases(const std::vector<OperationCase>& cases) {
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  RequestContext::set(1000, 100, 77);
  for (const OperationCase& c : cases) {
    // Adds the row's name to failures reported below, including those raised inside the row's
    // callable.
    SCOPED_TRACE(c.name);
    // Counted per row, because several rows may send the same request type: the two truncate rows
    // do, and so do the three that use getxattr.
    const size_t before = client.requests(c.request).size();
    // The reply has to be in place before the call, since the call waits for its answer.
    cluster.script(c.request, c.reply, 1);
    c.call(*client);
    // Exactly one more request of the expected type: a call that sent a different type would leave
    // the count unchanged, and a repeated request would raise it by two.
    EXPECT_EQ(client.requests(c.request).size(), before + 1);
  }
  RequestContext::set(0, 0, 0);
}

// Joins a hand-written packet start with the golden link record. The length in the header counts
// the bytes after the first eight: 0x42 = 66 is 4 for the version, 4 for the message id and 58 for
// the record, so a golden record of another size needs new headers.
std::vector<uint8_t> linkReply(const char* header) {
  return concat({hexBytes(header), golden::linkInfo()});
}

// Uses EXPECT checks, so one wrong field does not hide the others. The values are those of
// golden::linkInfo(), shared by the create, get and find rows.
void expectGoldenLink(const ObjectStorageLinkInfo& info) {
  EXPECT_EQ(info.path, "/f");
  EXPECT_EQ(info.link.name(), "L");
  EXPECT_EQ(info.value1, 1u);
  EXPECT_EQ(info.value2, 2u);
}

// Covers replies that carry data as well as bare statuses. The canUnlink and canRmdir rows show
// that a non-zero status is the return value of those two calls: 4 comes back as kPermissionDenied
// and 7 as kDirectoryNotEmpty, with nothing thrown.
TEST(MasterClientOperationsTest, NamespaceOperationsDecodeTheirReplies) {
  runCases({
      {"getStatistics", cltoma::fsStats::kType, golden::kFsStats,
       [](MasterClient& c) {
         // The first two values are byte counts, 64 GiB and 32 GiB, which do not fit in 32 bits
         // and so also check that the full width is decoded.
         EXPECT_EQ(c.getStatistics(), (LyrVolumeStats{64ULL << 30, 32ULL << 30, 3, 4, 5}));
       }},
      {"access", cltoma::access::kType, legacyStatus(matocl::access::kType, 0),
       [](MasterClient& c) { c.access(7, 4); }},
      {"lookupRelativePath", cltoma::lookupPath::kType, golden::kLookupPath,
       [](MasterClient& c) {
         LookupResult r = c.lookupRelativePath(1, "a/B", kSymlinkModeMaster, true);
         EXPECT_EQ(r.inode, 9u);
         EXPECT_EQ(r.name, "B");
         EXPECT_EQ(r.attributes.length, 12u);
       }},
      {"lookupPath", cltoma::lookupPath::kType, golden::kLookupPath,
       [](MasterClient& c) { EXPECT_EQ(c.lookupPath("/a/B").inode, 9u); }},
      {"readlink", cltoma::readlink::kType, golden::kReadlink,
       [](MasterClient& c) { EXPECT_EQ(c.readlink(7), "a/b"); }},
      {"symlink", cltoma::symlink::kType, golden::kSymlink,
       [](MasterClient& c) {
         NodeInfo n = c.symlink(1, "ln", "a/b");
         EXPECT_EQ(n.inode, 9u);
         // The flag comes from the reply, not from the request, so this checks that attribute
         // flags survive decoding.
         EXPECT_EQ(n.attributes.flags, FileAttributes::kFlagObjectStorageStub);
       }},
      {"link", cltoma::link::kType, golden::kHardLink,
       [](MasterClient& c) { EXPECT_EQ(c.link(1, "hl", 7).inode, 9u); }},
      {"mknod", cltoma::mknod::kType, golden::kMknod,
       [](MasterClient& c) {
         EXPECT_EQ(c.mknod(1, "f", 0644, 022, FileAttributes::kTypeFile, 0).attributes.mode, 0644);
       }},
      {"mkdir", cltoma::mkdir::kType, golden::kMkdir,
       [](MasterClient& c) {
         EXPECT_EQ(c.mkdir(1, "d", 0755, 022, true).attributes.type,
                   FileAttributes::kTypeDirectory);
       }},
      {"renameLegacy", cltoma::renameLegacy::kType, golden::kRenameLegacy,
       [](MasterClient& c) { EXPECT_EQ(c.renameLegacy(1, "a", 2, "b").inode, 9u); }},
      {"rename", cltoma::rename::kType, golden::kRename,
       [](MasterClient& c) {
         FileAttributes source;
         FileAttributes destination;
         // Starts as false, so the check for true below proves that the call itself reported the
         // two attribute sets as usable.
         bool valid = false;
         EXPECT_EQ(c.rename(1, "a", 2, "b", source, destination, valid).inode, 9u);
         EXPECT_TRUE(valid);
         // Source and destination attributes are told apart by different fields; if the two were
         // swapped while decoding, these checks would fail.
         EXPECT_EQ(source.flags, FileAttributes::kFlagObjectStorageStub);
         EXPECT_EQ(destination.type, FileAttributes::kTypeDirectory);
       }},
      {"unlink", cltoma::unlink::kType, golden::kUnlink,
       [](MasterClient& c) {
         FileAttributes parent;
         // Starts as false for the same reason as in the rename row: the parent attributes count
         // as present only if the call says so.
         bool valid = false;
         c.unlink(1, "f", parent, valid);
         EXPECT_TRUE(valid);
         EXPECT_EQ(parent.length, 4096u);
       }},
      {"rmdir", cltoma::rmdir::kType, golden::kRmdir,
       [](MasterClient& c) {
         FileAttributes parent;
         bool valid = false;
         c.rmdir(1, "d", parent, valid);
         EXPECT_TRUE(valid);
       }},
      {"canUnlink returns the status", cltoma::canUnlink::kType,
       versionedStatus(matocl::canUnlink::kType, 4),
       [](MasterClient& c) { EXPECT_EQ(c.canUnlink(1, "f"), LyrStatus::kPermissionDenied); }},
      {"canRmdir returns the status", cltoma::canRmdir::kType,
       versionedStatus(matocl::canRmdir::kType, 7),
       [](MasterClient& c) { EXPECT_EQ(c.canRmdir(1, "d"), LyrStatus::kDirectoryNotEmpty); }},
      {"exchangeData", cltoma::exchangeData::kType, versionedStatus(matocl::exchangeData::kType, 0),
       [](MasterClient& c) { c.exchangeData(7, 8); }},
      {"makeSnapshot", cltoma::makeSnapshot::kType, legacyStatus(matocl::makeSnapshot::kType, 0),
       [](MasterClient& c) { c.makeSnapshot(1, "snap", 7, 1); }},
      {"setattr", cltoma::setattr::kType, golden::kSetattr,
       [](MasterClient& c) {
         EXPECT_EQ(c.setattr(7, 0x02, 0644, 0, 0, 0, 0, SugidClearMode::kDefault).uid, 1000u);
       }},
      {"readDir", cltoma::getDir::kType, golden::kGetDir,
       [](MasterClient& c) {
         auto entries = c.readDir(1);
         // ASSERT leaves this callable before the entries are indexed if the count is wrong;
         // runCases then goes on with its own checks.
         ASSERT_EQ(entries.size(), 2u);
         EXPECT_EQ(entries[0].name, "a");
         EXPECT_EQ(entries[0].inode, 9u);
         // An entry with an empty name is kept, and the inode after it still decodes correctly.
         EXPECT_EQ(entries[1].name, "");
         EXPECT_EQ(entries[1].inode, 10u);
       }},
  });
}

// Follows the life of an open file: open, read, write, truncate, close. The rows share no file
// state; 0x55 appears both as a lock id decoded from a reply and as one passed to the End calls
// simply because the same number was chosen.
TEST(MasterClientOperationsTest, FileAndChunkOperationsDecodeTheirReplies) {
  runCases({
      {"open with sharing info", cltoma::sharingOpen::kType, golden::kSharingOpen,
       [](MasterClient& c) {
         // Passing a sharing pair makes open send sharingOpen and return an OpenFileInfo. The
         // overload without it sends the plain open request and returns the attributes directly,
         // as the next row shows.
         OpenFileInfo info = c.open(7, kOpenRead, makeSharingPair(1, 7));
         EXPECT_EQ(info.storageNodeGroup, "grp");
         EXPECT_EQ(info.attributes.length, 12u);
       }},
      {"plain open", cltoma::open::kType, golden::kOpen,
       [](MasterClient& c) { EXPECT_EQ(c.open(7, kOpenRead).mode, 0644); }},
      {"close", cltoma::release::kType, versionedStatus(matocl::release::kType, 0),
       [](MasterClient& c) { c.close(7); }},
      {"updateInodeAccess", cltoma::updateAccess::kType,
       versionedStatus(matocl::updateAccess::kType, 0),
       [](MasterClient& c) { c.updateInodeAccess(7, kNeutralSharingPair); }},
      {"readChunk", cltoma::readChunk::kType, golden::kReadChunk,
       [](MasterClient& c) {
         ChunkReadInfo info = c.readChunk(7, 0);
         // The length, chunk id and version have distinct values and widths, so a field read at
         // the wrong offset would show up here.
         EXPECT_EQ(info.fileLength, 0x30000u);
         EXPECT_EQ(info.chunkId, 0x0102030405060708u);
         EXPECT_EQ(info.chunkVersion, 5u);
         // Guards the access to locations[2] below, which would be out of range for a shorter
         // list.
         ASSERT_EQ(info.locations.size(), 3u);
         EXPECT_EQ(info.locations[2].chunkPart, ChunkPart::erasureParity(2, 1));
       }},
      {"writeChunk", cltoma::writeChunk::kType, golden::kWriteChunk,
       [](MasterClient& c) {
         ChunkWriteInfo info = c.writeChunk(7, 0, 0, false);
         EXPECT_EQ(info.lockId, 0x55u);
         EXPECT_EQ(info.chunkVersion, 5u);
         EXPECT_EQ(info.locations.size(), 1u);
       }},
      {"writeChunkEnd", cltoma::writeChunkEnd::kType,
       versionedStatus(matocl::writeChunkEnd::kType, 0),
       [](MasterClient& c) { c.writeChunkEnd(0x0102030405060708, 7, 0x55, 100, false); }},
      {"truncate to be finished", cltoma::truncate::kType, golden::kTruncate,
       [](MasterClient& c) {
         // Two reply forms exist for truncate. This one leaves work to the caller and carries a
         // length and a lock id, the kind of id that truncateEnd takes as its last argument.
         EXPECT_EQ(c.truncate(7, cltoma::truncate::kFlagOpened, 10), (TruncateInfo{0x2000, 0x55}));
       }},
      {"truncate complete", cltoma::truncate::kType, golden::kTruncateDone,
       [](MasterClient& c) {
         // When the master has completed the truncation, both fields are zero, so a caller can
         // tell from the result that there is no lock id to hand back.
         EXPECT_EQ(c.truncate(7, cltoma::truncate::kFlagOpened, 10), (TruncateInfo{0, 0}));
       }},
      {"truncateEnd", cltoma::truncateEnd::kType, golden::kTruncateEnd,
       [](MasterClient& c) { c.truncateEnd(7, 10, 0x55); }},
      {"readObject", cltoma::readObject::kType, golden::kReadObject,
       [](MasterClient& c) {
         ObjectReadInfo info = c.readObject(7);
         EXPECT_EQ(info.objectLength, 0x1234u);
         EXPECT_EQ(info.objectKey, "obj/key");
         EXPECT_EQ(info.linkKey, "link");
       }},
  });
}

// Being held elsewhere is an ordinary result for the lock calls, so status 60 is returned as
// kAlreadyLocked and not thrown. Status 61 is different: lockFile throws it as kWouldBlock, which
// the status test further down checks.
TEST(MasterClientOperationsTest, LockOperationsDecodeTheirReplies) {
  runCases({
      {"lockFile held elsewhere", cltoma::lockFile::kType,
       versionedStatus(matocl::lockFile::kType, 60),
       [](MasterClient& c) {
         EXPECT_EQ(c.lockFile(7, FileLockMode::kShared, BlockingMode::kNonBlocking),
                   LyrStatus::kAlreadyLocked);
       }},
      {"lockFile granted", cltoma::lockFile::kType, versionedStatus(matocl::lockFile::kType, 0),
       [](MasterClient& c) {
         EXPECT_EQ(c.lockFile(7, FileLockMode::kExclusive, BlockingMode::kBlocking),
                   LyrStatus::kOk);
       }},
      {"unlockFile", cltoma::unlockFile::kType, versionedStatus(matocl::unlockFile::kType, 0),
       [](MasterClient& c) { c.unlockFile(7); }},
      {"updateRangeLocks", cltoma::updateRangeLocks::kType,
       versionedStatus(matocl::updateRangeLocks::kType, 60),
       [](MasterClient& c) {
         // The status is returned even though the call asks for blocking mode; the range list may
         // be empty.
         EXPECT_EQ(c.updateRangeLocks(7, BlockingMode::kBlocking, {}), LyrStatus::kAlreadyLocked);
       }},
      {"canLockFileRange with a conflict", cltoma::canLockFileRange::kType,
       golden::kCanLockFileRangeConflict,
       [](MasterClient& c) {
         // The result is a pointer to the conflicting range, and null means that the range is
         // free. The conflict reported is the one in the reply, 0x1000 to 0x2000, not the
         // requested 0 to 10.
         auto conflict = c.canLockFileRange(7, LockedRange::fromFields(0, 10, 0));
         // Has to stop the callable on null, because the lines below dereference the result.
         ASSERT_NE(conflict, nullptr);
         EXPECT_EQ(conflict->start, 0x1000u);
         EXPECT_EQ(conflict->end, 0x2000u);
         EXPECT_EQ(conflict->flags, LockedRange::kShared);
       }},
      {"canLockFileRange of a free range", cltoma::canLockFileRange::kType,
       versionedStatus(matocl::canLockFileRange::kType, 0),
       [](MasterClient& c) {
         // Status 0 is a full answer here, meaning no conflict. In calls that need data, such as
         // listLocks, the same status is an I/O error.
         EXPECT_EQ(c.canLockFileRange(7, LockedRange::fromFields(0, 10, 0)), nullptr);
       }},
      {"listLocks", cltoma::listLocks::kType, golden::kListLocks,
       [](MasterClient& c) {
         auto locks = c.listLocks(7);
         ASSERT_EQ(locks.size(), 2u);
         EXPECT_EQ(locks[0].path, "/a");
         // Taken from the second record, so it is right only if the first record, with its path,
         // was consumed to its exact end.
         EXPECT_EQ(locks[1].sessionId, 0x11u);
       }},
      {"listOpenFiles", cltoma::listOpenFiles::kType, golden::kListOpenFiles,
       [](MasterClient& c) {
         auto files = c.listOpenFiles(7);
         ASSERT_EQ(files.size(), 1u);
         // All 32 bits are set, which shows that the field is kept as it is and not treated as an
         // error mark.
         EXPECT_EQ(files[0].value3, 0xFFFFFFFFu);
       }},
  });
}

// getxattr, listxattr and listxattrLength send the same request type and differ in how they read
// the reply; likewise setxattr and removexattr share one. Status 38 from getAcl yields an empty
// string, so a node without that ACL is not an error, whereas getxattr throws the same status.
TEST(MasterClientOperationsTest, AttributeAclAndPermissionOperationsDecodeTheirReplies) {
  runCases({
      {"getxattr", cltoma::getxattr::kType, golden::kGetxattrValue,
       [](MasterClient& c) { EXPECT_EQ(c.getxattr(7, "user.a"), std::string("a\0b", 3)); }},
      {"listxattr splits at every 0 byte", cltoma::getxattr::kType, golden::kGetxattrValue,
       [](MasterClient& c) {
         // The value is "a", a 0 byte, "b". The last name has no 0 byte after it and must still be
         // listed.
         EXPECT_EQ(c.listxattr(7), (std::vector<std::string>{"a", "b"}));
       }},
      {"listxattrLength", cltoma::getxattr::kType, golden::kGetxattrLength,
       [](MasterClient& c) { EXPECT_EQ(c.listxattrLength(7), 65536u); }},
      {"setxattr", cltoma::setxattr::kType, legacyStatus(matocl::setxattr::kType, 0),
       [](MasterClient& c) { c.setxattr(7, "user.a", "xy", SetxattrMode::kCreateOnly); }},
      {"removexattr", cltoma::setxattr::kType, legacyStatus(matocl::setxattr::kType, 0),
       [](MasterClient& c) { c.removexattr(7, "user.a"); }},
      {"setAcl", cltoma::setAcl::kType, versionedStatus(matocl::setAcl::kType, 0),
       [](MasterClient& c) { c.setAcl(7, AclType::kDefault, golden::kAclText); }},
      {"getAclXattr", cltoma::getAcl::kType, golden::kGetAclText,
       [](MasterClient& c) { EXPECT_EQ(c.getAclXattr(7, AclType::kAccess), golden::kAclText); }},
      {"getAclXattr of a node without that ACL", cltoma::getAcl::kType,
       versionedStatus(matocl::getAcl::kType, 38),
       [](MasterClient& c) { EXPECT_EQ(c.getAclXattr(7, AclType::kAccess), ""); }},
      {"deleteAcl", cltoma::deleteAcl::kType, versionedStatus(matocl::deleteAcl::kType, 0),
       [](MasterClient& c) { c.deleteAcl(7, AclType::kDefault); }},
      {"getPermissions", cltoma::getPermissions::kType, golden::kGetPermissions,
       [](MasterClient& c) {
         PermissionsInfo info = c.getPermissions(7);
         // Both bits are expected, so the node has an access ACL and a default ACL.
         EXPECT_EQ(info.aclFlags, kHasAccessAcl | kHasDefaultAcl);
         EXPECT_EQ(info.attributes.mode, 0755);
       }},
      {"setPermissions", cltoma::setPermissions::kType, golden::kSetPermissions,
       [](MasterClient& c) {
         // Three distinct counts make sure that the result fields are not mixed up while decoding.
         EXPECT_EQ(c.setPermissions(7, {100}, PermissionsChange{}),
                   (PermissionsChangeResult{11, 12, 13}));
       }},
  });
}

TEST(MasterClientOperationsTest, NotificationQuotaSubtreeAndObjectStorageOperationsDecode) {
  // The header's length 0x41 = 65 covers the 13 bytes that follow it in this string and the golden
  // entry, which leaves 52 bytes for the entry. The length has to be changed along with either
  // part.
  const std::vector<uint8_t> oneQuota =
      concat({hexBytes("00 00 06 06 00 00 00 41 | 00 00 00 01 | 00 00 00 00 | 00 00 00 01 | 01"),
              hexBytes(golden::kQuotaEntry)});
  runCases({
      {"subscribeForChanges", cltoma::metadataChangeSubscribe::kType,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 0),
       [](MasterClient& c) { c.subscribeForChanges(1, 0x3F, 0x09); }},
      {"unsubscribeFromChanges", cltoma::metadataChangeUnsubscribe::kType,
       versionedStatus(matocl::metadataChangeUnsubscribe::kType, 0),
       [](MasterClient& c) { c.unsubscribeFromChanges(1); }},
      {"iolimit", cltoma::iolimit::kType, golden::kIolimit,
       [](MasterClient& c) {
         // The requested 1 << 20 equals 0x100000, the same number as the second field of the
         // expected grant; the grant still comes wholly from the scripted reply.
         EXPECT_EQ(c.iolimit("grp", 1 << 20),
                   (BandwidthGrant{0xAA, 0x100000, 250000, 1000000, 0x10}));
       }},
      {"getQuota", cltoma::getQuota::kType, oneQuota,
       [](MasterClient& c) {
         // getQuota returns a single record although the reply carries a list, here with one
         // entry. The limit 0x40000000 is 1 GiB and the use 0x1000 is 4096 bytes.
         QuotaInformation q = c.getQuota(1, QuotaOwnerType::kGroup);
         EXPECT_EQ(q.ownerType, QuotaOwnerType::kGroup);
         EXPECT_EQ(q.ownerId, 42u);
         EXPECT_EQ(q.sizeLimit, 0x40000000u);
         EXPECT_EQ(q.sizeUsed, 0x1000u);
       }},
      {"subtreeSetSpecialIds", cltoma::subtreeSetSpecialIds::kType,
       versionedStatus(matocl::subtreeSetSpecialIds::kType, 0),
       [](MasterClient& c) {
         // The ids travel as a list in the request; the reply is a bare status, so returning
         // without an exception is the whole check.
         c.subtreeSetSpecialIds(1, 2, SpecialIdRole::kDefault, {3, 4});
       }},
      {"subtreeGetSpecialIds", cltoma::subtreeGetSpecialIds::kType, golden::kSubtreeSpecialIds,
       [](MasterClient& c) {
         EXPECT_EQ(c.subtreeGetSpecialIds(1, 2, SpecialIdRole::kDefault),
                   (std::vector<uint32_t>{10, 11}));
       }},
      {"subtreeSetFlags", cltoma::subtreeSetFlags::kType,
       versionedStatus(matocl::subtreeSetFlags::kType, 0),
       [](MasterClient& c) { c.subtreeSetFlags(1, 1, 2); }},
      {"subtreeGetFlags", cltoma::subtreeGetFlags::kType, golden::kSubtreeFlags,
       [](MasterClient& c) { EXPECT_EQ(c.subtreeGetFlags(1), 0x0102030405060708u); }},
      {"createObjectStorageLink", cltoma::createObjectStorageLink::kType,
       linkReply("00 00 12 11 00 00 00 42 | 00 00 00 01 | 00 00 00 07"),
       [](MasterClient& c) {
         // Checks what comes back, not what was sent: the link made from "p1" and "x" is answered
         // with the golden link named "L".
         expectGoldenLink(c.createObjectStorageLink(
             7, 0, ObjectStorageLink::AmazonS3Metadata("p1", "", "", "", "x")));
       }},
      {"getObjectStorageLink", cltoma::getObjectStorageLink::kType,
       linkReply("00 00 12 13 00 00 00 42 | 00 00 00 01 | 00 00 00 07"),
       [](MasterClient& c) { expectGoldenLink(c.getObjectStorageLink(7)); }},
      {"deleteObjectStorageLink", cltoma::deleteObjectStorageLink::kType,
       detailedStatus(matocl::deleteObjectStorageLink::kType, 0, "", ""),
       [](MasterClient& c) { c.deleteObjectStorageLink(7, 0); }},
      {"findObjectStorageLinks", cltoma::findObjectStorageLinks::kType,
       concat({hexBytes("00 00 12 17 00 00 00 80 | 00 00 00 01 | 00 00 00 08 | 00 00 00 02"),
               golden::linkInfo(), golden::linkInfo()}),
       [](MasterClient& c) {
         auto links = c.findObjectStorageLinks(1, 0, {{"k", "v"}});
         // The reply's length 0x80 = 128 is 12 bytes of version, message id and count plus two
         // records of 58 bytes each.
         ASSERT_EQ(links.size(), 2u);
         // The second link is checked because it decodes correctly only if reading the first
         // stopped exactly at its end.
         expectGoldenLink(links[1]);
       }},
      {"makeObjectStorageStub", cltoma::makeObjectStorageStub::kType,
       versionedStatus(matocl::makeObjectStorageStub::kType, 0),
       [](MasterClient& c) { c.makeObjectStorageStub(7); }},
      {"getObjectStorageLinkAccess", cltoma::getObjectStorageLinkAccess::kType,
       golden::kObjectStorageLinkAccess,
       [](MasterClient& c) {
         // The last field is larger than 32 bits can hold, so this also checks that it is decoded
         // as a 64-bit number.
         EXPECT_EQ(c.getObjectStorageLinkAccess("L"),
                   (AwsS3AccessInfo{"b", "r", "k", "s", "t", 1700000000000}));
       }},
  });
}

// A refusal of the master reaches the caller as a LyrError with its status, not wrapped; status
// 0 in a status form where the operation needs data is an I/O error, not a success without data.
TEST(MasterClientOperationsTest, StatusFormsReachTheCallerUnwrapped) {
  // Like OperationCase, but the call is expected to throw, and expected is the status the LyrError
  // must carry.
  struct Case {
    const char* name;
    uint32_t request;
    std::vector<uint8_t> reply;
    std::function<void(MasterClient&)> call;
    LyrStatus expected;
  };
  // Both are captured by reference in the unlink row, so they must be declared before the table
  // and outlive the loop.
  FileAttributes attributes;
  // Starts as true on purpose: the refused unlink has to clear it, which is checked after the
  // loop.
  bool valid = true;
  const std::vector<Case> cases = {
      {"access refused", cltoma::access::kType, legacyStatus(matocl::access::kType, 4),
       [](MasterClient& c) { c.access(7, 4); }, LyrStatus::kPermissionDenied},
      {"look-up of a missing name", cltoma::lookupPath::kType,
       versionedStatus(matocl::lookupPath::kType, 3),
       [](MasterClient& c) { c.lookupRelativePath(1, "x", 0, true); },
       LyrStatus::kNoSuchFileOrDirectory},
      {"look-up answered OK without data", cltoma::lookupPath::kType,
       versionedStatus(matocl::lookupPath::kType, 0),
       [](MasterClient& c) { c.lookupRelativePath(1, "x", 0, true); }, LyrStatus::kIoError},
      {"setattr refused", cltoma::setattr::kType, legacyStatus(matocl::setattr::kType, 1),
       [](MasterClient& c) { c.setattr(7, 2, 0, 0, 0, 0, 0, SugidClearMode::kDefault); },
       LyrStatus::kOperationNotPermitted},
      {"unlink refused", cltoma::unlink::kType, versionedStatus(matocl::unlink::kType, 3),
       [&](MasterClient& c) { c.unlink(1, "f", attributes, valid); },
       LyrStatus::kNoSuchFileOrDirectory},
      {"readChunk answered OK without data", cltoma::readChunk::kType,
       versionedStatus(matocl::readChunk::kType, 0), [](MasterClient& c) { c.readChunk(7, 0); },
       LyrStatus::kIoError},
      {"readChunk refused", cltoma::readChunk::kType, versionedStatus(matocl::readChunk::kType, 13),
       [](MasterClient& c) { c.readChunk(7, 0); }, LyrStatus::kNoSuchChunk},
      {"close refused", cltoma::release::kType, versionedStatus(matocl::release::kType, 17),
       [](MasterClient& c) { c.close(7); }, LyrStatus::kFileNotOpened},
      {"truncateEnd refused", cltoma::truncateEnd::kType,
       versionedStatus(matocl::truncateEnd::kType, 47),
       [](MasterClient& c) { c.truncateEnd(7, 0, 1); }, LyrStatus::kWrongLockId},
      {"lockFile would block", cltoma::lockFile::kType,
       versionedStatus(matocl::lockFile::kType, 61),
       [](MasterClient& c) { c.lockFile(7, FileLockMode::kShared, BlockingMode::kNonBlocking); },
       LyrStatus::kWouldBlock},
      {"listLocks answered OK without records", cltoma::listLocks::kType,
       versionedStatus(matocl::listLocks::kType, 0), [](MasterClient& c) { c.listLocks(7); },
       LyrStatus::kIoError},
      {"getxattr of a missing attribute", cltoma::getxattr::kType,
       legacyStatus(matocl::getxattr::kType, 38), [](MasterClient& c) { c.getxattr(7, "a"); },
       LyrStatus::kAttributeNotFound},
      {"getxattr answered OK without a value", cltoma::getxattr::kType,
       legacyStatus(matocl::getxattr::kType, 0), [](MasterClient& c) { c.getxattr(7, "a"); },
       LyrStatus::kIoError},
      {"getAclXattr answered OK without an ACL", cltoma::getAcl::kType,
       versionedStatus(matocl::getAcl::kType, 0),
       [](MasterClient& c) { c.getAclXattr(7, AclType::kAccess); }, LyrStatus::kIoError},
      {"setPermissions answered OK without results", cltoma::setPermissions::kType,
       versionedStatus(matocl::setPermissions::kType, 0),
       [](MasterClient& c) { c.setPermissions(7, {}, PermissionsChange{}); }, LyrStatus::kIoError},
      {"subscribeForChanges refused", cltoma::metadataChangeSubscribe::kType,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 4),
       [](MasterClient& c) { c.subscribeForChanges(1, 1, 9); }, LyrStatus::kPermissionDenied},
      {"subtreeGetFlags answered OK without flags", cltoma::subtreeGetFlags::kType,
       versionedStatus(matocl::subtreeGetFlags::kType, 0),
       [](MasterClient& c) { c.subtreeGetFlags(1); }, LyrStatus::kIoError},
      {"getQuota refused", cltoma::getQuota::kType, versionedStatus(matocl::getQuota::kType, 4),
       [](MasterClient& c) { c.getQuota(1, QuotaOwnerType::kGroup); },
       LyrStatus::kPermissionDenied},
  };
  // Created before the client, so that the log of its whole connection is captured and the check
  // at the end covers all rows.
  CapturedLog log;
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster.script(c.request, c.reply, 1);
    // A row passes only if the call throws. One that returned quietly on a status 0 without data
    // would fail here.
    LyrError error = thrown<LyrError>([&] { c.call(*client); });
    EXPECT_EQ(error.status(), c.expected);
  }
  // A refused unlink brings no parent attributes, so the flag must tell the caller not to use
  // them.
  EXPECT_FALSE(valid);
  // A status is an answer, not a malformed reply: every connection stays.
  EXPECT_FALSE(log.contains(kProtocolErrorLine));
}

// Some replies carry a status with two texts, and these arrive as LyrDetailedError. The steps run
// in order on one client, and the last one proves that the connection still works after the
// earlier refusals.
TEST(MasterClientOperationsTest, DetailedStatusesReachTheCallerWithTheirTexts) {
  CapturedLog log;
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  cluster.script(cltoma::deleteObjectStorageLink::kType,
                 detailedStatus(matocl::deleteObjectStorageLink::kType, 3, "gone", "no link"), 1);
  // The first text of the reply becomes message() and the second details(); status 3 maps to
  // kNoSuchFileOrDirectory.
  auto error = thrown<LyrDetailedError>([&] { client->deleteObjectStorageLink(7, 0); });
  EXPECT_EQ(error.status(), LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(error.message(), "gone");
  EXPECT_EQ(error.details(), "no link");

  cluster.script(cltoma::getObjectStorageLink::kType,
                 detailedStatus(matocl::getObjectStorageLink::kType, 0, "", ""), 1);
  // Status 0 is not enough for this call, because it has to return a link. Hence kIoError, again
  // as LyrDetailedError, even though both texts are empty.
  error = thrown<LyrDetailedError>([&] { client->getObjectStorageLink(7); });
  EXPECT_EQ(error.status(), LyrStatus::kIoError);

  // An access-data reply of a version this client does not know: not supported, the
  // connection stays.
  cluster.script(cltoma::getObjectStorageLinkAccess::kType,
                 versionedStatus(matocl::getObjectStorageLinkAccess::kType, 0, 2), 1);
  // The last argument of versionedStatus above makes this a version 2 reply. The unknown version
  // is reported as a status and takes precedence over the status 0 inside the packet.
  EXPECT_EQ(thrown<LyrError>([&] { client->getObjectStorageLinkAccess("L"); }).status(),
            LyrStatus::kOperationNotSupported);
  // A request after it still gets its answer on the same connection.
  cluster.script(cltoma::deleteObjectStorageLink::kType,
                 detailedStatus(matocl::deleteObjectStorageLink::kType, 0, "", ""), 1);
  // Here status 0 is complete, since deleting returns no data; an exception would fail the test.
  client->deleteObjectStorageLink(7, 0);
  EXPECT_FALSE(log.contains(kProtocolErrorLine));
}

}  // namespace
}  // namespace lyr::test

namespace lyr::test {
namespace {

// The subscription forms used while a session is being set up: they run in a post-register
// routine on the session's own socket, before the session serves requests.
TEST(MasterClientOperationsTest, SubscriptionsOnTheSocketOfANewSession) {
  using Call = std::function<void(MasterClient&, Socket&)>;
  // No inode is given: the client derives it from the configured subfolder. "/" gives inode 1
  // without a look-up, while "/a/b" is looked up and gives the 9 of the golden reply.
  const Call inRoot = [](MasterClient& c, Socket& s) { c.subscribeForChangesInRoot(s, 0x3F, 9); };
  // The caller names the inode itself, 5 here, so no look-up is expected.
  const Call direct = [](MasterClient& c, Socket& s) { c.subscribeForChanges(s, 5, 0x3F, 9); };
  // At most one of failure and refusal is set in a row. A status from the master stays a plain
  // LyrError, while a reply that cannot be parsed becomes a MasterClientException that names the
  // calls it passed through: two for inRoot, which calls the other form, and one for direct.
  struct Case {
    const char* name;
    std::string subfolder;
    Call call;
    std::vector<uint8_t> reply;
    uint32_t inode;         // subscribed
    bool lookedUp;          // the subfolder was looked up on the way
    std::string failure;    // MasterClientException text; empty: none
    LyrStatus refusal;      // LyrError status; kOk: none
  };
  const std::vector<Case> cases = {
      {"the volume's root", "/", inRoot, versionedStatus(matocl::metadataChangeSubscribe::kType, 0),
       1, false, "", LyrStatus::kOk},
      {"a mounted subfolder", "/a/b", inRoot,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 0), 9, true, "", LyrStatus::kOk},
      {"the root refused", "/", inRoot,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 4), 1, false, "",
       LyrStatus::kPermissionDenied},
      {"the root answered in an unknown form", "/", inRoot,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 0, 1), 1, false,
       "MasterClient::subscribeForChangesInRoot failed\n  caused by: MasterClient::"
       "subscribeForChanges (sync) failed\n  caused by: expected packet version 0, got 1",
       LyrStatus::kOk},
      {"a directory", "/", direct, versionedStatus(matocl::metadataChangeSubscribe::kType, 0), 5,
       false, "", LyrStatus::kOk},
      {"a directory refused", "/", direct,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 4), 5, false, "",
       LyrStatus::kPermissionDenied},
      {"a directory answered in an unknown form", "/", direct,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 0, 1), 5, false,
       "MasterClient::subscribeForChanges (sync) failed\n  caused by: expected packet version 0, "
       "got 1",
       LyrStatus::kOk},
  };
  // A fresh cluster and client for each row, because the routine runs while a session is being set
  // up and the subfolder is part of the client's configuration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCluster cluster;
    // Scripted without the trailing 1 that the subscription reply has, because the subfolder row
    // makes two look-ups.
    cluster.script(cltoma::lookupPath::kType, golden::kLookupPath);  // inode 9
    cluster.script(cltoma::metadataChangeSubscribe::kType, c.reply, 1);
    ClientOf client(cluster, [&](Configuration& config) { config.subfolder = c.subfolder; });
    std::string failure;
    LyrStatus refusal = LyrStatus::kOk;
    // Has to be registered before start(), which sets up the session that runs it. The routine
    // catches both exception types and stores their content, so the result can be compared after
    // start() has returned.
    client->addSessionRoutine(SessionRoutineKind::kPostRegister,
                              [&](Socket& socket, LyrVersion) {
                                try {
                                  // Uses the socket handed to the routine, since the session does
                                  // not serve ordinary requests yet.
                                  c.call(*client, socket);
                                } catch (const MasterClientException& e) {
                                  failure = e.message();
                                } catch (const LyrError& e) {
                                  refusal = e.status();
                                }
                              })
        .release();
    client.start();  // a failed subscription does not keep the session from coming up
    // The whole text is compared, including the order of the "caused by" lines from the outer call
    // to the inner one.
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(refusal, c.refusal);
    // The request is checked in the refused and malformed rows too, since it was sent before the
    // reply was judged. After 16 bytes (8 of header, 4 of version, 4 of message id) come the
    // inode, 00 3F for the events and 00 09 for the options.
    auto sent = client.lastRequest(cltoma::metadataChangeSubscribe::kType);
    // Stops the test if nothing was sent, because the next check dereferences the result.
    ASSERT_TRUE(sent);
    // Inode, events, options after the header, version and message id; no identity.
    EXPECT_EQ(std::vector<uint8_t>(sent->bytes.begin() + 16, sent->bytes.end()),
              concat({u32Bytes(c.inode), hexBytes("00 3F 00 09")}));
    // The subfolder's own root look-up adds one when the subfolder is not the volume's root.
    EXPECT_EQ(client.requests(cltoma::lookupPath::kType).size(), c.lookedUp ? 2u : 0u);
  }
}

}  // namespace
}  // namespace lyr::test
