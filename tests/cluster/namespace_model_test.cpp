// The parts of the namespace model that a comparison with a local directory cannot show: time
// updates under a controlled clock, files kept while open, sharing modes, quotas, snapshots,
// data exchange, statistics and path look-ups without symbolic-link resolution.
#include "tests/cluster/namespace_model.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace lyr::test {
namespace {

// Runs the namespace model through small scenarios, each with a fresh model and a clock that the
// test sets by hand. A test builds a tree with the fixture's helpers, calls the model as root or
// as one of two ordinary users, then checks the returned status and the attributes left behind.
// Time moves only when a test stores to the clock, so the store must come before the call whose
// stamp is checked. The two users share neither uid nor gid, so access to each other's files is
// judged by the last digit of the mode.
constexpr uint32_t kRoot = NamespaceModel::kRootInode;
const Identity kRootUser{};
const Identity kUser{1000, 1000, {}};
const Identity kOther{1001, 1001, {}};

class NamespaceModelTest : public ::testing::Test {
 protected:
  NamespaceModel model_{NamespaceModel::Options{}, [this] { return clock_.load(); }};
  // The model's time callback reads this, so a store shifts the stamps of later calls. Anything
  // made before the first store carries 1000. It is atomic because the model may ask for the time
  // from several threads at once.
  std::atomic<uint32_t> clock_{1000};

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value;
  // after a failure the caller still gets whatever inode the result holds. Several tests pass an
  // ordinary user with the root directory as parent, so they rely on the model letting everyone
  // create there.
  uint32_t mkfile(uint32_t parent, const std::string& name, const Identity& who = kRootUser,
                  uint16_t mode = 0644) {
    auto made = model_.mknod(who, parent, name, 'f', mode, 0, 0);
    EXPECT_TRUE(made.ok()) << name;
    return made.value.inode;
  }
  uint32_t mkdir(uint32_t parent, const std::string& name, const Identity& who = kRootUser,
                 uint16_t mode = 0755) {
    auto made = model_.mkdir(who, parent, name, mode, 0);
    EXPECT_TRUE(made.ok()) << name;
    return made.value.inode;
  }
  // Drops the status, so a test that asks whether an inode still exists must call getattr itself.
  FileAttributes attr(uint32_t inode) { return model_.getattr(inode).value; }
};

TEST_F(NamespaceModelTest, CreationRemovalAndRenameUpdateTimesAsLinuxDoes) {
  uint32_t a = mkdir(kRoot, "a");
  uint32_t b = mkdir(kRoot, "b");
  clock_ = 2000;
  uint32_t f = mkfile(a, "f");
  EXPECT_EQ(attr(a).mtime, 2000u);
  EXPECT_EQ(attr(a).ctime, 2000u);
  EXPECT_EQ(attr(f).atime, 2000u);
  // Creating a file in one directory must leave its sibling alone: b keeps the 1000 of its own
  // creation.
  EXPECT_EQ(attr(b).mtime, 1000u);

  clock_ = 3000;
  // A new name changes the inode's link count, hence its ctime, but not its data, so the file's
  // mtime stays at 2000 while the directory that gains the entry moves to 3000.
  ASSERT_TRUE(model_.link(kRootUser, f, b, "g").ok());
  EXPECT_EQ(attr(f).ctime, 3000u);
  EXPECT_EQ(attr(f).mtime, 2000u);
  EXPECT_EQ(attr(b).mtime, 3000u);

  clock_ = 4000;
  // A rename across directories stamps both parents and the moved inode. Afterwards b holds two
  // names of the same file, "g" and "h", which is why removing "g" below leaves a link count of 1.
  ASSERT_TRUE(model_.rename(kRootUser, a, "f", b, "h").ok());
  EXPECT_EQ(attr(a).mtime, 4000u);
  EXPECT_EQ(attr(b).ctime, 4000u);
  EXPECT_EQ(attr(f).ctime, 4000u);

  clock_ = 5000;
  // The value returned by unlink describes the parent directory, not the removed file.
  auto parent = model_.unlink(kRootUser, b, "g");
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent.value.mtime, 5000u);
  EXPECT_EQ(attr(f).ctime, 5000u);
  EXPECT_EQ(attr(f).nlink, 1u);

