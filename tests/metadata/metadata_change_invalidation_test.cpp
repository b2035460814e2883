// What each kind of change notification drops from the attribute and ACL caches: one fixture of
// positive and negative entries, one table of notifications and the entries left valid.
#include "metadata/metadata_change_invalidation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// Keys of the fixture; those starting with "-" hold negative entries (status 3).
const std::vector<std::string> kAttributeKeys = {"/a/b", "/a/bc", "-/a/b/new", "/a/c",    "/d",
                                                 "/d/x", "-/d/y", "/d/x/y",    "-/d/x/z", "/dx"};
// Each of these is also a positive attribute key, so one notification can show an attribute
// dropped while the ACL of the same path stays.
const std::vector<std::string> kAclKeys = {"/a/b", "/a/bc", "/a/c", "/d/x"};

class MetadataChangeInvalidationTest : public ::testing::Test {
 protected:
  // Starts with all three options off; the cases that need others call configure again.
  void SetUp() override { configure(false, false, false); }
  void TearDown() override { gConfiguration.reset(); }

  // Builds a new global configuration instead of changing the old one, so options not named here
  // go back to their defaults and nothing leaks from one case to the next.
  static void configure(bool cacheAcls, bool dropSubtree, bool caseInsensitive) {
    gConfiguration = std::make_unique<Configuration>();
    gConfiguration->cacheAcls = cacheAcls;
    gConfiguration->dropCacheSubtreeOnExternalChanges = dropSubtree;
    gConfiguration->caseInsensitiveLookup = caseInsensitive;
  }

  // Can be called repeatedly on the same caches. The generation is read at each put, so an
  // invalidation made by an earlier case does not get the new entry refused as stale. A failing
  // ASSERT leaves this helper, not the calling test.
  void fill() {
    // The key is copied, not referenced, because the marker is cut off below: "-/d/y" is stored as
    // "/d/y" with a missing-file status.
    for (std::string key : kAttributeKeys) {
      LookupCacheEntry entry;
      if (key[0] == '-') {
        key.erase(0, 1);
        entry.status = LyrStatus::kNoSuchFileOrDirectory;
      }
      ASSERT_TRUE(attributes_.put(key, entry, 10s, attributes_.generation()));
    }
    for (const std::string& key : kAclKeys)
      ASSERT_TRUE(acls_.put(key, "acl", 10s, acls_.generation()));
  }

  // Negative entries count as valid too: get is expected to return them like positive ones until
  // they are dropped.
  std::set<std::string> validAttributes() {
    std::set<std::string> valid;
    for (std::string key : kAttributeKeys) {
      if (key[0] == '-') key.erase(0, 1);
      if (attributes_.get(key)) valid.insert(key);
    }
    return valid;
  }
  std::set<std::string> validAcls() {
    std::set<std::string> valid;
    for (const std::string& key : kAclKeys) {
      if (acls_.get(key)) valid.insert(key);
    }
    return valid;
  }
  // Turns a list of dropped keys into the set that must survive, with the "-" marker removed as in
  // fill. A dropped key that is not in the fixture has no effect on the result.
  static std::set<std::string> allBut(const std::vector<std::string>& keys,
                                      const std::set<std::string>& dropped) {
    std::set<std::string> rest;
    for (std::string key : keys) {
      if (key[0] == '-') key.erase(0, 1);
      if (!dropped.count(key)) rest.insert(key);
    }
    return rest;
  }

  MetadataCache<LookupCacheEntry> attributes_;
  MetadataCache<std::string> acls_;
};

