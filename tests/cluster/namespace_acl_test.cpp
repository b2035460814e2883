// ACLs in the namespace model decide permissions as POSIX ACLs do on Linux: the text a client
// sends is read and written back in its canonical form, named entries count under the mask,
// chmod moves the mask, and a directory's default ACL replaces the umask of what is made in it.
#include <gtest/gtest.h>

#include "tests/cluster/namespace_model.h"

namespace lyr::test {
namespace {

constexpr uint32_t kRoot = NamespaceModel::kRootInode;
// Each identity is uid, gid and further groups. kGroupMember belongs to the owning group 1000 by
// its gid, kNamedGroupMember reaches group 5000 only through its extra group, and kStranger
// matches no user or group entry used below.
const Identity kOwner{1000, 1000, {}};
const Identity kNamedUser{2000, 2000, {}};
const Identity kGroupMember{3000, 1000, {}};
const Identity kNamedGroupMember{4000, 4000, {5000}};
const Identity kStranger{6000, 6000, {}};

class NamespaceAclTest : public ::testing::Test {
 protected:
  // Creates the file as kOwner. A failed creation is reported but does not stop the test, so later
  // checks may fail as a consequence.
  uint32_t mkfile(uint32_t parent, const std::string& name, uint16_t mode, uint16_t umask = 0) {
    auto made = model_.mknod(kOwner, parent, name, 'f', mode, umask, 0);
    EXPECT_TRUE(made.ok()) << name;
    return made.value.inode;
  }
  bool may(const Identity& who, uint32_t inode, uint8_t mask) {
    return model_.access(who, inode, mask) == LyrStatus::kOk;
  }
  uint16_t mode(uint32_t inode) { return model_.getattr(inode).value.mode; }

  NamespaceModel model_;
};

TEST_F(NamespaceAclTest, NamedEntriesCountUnderTheMaskAndChmodMovesIt) {
  uint32_t f = mkfile(kRoot, "f", 0640);
  // The file's mode becomes owner 6, mask 6, others 0, although the owning group's own entry is
  // only 4.
  ASSERT_EQ(model_.setAcl(kOwner, f, AclType::kAccess,
                          "X/u::6/g::4/o::0/f::0/m::6/u:2000:6/g:5000:4"),
            LyrStatus::kOk);
  EXPECT_EQ(mode(f), 0660);  // the group bits are the mask
  struct Case {
    const Identity* who;
    uint8_t mask;
    bool allowed;
  } cases[] = {
      {&kOwner, kMayRead | kMayWrite, true},
      {&kNamedUser, kMayRead | kMayWrite, true},
      {&kGroupMember, kMayRead, true},
      {&kGroupMember, kMayWrite, false},  // the owning group's entry, not the mask
      {&kNamedGroupMember, kMayRead, true},
      {&kNamedGroupMember, kMayWrite, false},
      {&kStranger, kMayRead, false},
  };
  // User 2000 gets 6 under mask 6, so both read and write; group 5000 gets 4 under mask 6, so read
  // only.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.who->uid << " mask " << int(c.mask));
    EXPECT_EQ(may(*c.who, f, c.mask), c.allowed);
  }

  // The new group digit 4 becomes the mask: user 2000 keeps its entry 6 but is left with 6 & 4 =
  // 4, read without write.
  ASSERT_TRUE(model_.setattr(kOwner, f, kSetMode, 0640, 0, 0, 0, 0).ok());
  EXPECT_FALSE(may(kNamedUser, f, kMayWrite));
  EXPECT_TRUE(may(kNamedUser, f, kMayRead));
  EXPECT_EQ(model_.getAcl(kStranger, f, AclType::kAccess).value,
            "X/u::6/g::4/o::0/f::0/m::4/u:2000:6/g:5000:4");
  auto permissions = model_.getPermissions(kOwner, f).value;
  EXPECT_EQ(permissions.aclFlags, 1u);
  EXPECT_FALSE(permissions.accessAcl.isMinimal());
  EXPECT_EQ(permissions.accessAcl.mask(), 4);

  // Without the ACL, user 2000 falls under others, whose bits are 0.
  ASSERT_EQ(model_.deleteAcl(kOwner, f, AclType::kAccess), LyrStatus::kOk);
  EXPECT_FALSE(may(kNamedUser, f, kMayRead));
  EXPECT_EQ(model_.getAcl(kOwner, f, AclType::kAccess).status, LyrStatus::kAttributeNotFound);
}

TEST_F(NamespaceAclTest, RefusalsAndMinimalAcls) {
  uint32_t f = mkfile(kRoot, "f", 0644);
  EXPECT_EQ(model_.setAcl(kStranger, f, AclType::kAccess, "X/u::7/g::7/o::7/f::0"),
            LyrStatus::kOperationNotPermitted);
  // Only directories can have a default ACL, so even the owner is refused on a file.
  EXPECT_EQ(model_.setAcl(kOwner, f, AclType::kDefault, "X/u::7/g::7/o::7/f::0"),
            LyrStatus::kPermissionDenied);
  EXPECT_EQ(model_.setAcl(kOwner, f, AclType::kAccess, "u::rwx"), LyrStatus::kInvalidArgument);
  // A minimal ACL is the mode: nothing is kept besides it.
  ASSERT_EQ(model_.setAcl(kOwner, f, AclType::kAccess, "X/u::7/g::5/o::0/f::0"), LyrStatus::kOk);
  EXPECT_EQ(mode(f), 0750);
  EXPECT_EQ(model_.getAcl(kOwner, f, AclType::kAccess).status, LyrStatus::kAttributeNotFound);
  EXPECT_EQ(model_.getPermissions(kOwner, f).value.aclFlags, 0u);
}

TEST_F(NamespaceAclTest, DefaultAclReplacesTheUmaskOfNewNodes) {
  auto d = model_.mkdir(kOwner, kRoot, "d", 0755, 022);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(model_.setAcl(kOwner, d.value.inode, AclType::kDefault,
                          "X/u::7/g::7/o::0/f::0/m::7/g:5000:7"),
            LyrStatus::kOk);
  // The umask alone would make 0666 into 0644. Instead the requested mode limits the inherited
  // entries: owner 7 & 6 = 6, mask 7 & 6 = 6, others 0 & 6 = 0, so 0660.
  uint32_t f = mkfile(d.value.inode, "f", 0666, 022);
  EXPECT_EQ(mode(f), 0660);
  EXPECT_TRUE(may(kNamedGroupMember, f, kMayRead | kMayWrite));
  EXPECT_FALSE(may(kStranger, f, kMayRead));
  // A file takes its access ACL from the directory's default but carries no default of its own.
  EXPECT_EQ(model_.getAcl(kOwner, f, AclType::kDefault).status, LyrStatus::kAttributeNotFound);

  auto sub = model_.mkdir(kOwner, d.value.inode, "sub", 0750, 022);
  ASSERT_TRUE(sub.ok());
  // The umask would give 0750 here too, so the inherited text and the named group's access below
  // are what prove the inheritance.
  EXPECT_EQ(mode(sub.value.inode), 0750);
  EXPECT_EQ(model_.getAcl(kOwner, sub.value.inode, AclType::kDefault).value,
            "X/u::7/g::7/o::0/f::0/m::7/g:5000:7");
  // The mask is 7 & 5 = 5, which leaves group 5000 read and execute.
  EXPECT_TRUE(may(kNamedGroupMember, sub.value.inode, kMayRead | kMayExecute));
}

}  // namespace
}  // namespace lyr::test
