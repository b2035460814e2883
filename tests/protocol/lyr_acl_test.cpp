#include "protocol/lyr_acl.h"

#include <gtest/gtest.h>

namespace lyr {
namespace {

// A fresh ACL already carries the hash of its (empty) contents, so it compares equal to one built
// explicitly.
TEST(LyrAclTest, AFreshAclCarriesTheHashOfItsContents) {
  LyrAcl acl;
  LyrAcl built;
  built.setBaseWords(0, 0, 0, 0);
  built.updateHash();
  EXPECT_EQ(built.hash(), acl.hash());
  EXPECT_EQ(built, acl);
  EXPECT_NE(acl.hash(), 0u);
}

TEST(LyrAclTest, HashOfMinimalRwxRxRxMatchesKnownValue) {
  LyrAcl acl;
  acl.setBaseWords(7, 5, 5, 0);
  acl.updateHash();
  EXPECT_EQ(acl.hash(), 0x085a6c86f9043e73ULL);
}

TEST(LyrAclTest, HashCoversMaskEntryCountAndEveryEntryField) {
  LyrAcl minimal;
  minimal.setBaseWords(7, 5, 5, 0);
  minimal.updateHash();

  // A mask with no entries differs from the minimal ACL even when the mask is 0.
  LyrAcl maskOnly = minimal;
  maskOnly.setExtended(0, {});
  maskOnly.updateHash();
  EXPECT_NE(maskOnly.hash(), minimal.hash());

  const LyrAcl::Entry user{AclEntryType::kNamedUser, 1000, 7};
  LyrAcl withUser = minimal;
  withUser.setExtended(5, {user});
  withUser.updateHash();
  struct Case {
    const char* name;
    LyrAcl::Entry entry;
  };
  for (const Case& c : {Case{"type", {AclEntryType::kNamedGroup, 1000, 7}},
                        Case{"id", {AclEntryType::kNamedUser, 1001, 7}},
                        Case{"permissions", {AclEntryType::kNamedUser, 1000, 6}}}) {
    SCOPED_TRACE(c.name);
    LyrAcl changed = minimal;
    changed.setExtended(5, {c.entry});
    changed.updateHash();
    EXPECT_NE(changed.hash(), withUser.hash());
  }

  // Going back to minimal drops mask and entries from the hash.
  withUser.setMinimal();
  withUser.updateHash();
  EXPECT_EQ(withUser.hash(), minimal.hash());
  EXPECT_EQ(withUser.mask(), 0);
  EXPECT_TRUE(withUser.entries().empty());
}

}  // namespace
}  // namespace lyr