TEST_F(MetadataChangeInvalidationTest, EachKindOfChangeDropsWhatItMakesStale) {
  struct Case {
    const char* name;
    bool cacheAcls;
    bool dropSubtree;
    // Filled in the order id, directory, path, change bits, and a last number that the cases leave
    // at 0.
    MetadataChangeNotification notification;
    std::set<std::string> droppedAttributes;
    std::set<std::string> droppedAcls;
  };
  // Path matching is by bytes: "/a/b" with 0x30 also takes "/a/bc", while 0x01 takes just the
  // negative "/a/b/new". A directory reaches direct children: "/d" with 0x02 drops "/d" and the
  // positive "/d/x", but keeps the negative "/d/y" and the deeper "/d/x/y". With the subtree
  // option the directory becomes a byte prefix, so even "/dx" goes.
  const Case cases[] = {
      {"move on a path, byte prefix",
       true,
       false,
       {1, "", "/a/b", 0x30, 0},
       {"/a/b", "/a/bc", "/a/b/new"},
       {"/a/b", "/a/bc"}},
      {"move without ACL caching",
       false,
       false,
       {1, "", "/a/b", 0x30, 0},
       {"/a/b", "/a/bc", "/a/b/new"},
       {}},
      {"creation drops only negative entries",
       true,
       false,
       {1, "", "/a/b", 0x01, 0},
       {"/a/b/new"},
       {}},
      {"length change keeps ACLs",
       true,
       false,
       {1, "", "/a/b", 0x08, 0},
       {"/a/b", "/a/bc", "/a/b/new"},
       {}},
      {"unknown bits drop ACLs", true, false, {1, "", "/a/c", 0x100, 0}, {"/a/c"}, {"/a/c"}},
      {"no bits on a path", true, false, {1, "", "/a/b", 0x00, 0}, {}, {}},
      {"creation in a directory", true, false, {1, "/d", "", 0x01, 0}, {"/d", "/d/y"}, {}},
      {"deletion in a directory", true, false, {1, "/d", "", 0x02, 0}, {"/d", "/d/x"}, {}},
      {"move out of a directory", true, false, {1, "/d", "", 0x10, 0}, {"/d"}, {}},
      {"permissions in a directory", true, false, {1, "/d", "", 0x04, 0}, {}, {}},
      {"directory with the subtree option",
       true,
       true,
       {1, "/d", "", 0x02, 0},
       {"/d", "/d/x", "/d/y", "/d/x/y", "/d/x/z", "/dx"},
       {"/d/x"}},
      {"neither path nor directory", true, true, {1, "", "", 0xff, 0}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.cacheAcls, c.dropSubtree, false);
    // The caches live across the loop, so this puts back what the previous case dropped.
    fill();
    invalidateForChange(c.notification, attributes_, acls_);
    // Comparing whole sets catches an entry dropped needlessly as well as one wrongly kept.
    EXPECT_EQ(validAttributes(), allBut(kAttributeKeys, c.droppedAttributes));
    EXPECT_EQ(validAcls(), allBut(kAclKeys, c.droppedAcls));
  }
}

TEST_F(MetadataChangeInvalidationTest, ALookupInFlightCannotStoreAnOlderAnswer) {
  fill();
  // Stands for the generation a lookup notes when it is sent; the notification arrives before its
  // answer is stored.
  const uint64_t before = attributes_.generation();
  invalidateForChange({1, "", "/a/b", 0x01, 0}, attributes_, acls_);
  EXPECT_FALSE(attributes_.put("/a/b/new", LookupCacheEntry{}, 10s, before));
  // A directory-only creation stamps the directory even when no child entry changes.
  const uint64_t beforeDirectory = attributes_.generation();
  invalidateForChange({1, "/e", "", 0x01, 0}, attributes_, acls_);
  // The fixture holds nothing at or below "/e", so the refusal can come only from the stamp on the
  // directory.
  EXPECT_FALSE(attributes_.put("/e/new", LookupCacheEntry{}, 10s, beforeDirectory));
}

TEST_F(MetadataChangeInvalidationTest, KeysAreFoldedWithCaseInsensitiveLookup) {
  configure(false, false, true);
  attributes_.put("/docs/a.txt", LookupCacheEntry{}, 10s, 0);
  // The stored key is already lower case and the notification's path is not, so the entry is found
  // only if that path is folded to "/docs/a.txt" first.
  invalidateForChange({1, "", "/Docs/A.TXT", 0x08, 0}, attributes_, acls_);
  EXPECT_FALSE(attributes_.get("/docs/a.txt"));
}

}  // namespace
}  // namespace lyr