  clock_ = 6000;
  // The access time comes before the modification time in the arguments. The ctime cannot be
  // chosen by the caller and takes the clock's 6000.
  ASSERT_TRUE(model_.setattr(kRootUser, f, kSetMtime | kSetAtime, 0, 0, 0, 111, 222).ok());
  EXPECT_EQ(attr(f).atime, 111u);
  EXPECT_EQ(attr(f).mtime, 222u);
  EXPECT_EQ(attr(f).ctime, 6000u);

  // A client closing a file whose writes it still buffers sets the time of the close.
  clock_ = 7000;
  // With the "now" flag the zero passed as modification time is ignored in favour of the clock,
  // and the atime, absent from the mask, keeps its 111.
  ASSERT_TRUE(model_.setattr(kRootUser, f, kSetMtimeNow, 0, 0, 0, 0, 0).ok());
  EXPECT_EQ(attr(f).atime, 111u);
  EXPECT_EQ(attr(f).mtime, 7000u);
  EXPECT_EQ(attr(f).ctime, 7000u);
}

TEST_F(NamespaceModelTest, ListingMovesTheAccessTimeOnlyWhenItIsNotNewerThanAChange) {
  uint32_t d = mkdir(kRoot, "d");
  clock_ = 2000;
  ASSERT_TRUE(model_.readdir(kRootUser, d).ok());
  EXPECT_EQ(attr(d).atime, 2000u);  // atime was not newer than mtime
  clock_ = 3000;
  ASSERT_TRUE(model_.readdir(kRootUser, d).ok());
  EXPECT_EQ(attr(d).atime, 2000u);  // now it is: relatime keeps it
  // The listing at 3000 left atime at 2000, so at 88400 it is exactly 86400 seconds old. That is
  // enough to move it: the one-day limit is inclusive.
  clock_ = 2000 + 24 * 3600;
  ASSERT_TRUE(model_.readdir(kRootUser, d).ok());
  EXPECT_EQ(attr(d).atime, 2000u + 24 * 3600);
}

TEST_F(NamespaceModelTest, ListingStartsWithDotEntriesAndCarriesAttributes) {
  uint32_t d = mkdir(kRoot, "d");
  uint32_t f = mkfile(d, "f");
  auto listing = model_.readdir(kRootUser, d);
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing.value.size(), 3u);
  EXPECT_EQ(listing.value[0].name, ".");
  EXPECT_EQ(listing.value[0].inode, d);
  EXPECT_EQ(listing.value[1].name, "..");
  EXPECT_EQ(listing.value[1].inode, kRoot);
  EXPECT_EQ(listing.value[2].name, "f");
  EXPECT_EQ(listing.value[2].inode, f);
  EXPECT_EQ(listing.value[2].attributes.mode, 0644);
}

// Two sessions hold the file, so removing its only name leaves an inode with link count 0 that
// must outlast the first release and vanish with the second holder.
TEST_F(NamespaceModelTest, AnUnlinkedFileLivesUntilTheLastSessionReleasesIt) {
  uint32_t f = mkfile(kRoot, "f");
  ASSERT_TRUE(model_.open(kRootUser, 1, f, kOpenRead).ok());
  ASSERT_TRUE(model_.open(kRootUser, 2, f, kOpenRead).ok());
  ASSERT_TRUE(model_.unlink(kRootUser, kRoot, "f").ok());
  ASSERT_TRUE(model_.getattr(f).ok());
  EXPECT_EQ(attr(f).nlink, 0u);
  // A file without names cannot be given a new one, even while it is open and getattr still finds
  // it.
  EXPECT_EQ(model_.link(kRootUser, f, kRoot, "back").status, LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(model_.release(1, f), LyrStatus::kOk);
  // Session 1 has nothing left to release. The failed call must not eat into session 2's hold, so
  // the inode is looked up again right after.
  EXPECT_EQ(model_.release(1, f), LyrStatus::kFileNotOpened);
  ASSERT_TRUE(model_.getattr(f).ok());
  // Closing a session gives up whatever it still holds, without a release for each inode. Here
  // that was the last hold, so the inode goes too.
  model_.closeSession(2);
  EXPECT_EQ(model_.getattr(f).status, LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(NamespaceModelTest, AnOpenReportKeepsTheReportedInodesAndDropsTheRest) {
  uint32_t f = mkfile(kRoot, "f");
  uint32_t g = mkfile(kRoot, "g");
  model_.reportOpenInodes(7, {{f, 1, 7}, {g, 0, 7}});
  ASSERT_TRUE(model_.unlink(kRootUser, kRoot, "f").ok());
  ASSERT_TRUE(model_.unlink(kRootUser, kRoot, "g").ok());
  // A report replaces the session's earlier one. By now neither file has a name, so f lives on
  // only because it is listed again, and g, left out, is removed.
  model_.reportOpenInodes(7, {{f, 1, 7}});
  EXPECT_TRUE(model_.getattr(f).ok());
  EXPECT_EQ(model_.getattr(g).status, LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(NamespaceModelTest, OpenChecksPermissionsAndTheCreatorMayOpenItsNewFile) {
  // Mode 0444 denies writing even to the owner, so the successful open below can only come from
  // the create flag. The flag helps the owner alone: another user passing it is still refused.
  uint32_t f = mkfile(kRoot, "f", kUser, 0444);
  EXPECT_EQ(model_.open(kUser, 1, f, kOpenWrite).status, LyrStatus::kPermissionDenied);
  EXPECT_TRUE(model_.open(kUser, 1, f, kOpenWrite | kOpenCreate).ok());
  EXPECT_EQ(model_.open(kOther, 1, f, kOpenWrite | kOpenCreate).status,
            LyrStatus::kPermissionDenied);
  // Root passes permission checks, so this shows that directories refuse write opens on their own
  // account.
  EXPECT_EQ(model_.open(kRootUser, 1, kRoot, kOpenWrite).status, LyrStatus::kIsADirectory);
  EXPECT_EQ(model_.open(kRootUser, 1, 999, kOpenRead).status,
            LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(NamespaceModelTest, SharingModesRefuseConflictingOpensOfOtherSessions) {
  uint32_t f = mkfile(kRoot, "f", kRootUser, 0666);
  // Session 1 reads and lets others read only.
  ASSERT_TRUE(model_.sharingOpen(kRootUser, 1, f, kOpenRead, 1, 1).ok());
  // The last two arguments are the access wanted and the access left to others, with 1 for reading
  // and 2 for writing. Session 1 shares only 1, so a request for 2 is refused however much session
  // 2 would share itself.
  EXPECT_EQ(model_.sharingOpen(kRootUser, 2, f, kOpenWrite, 2, 7).status,
            LyrStatus::kSharingViolation);
  EXPECT_TRUE(model_.sharingOpen(kRootUser, 2, f, kOpenRead, 1, 7).ok());
  // Session 2 now lets nobody write: session 3 may not write either.
  EXPECT_EQ(model_.sharingOpen(kRootUser, 3, f, kOpenWrite, 2, 0).status,
            LyrStatus::kSharingViolation);
  // Session 3 wants to write and shares nothing, so it needs others neither to forbid writing nor
  // to be reading. Session 1 therefore drops its access to 0 and shares everything, and session 2
  // gives up its read.
  ASSERT_EQ(model_.updateAccess(1, f, 0, 7), LyrStatus::kOk);
  ASSERT_EQ(model_.release(2, f), LyrStatus::kOk);
  EXPECT_TRUE(model_.sharingOpen(kRootUser, 3, f, kOpenWrite, 2, 0).ok());
}

TEST_F(NamespaceModelTest, QuotasRefuseCreationsAndWritesPastTheirLimits) {
  uint32_t d = mkdir(kRoot, "d", kRootUser, 0777);
  // The inode limit comes first and the size limit second; 0 means no limit. Files and directories
  // count alike, so after two files both a third file and a directory are refused, while another
  // user can still create.
  model_.setQuota(QuotaOwner::kUser, kUser.uid, 2, 0);
  mkfile(d, "one", kUser);
  mkfile(d, "two", kUser);
  EXPECT_EQ(model_.mknod(kUser, d, "three", 'f', 0644, 0, 0).status, LyrStatus::kQuotaExceeded);
  EXPECT_EQ(model_.mkdir(kUser, d, "dir", 0755, 0).status, LyrStatus::kQuotaExceeded);
  EXPECT_TRUE(model_.mknod(kOther, d, "three", 'f', 0644, 0, 0).ok());

  uint32_t g = mkfile(d, "g", kOther);
  // This limit is set after the group already owns two files, "three" and "g". Both show up in
  // inodesUsed below, so usage does not start from zero when a quota is set.
  model_.setQuota(QuotaOwner::kGroup, kOther.gid, 0, 1000);
  EXPECT_TRUE(model_.noteWrite(kOther, g, 600).ok());
  // The refused write and the refused truncate must leave no trace in the accounts: after
  // shrinking to 10 the used size is exactly 10.
  EXPECT_EQ(model_.noteWrite(kOther, g, 1001).status, LyrStatus::kQuotaExceeded);
  EXPECT_EQ(model_.truncate(kOther, g, 2000).status, LyrStatus::kQuotaExceeded);
  EXPECT_TRUE(model_.truncate(kOther, g, 10).ok());

  auto quota = model_.getQuota(kOther, g, QuotaOwner::kGroup);
  ASSERT_TRUE(quota.ok());
  ASSERT_EQ(quota.value.size(), 1u);
  EXPECT_EQ(quota.value[0].ownerId, kOther.gid);
  EXPECT_EQ(quota.value[0].sizeLimit, 1000u);
  EXPECT_EQ(quota.value[0].sizeUsed, 10u);
  EXPECT_EQ(quota.value[0].inodesUsed, 2u);
}

TEST_F(NamespaceModelTest, ProjectQuotasFollowTheProjectOfTheParentDirectory) {
  uint32_t p = mkdir(kRoot, "p", kRootUser, 0777);
  ASSERT_EQ(model_.setProject(p, 42, true), LyrStatus::kOk);
  model_.setQuota(QuotaOwner::kProject, 42, 2, 0);
  // The new directory takes project 42 from its parent. With p itself counted, the limit of 2 is
  // now reached, so the next creation fails although it comes from a different user; the same user
  // succeeds outside the project.
  uint32_t sub = mkdir(p, "sub", kUser, 0777);
  EXPECT_EQ(model_.mknod(kOther, sub, "x", 'f', 0644, 0, 0).status, LyrStatus::kQuotaExceeded);
  EXPECT_TRUE(model_.mknod(kOther, kRoot, "x", 'f', 0644, 0, 0).ok());
  auto quota = model_.getQuota(kUser, sub, QuotaOwner::kProject);
  ASSERT_TRUE(quota.ok());
  EXPECT_EQ(quota.value[0].ownerId, 42u);
  EXPECT_EQ(quota.value[0].inodesUsed, 2u);
  EXPECT_EQ(quota.value[0].inodeLimit, 2u);
}

TEST_F(NamespaceModelTest, ASnapshotIsAnIndependentDeepCopy) {
  uint32_t src = mkdir(kRoot, "src");
  uint32_t sub = mkdir(src, "sub", kRootUser, 0777);
  uint32_t f = mkfile(sub, "f", kUser);
  // Gives f a second name inside the copied tree. A copy made name by name would yield two
  // separate files; the checks below want one new inode with link count 2.
  ASSERT_TRUE(model_.link(kRootUser, f, src, "hard").ok());
  ASSERT_TRUE(model_.symlink(kRootUser, src, "sl", "sub/f").ok());
  ASSERT_EQ(model_.setxattr(kRootUser, f, "user.k", "v", XattrSetMode::kSet), LyrStatus::kOk);
  ASSERT_TRUE(model_.noteWrite(kRootUser, f, 77).ok());

  ASSERT_EQ(model_.makeSnapshot(kRootUser, src, kRoot, "copy"), LyrStatus::kOk);
  auto copied = model_.lookupPath(kRootUser, kRoot, "copy/sub/f", SymlinkResolution::kResolve);
  ASSERT_TRUE(copied.ok());
  EXPECT_NE(copied.value.inode, f);
  EXPECT_EQ(copied.value.attributes.uid, kUser.uid);
  EXPECT_EQ(copied.value.attributes.length, 77u);
  EXPECT_EQ(copied.value.attributes.nlink, 2u);  // the hard link inside stays a hard link
  auto hard = model_.lookupPath(kRootUser, kRoot, "copy/hard", SymlinkResolution::kResolve);
  EXPECT_EQ(hard.value.inode, copied.value.inode);
  EXPECT_EQ(model_.getxattr(kRootUser, copied.value.inode, "user.k").value, "v");
  // Even with resolution asked for, a link in the last position is not followed, so this yields
  // the link itself and readlink can show that its target was copied unchanged.
  auto link = model_.lookupPath(kRootUser, kRoot, "copy/sl", SymlinkResolution::kResolve);
  EXPECT_EQ(model_.readlink(link.value.inode).value, "sub/f");
  // A directory starts with 2 links and gains one for each subdirectory: 2 plus "src" and "copy"
  // makes 4.
  EXPECT_EQ(attr(kRoot).nlink, 4u);

  // Removing one original name lowers only the original's count, from 2 to 1 with "hard" left, and
  // the copy stays reachable.
  ASSERT_TRUE(model_.unlink(kRootUser, sub, "f").ok());
  EXPECT_TRUE(model_.getattr(copied.value.inode).ok());
  EXPECT_EQ(attr(f).nlink, 1u);
}

TEST_F(NamespaceModelTest, SnapshotTargetsFailAsCreationsDo) {
  uint32_t src = mkdir(kRoot, "src");
  uint32_t inner = mkdir(src, "inner");
  mkfile(kRoot, "file");
  uint32_t secret = mkdir(kRoot, "secret", kRootUser, 0700);
  uint32_t open = mkdir(kRoot, "open", kRootUser, 0777);
  // Each row is built to fail for one reason. The unreadable source goes into a directory open to
  // everyone, so the refusal can only come from the source; the unsearchable parent gets a source
  // that anyone may read.
  struct Case {
    const char* what;
    const Identity& who;
    uint32_t source;
    uint32_t parent;
    std::string name;
    LyrStatus expected;
  } cases[] = {
      {"existing name", kRootUser, src, kRoot, "file", LyrStatus::kFileExists},
      {"into itself", kRootUser, src, inner, "x", LyrStatus::kInvalidArgument},
      {"onto itself", kRootUser, src, src, "x", LyrStatus::kInvalidArgument},
      {"missing source", kRootUser, 999, kRoot, "x", LyrStatus::kNoSuchFileOrDirectory},
      {"long name", kRootUser, src, kRoot, std::string(256, 'x'), LyrStatus::kNameTooLong},
      {"unreadable source", kUser, secret, open, "x", LyrStatus::kPermissionDenied},
      {"unsearchable parent", kUser, src, secret, "x", LyrStatus::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(model_.makeSnapshot(c.who, c.source, c.parent, c.name), c.expected);
  }
  auto fileInode = model_.lookup(kRootUser, kRoot, "file").value.inode;
  EXPECT_EQ(model_.makeSnapshot(kRootUser, src, fileInode, "x"), LyrStatus::kNotADirectory);
}

TEST_F(NamespaceModelTest, WritesByOthersThanRootClearSetIdBits) {
  // Root's write keeps 06755, while the next one, by the owner, clears both bits and gives 0755.
  // Owning the file does not spare it.
  uint32_t f = mkfile(kRoot, "f", kUser, 06755);
  ASSERT_TRUE(model_.noteWrite(kRootUser, f, 10).ok());
  EXPECT_EQ(attr(f).mode, 06755);
  ASSERT_TRUE(model_.noteWrite(kUser, f, 20).ok());
  EXPECT_EQ(attr(f).mode, 0755);
  // Set-group-id without group execute stays for a writer in the group, not for others.
  uint32_t g = mkfile(kRoot, "g", kUser, 02666);
  ASSERT_TRUE(model_.noteWrite(kUser, g, 20).ok());
  EXPECT_EQ(attr(g).mode, 02666);
  // A truncate counts as a write here. This user is outside the file's group, so 02666 becomes
  // 0666, although the group member's write just before kept the bit.
  ASSERT_TRUE(model_.truncate(kOther, g, 5).ok());
  EXPECT_EQ(attr(g).mode, 0666);
}

// Before a non-owner's write the kernel clears the set-id bits with a chmod of its own; that
// chmod, and only that, is allowed to someone who may write the file.
TEST_F(NamespaceModelTest, AWriterWhoIsNotTheOwnerMayOnlyClearSetIdBits) {
  // The last field is checked after refused requests too, so a row also shows that a refusal
  // leaves the mode untouched.
  struct Case {
    const char* what;
    const Identity& who;
    uint16_t fileMode;
    uint8_t setMask;
    uint16_t newMode;
    LyrStatus expected;
    uint16_t modeAfter;
  };
  // The files belong to the first user, so for the second one the last octal digit decides whether
  // it may write: 04666 allows it, 04644 does not. In the third row 02666 is requested, yet 0666
  // results, because the caller is not in the file's group.
  const Case cases[] = {
      {"set-user-id cleared", kOther, 04666, kSetMode, 0666, LyrStatus::kOk, 0666},
      {"both cleared", kOther, 06676, kSetMode, 0676, LyrStatus::kOk, 0676},
      // As chmod does, set-group-id goes too for a caller outside the file's group.
      {"set-user-id cleared by one outside the group", kOther, 06666, kSetMode, 02666,
       LyrStatus::kOk, 0666},
      {"nothing to clear", kOther, 0666, kSetMode, 0666, LyrStatus::kOperationNotPermitted, 0666},
      {"a writer may not add bits", kOther, 04666, kSetMode, 0667,
       LyrStatus::kOperationNotPermitted, 04666},
      {"nor set them", kOther, 0666, kSetMode, 04666, LyrStatus::kOperationNotPermitted, 0666},
      {"nor change anything else", kOther, 04666, kSetMode, 0644,
       LyrStatus::kOperationNotPermitted, 04666},
      {"nor with another change", kOther, 04666, kSetMode | kSetAtime, 0666,
       LyrStatus::kOperationNotPermitted, 04666},
      {"who may not write", kOther, 04644, kSetMode, 0644, LyrStatus::kOperationNotPermitted,
       04644},
      {"the owner may do anything", kUser, 04644, kSetMode, 0600, LyrStatus::kOk, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file for each row keeps one row's mode change from reaching the next.
    uint32_t f = mkfile(kRoot, "f" + std::to_string(n++), kUser, c.fileMode);
    EXPECT_EQ(model_.setattr(c.who, f, c.setMask, c.newMode, 0, 0, 0, 0).status, c.expected);
    EXPECT_EQ(attr(f).mode, c.modeAfter);
  }
}

TEST_F(NamespaceModelTest, OnlyNamesAndLinkTargetsAreLimitedNotHowDeepAFileLies) {
  // A path longer than PATH_MAX from the root, made one name at a time.
  const std::string name(250, 'd');
  uint32_t dir = kRoot;
  std::string path;
  // Each step adds a slash and 250 characters, so the path ends at 20 * 251 = 5020 characters,
  // well past 4096.
  for (int i = 0; i < 20; ++i) {
    dir = mkdir(dir, name);
    path += "/" + name;
  }
  ASSERT_GT(path.size(), 4096u);
  EXPECT_EQ(model_.lookupPath(kRootUser, kRoot, path, SymlinkResolution::kResolve).value.inode,
            dir);
  EXPECT_EQ(model_.mkdir(kRootUser, dir, std::string(256, 'x'), 0755, 0).status,
            LyrStatus::kNameTooLong);
  EXPECT_EQ(model_.lookupPath(kRootUser, kRoot, path + "/" + std::string(256, 'x'),
                              SymlinkResolution::kResolve)
                .status,
            LyrStatus::kNameTooLong);
  // PATH_MAX is 4096 with the terminating null byte, which leaves 4095 characters for the longest
  // link target.
  EXPECT_TRUE(model_.symlink(kRootUser, kRoot, "longest", std::string(4095, 't')).ok());
  EXPECT_EQ(model_.symlink(kRootUser, kRoot, "too-long", std::string(4096, 't')).status,
            LyrStatus::kNameTooLong);
}

TEST_F(NamespaceModelTest, ExchangeSwapsLengthsAndTellsTheDataModel) {
  uint32_t a = mkfile(kRoot, "a", kUser);
  uint32_t b = mkfile(kRoot, "b", kUser);
  ASSERT_TRUE(model_.noteWrite(kUser, a, 5).ok());
  std::pair<uint32_t, uint32_t> swapped{0, 0};
  // The hook writes to a local variable by reference, so no exchange may run once this test body
  // has ended.
  model_.setDataExchangeHook([&](uint32_t x, uint32_t y) { swapped = {x, y}; });
  EXPECT_EQ(model_.exchangeData(kOther, a, b), LyrStatus::kPermissionDenied);
  EXPECT_EQ(model_.exchangeData(kUser, a, kRoot), LyrStatus::kIsADirectory);
  ASSERT_EQ(model_.exchangeData(kUser, a, b), LyrStatus::kOk);
  EXPECT_EQ(attr(a).length, 0u);
  EXPECT_EQ(attr(b).length, 5u);
  EXPECT_EQ(swapped, std::pair(a, b));
}

TEST_F(NamespaceModelTest, StatisticsCountInodesAndUsedSpace) {
  uint32_t f = mkfile(kRoot, "f");
  ASSERT_TRUE(model_.noteWrite(kRootUser, f, 4096).ok());
  VolumeStatistics stats = model_.statistics();
  // The root directory counts as an inode besides the file.
  EXPECT_EQ(stats.inodes, 2u);
  EXPECT_EQ(stats.totalSpace - stats.availableSpace, 4096u);
}

TEST_F(NamespaceModelTest, PathLookUpsResolveSymbolicLinksOnlyWhenAsked) {
  uint32_t d = mkdir(kRoot, "d");
  uint32_t f = mkfile(d, "f");
  ASSERT_TRUE(model_.symlink(kRootUser, kRoot, "abs", "/d").ok());
  // The path climbs from d to the root, follows "abs" to "/d" and finds f there. The result
  // carries the name of the last component.
  auto resolved = model_.lookupPath(kRootUser, d, "../abs/f", SymlinkResolution::kResolve);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value.inode, f);
  EXPECT_EQ(resolved.value.name, "f");
  // Unresolved, the link is an ordinary non-directory in the middle of a path, so the walk cannot
  // go on.
  EXPECT_EQ(model_.lookupPath(kRootUser, kRoot, "abs/f", SymlinkResolution::kDontResolve).status,
            LyrStatus::kNotADirectory);
  auto last = model_.lookupPath(kRootUser, kRoot, "abs", SymlinkResolution::kResolve);
  EXPECT_EQ(last.value.attributes.type, FileAttributes::kTypeSymlink);
  // The parent of the root is the root itself, so surplus ".." steps have no effect.
  EXPECT_EQ(model_.lookupPath(kRootUser, kRoot, "../../d", SymlinkResolution::kResolve).value.inode,
            d);
}

TEST_F(NamespaceModelTest, PathLookUpsStartAtTheGivenInodeWithOrWithoutALeadingSlash) {
  // A client that mounts a subfolder looks up "/f" from that subfolder's inode.
  uint32_t sub = mkdir(kRoot, "sub");
  // Both directories hold a file "f", so a look-up that started at the wrong place would return
  // the wrong inode instead of merely failing.
  uint32_t inner = mkfile(sub, "f");
  uint32_t outer = mkfile(kRoot, "f");
  for (const char* path : {"/f", "f", "//f"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(model_.lookupPath(kRootUser, sub, path, SymlinkResolution::kResolve).value.inode,
              inner);
    EXPECT_EQ(model_.lookupPath(kRootUser, kRoot, path, SymlinkResolution::kResolve).value.inode,
              outer);
  }
  // A path without any names yields the starting inode, here the subfolder and not the root of the
  // volume.
  EXPECT_EQ(model_.lookupPath(kRootUser, sub, "/", SymlinkResolution::kResolve).value.inode, sub);
}

TEST_F(NamespaceModelTest, CaseInsensitiveLookUpsPreferTheExactNameAndReturnTheStoredOne) {
  uint32_t d = mkdir(kRoot, "Docs");
  mkfile(d, "README");
  // Made after "README", so a search that took the first match regardless of case could return the
  // wrong file.
  uint32_t lower = mkfile(d, "readme");
  auto exact = model_.lookupPath(kRootUser, kRoot, "Docs/readme", SymlinkResolution::kResolve, true);
  EXPECT_EQ(exact.value.inode, lower);
  auto plain = model_.lookupPath(kRootUser, kRoot, "docs/README", SymlinkResolution::kResolve);
  EXPECT_EQ(plain.status, LyrStatus::kNoSuchFileOrDirectory);
  uint32_t only = mkfile(d, "Mixed");
  // Case is ignored in each component, directories included: "docs" finds "Docs" and "mIXED" finds
  // "Mixed". The stored spelling is returned, not the requested one.
  auto one = model_.lookupPath(kRootUser, kRoot, "docs/mIXED", SymlinkResolution::kResolve, true);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value.inode, only);
  EXPECT_EQ(one.value.name, "Mixed");
}

TEST_F(NamespaceModelTest, SupplementaryGroupsOfAUserApplyToItsRequests) {
  model_.setSupplementaryGroups(1000, {3000});
  uint32_t f = mkfile(kRoot, "f");
  // The uid argument of 0 is ignored because the mask names only gid and mode. With 0640 and group
  // 3000, the first user can read solely through the supplementary group; the second falls under
  // the last digit, 0, and is refused.
  ASSERT_TRUE(model_.setattr(kRootUser, f, kSetGid | kSetMode, 0640, 0, 3000, 0, 0).ok());
  EXPECT_EQ(model_.access(model_.identityFor(1000, 1000), f, kMayRead), LyrStatus::kOk);
  EXPECT_EQ(model_.access(model_.identityFor(1001, 1001), f, kMayRead),
            LyrStatus::kPermissionDenied);
}

TEST_F(NamespaceModelTest, ConcurrentCreatorsSeeOneNamespace) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All threads compete for the same file names, so for each name one creation succeeds and
        // the others find it taken. The result is ignored for that reason. The directory names
        // below contain the thread number and do not collide.
        model_.mknod(kRootUser, kRoot, "n" + std::to_string(i), 'f', 0644, 0, 0);
        model_.mkdir(kRootUser, kRoot, "t" + std::to_string(t) + "-" + std::to_string(i), 0755, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto listing = model_.readdir(kRootUser, kRoot);
  ASSERT_TRUE(listing.ok());
  // Two dot entries, 200 shared files and 4 * 200 directories make 1002. A duplicate or lost entry
  // would change the sum. The link count leaves out the files: 2 + 800 = 802.
  EXPECT_EQ(listing.value.size(), 2u + kPerThread + kThreads * kPerThread);
  EXPECT_EQ(attr(kRoot).nlink, 2u + kThreads * kPerThread);
}

}  // namespace
}  // namespace lyr::test
