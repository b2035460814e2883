// MetadataCache: the generation protocol (which late answers a put refuses), tombstones and
// their lifetime, prefix invalidation, owners, and the keys of paths.
#include "metadata/metadata_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/stats_registry.h"
#include "metadata/cache_key.h"
#include "metadata/metadata_cache_entries.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// The clock moves only through advance(), so expiry can be tested to the nanosecond. cache_ is
// built from clock_, and members are initialized in the order of declaration, so clock_ has to
// stay first.
class MetadataCacheTest : public ::testing::Test {
 protected:
  // The generation is the one the caller read before fetching its answer; false means that the
  // cache refused the put as too old.
  bool put(const std::string& key, uint64_t generation, std::chrono::microseconds timeout = 10s) {
    return cache_.put(key, "value of " + key, timeout, generation);
  }
  // False for an absent key, an expired entry and a tombstone alike; tests that need to tell them
  // apart look at size().
  bool valid(const std::string& key) { return cache_.get(key).has_value(); }
  void advance(std::chrono::nanoseconds step) { clock_.advance(step); }

  test::FakeClock clock_;
  MetadataCache<std::string> cache_{clock_};
};

// Each case: entries present before, then the generation G is read, then `change` runs; the late
// put of `key` with G is refused or stored, and a put with a generation read afterwards is
// always stored.
TEST_F(MetadataCacheTest, LatePutsLoseAgainstChangesOnTheirPath) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::function<void(MetadataCache<std::string>&)> change;
    // A std::string, since the attribute key contains a NUL: "/f", the NUL and "user.x" make the 9
    // bytes given with the literal.
    std::string key;
    bool stored;
  };
  const Case cases[] = {
      {"ancestor invalidated", {}, [](auto& c) { c.invalidate("/a"); }, "/a/b", false},
      {"key invalidated", {}, [](auto& c) { c.invalidate("/a/b"); }, "/a/b", false},
      {"descendant invalidated", {}, [](auto& c) { c.invalidate("/a/b"); }, "/a", true},
      {"sibling sharing the prefix", {}, [](auto& c) { c.invalidate("/a/b"); }, "/a/bc", true},
      {"ancestor replaced",
       {"/a"},
       [](auto& c) { c.put("/a", "new", 10s, c.generation()); },
       "/a/b",
       false},
      {"ancestor inserted by a fresh put",
       {},
       [](auto& c) {
         // A new entry does not raise the generation, so without this step /a would be stored with
         // G itself and would not be newer than the late put. Invalidating an unrelated key raises
         // the generation first.
         c.invalidate("/elsewhere");
         c.put("/a", "new", 10s, c.generation());
       },
       "/a/b",
       false},
      {"node key of an attribute",
       {},
       [](auto& c) { c.invalidate("/f"); },
       std::string("/f\0user.x", 9),
       false},
      {"root counts only for itself", {}, [](auto& c) { c.invalidate("/"); }, "/a", true},
      {"root itself", {}, [](auto& c) { c.invalidate("/"); }, "/", false},
      {"prefix over entries",
       {"/a", "/a/b"},
       [](auto& c) { c.invalidatePrefix("/a"); },
       "/a/b",
       false},
      {"prefix over no entries leaves nothing",
       {},
       [](auto& c) { c.invalidatePrefix("/a"); },
       "/a/b",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataCache<std::string> cache;
    // Generation 0 is accepted for all of them, because new entries leave the generation of the
    // fresh cache at 0.
    for (const std::string& key : c.before) ASSERT_TRUE(cache.put(key, "old", 10s, 0));
    const uint64_t before = cache.generation();
    c.change(cache);
    EXPECT_EQ(cache.put(c.key, "late", 10s, before), c.stored);
    EXPECT_EQ(cache.get(c.key), c.stored ? std::optional<std::string>("late") : std::nullopt);
    // The generation is read again here, after the change, so this put is accepted even where the
    // late one was refused.
    EXPECT_TRUE(cache.put(c.key, "fresh", 10s, cache.generation()));
    EXPECT_EQ(cache.get(c.key), "fresh");
  }
}

TEST_F(MetadataCacheTest, GenerationRisesOnChangesButNotOnNewEntries) {
  EXPECT_EQ(cache_.generation(), 0u);
  EXPECT_TRUE(put("/a", 0));
  EXPECT_EQ(cache_.generation(), 0u);
  // Generation 0 is still good enough, since the entry it replaces was stored with 0 as well.
  EXPECT_TRUE(put("/a", 0));  // replaces
  EXPECT_EQ(cache_.generation(), 1u);
  cache_.invalidate("/b");
  cache_.invalidatePrefix("/nothing");
  // The prefix call counts although it matched no entry: 1 after the replacement, 2 after
  // invalidate, 3 after invalidatePrefix.
  EXPECT_EQ(cache_.generation(), 3u);
}

TEST_F(MetadataCacheTest, PrefixInvalidationIsAPlainBytePrefix) {
  for (const char* key : {"/a/b", "/a/bc", "/a/b.txt", "/a/b/c", "/a/c", "/a"}) put(key, 0);
  cache_.invalidatePrefix("/a/b");
  // The path separator plays no part: /a/bc and /a/b.txt go as well, though they do not lie below
  // /a/b.
  for (const char* key : {"/a/b", "/a/bc", "/a/b.txt", "/a/b/c"}) EXPECT_FALSE(valid(key)) << key;
  EXPECT_TRUE(valid("/a/c"));
  EXPECT_TRUE(valid("/a"));
  cache_.invalidatePrefix("");
  EXPECT_FALSE(valid("/a"));
  // The empty prefix matches every key. All six entries remain as tombstones, which is why the
  // size does not fall.
  EXPECT_EQ(cache_.size(), 6u);
}

TEST_F(MetadataCacheTest, SelectiveInvalidationPicksByKeyAndValue) {
  cache_.put("/d/x", "keep", 10s, 0);
  cache_.put("/d/y", "drop", 10s, 0);
  cache_.put("/e", "drop", 10s, 0);
  // Prefix and predicate must both agree: /d/x survives by its value, /e by its key.
  cache_.invalidatePrefixIf("/d",
                            [](const std::string&, const std::string& v) { return v == "drop"; });
  EXPECT_TRUE(valid("/d/x"));
  EXPECT_FALSE(valid("/d/y"));
  EXPECT_TRUE(valid("/e"));
}

TEST_F(MetadataCacheTest, TombstonesMissAndLiveSixtySeconds) {
  // The result tells whether there was an entry to invalidate: false here, true for /kept below. A
  // tombstone is left in both cases.
  EXPECT_FALSE(cache_.invalidate("/gone"));
  const uint64_t afterFirst = cache_.generation();
  EXPECT_FALSE(valid("/gone"));
  EXPECT_EQ(cache_.size(), 1u);  // a read leaves the tombstone in place
  put("/kept", 0);
  EXPECT_TRUE(cache_.invalidate("/kept"));
  EXPECT_FALSE(valid("/kept"));

  advance(59s);
  cache_.removeExpired();
  EXPECT_EQ(cache_.size(), 2u);
  // afterFirst is 1, so this put comes with generation 0, from before the invalidation.
  EXPECT_FALSE(put("/gone", afterFirst - 1));  // still refuses older answers
  advance(1s);
  cache_.removeExpired();
  EXPECT_EQ(cache_.size(), 0u);
  // The same generation 0 that was refused at 59 s is accepted now. An answer that takes longer
  // than the tombstone lives is therefore no longer recognized as late.
  EXPECT_TRUE(put("/gone", 0));  // nothing left to refuse it
}

TEST_F(MetadataCacheTest, EntriesExpireAtTheirDeadline) {
  put("/zero", 0, 0us);
  EXPECT_FALSE(valid("/zero"));
  put("/ten", 0, 10s);
  // The deadline itself no longer belongs to the lifetime: one nanosecond before 10 s the entry is
  // served, at 10 s it is not. A timeout of 0 thus stores an entry that misses at once.
  advance(10s - 1ns);
  EXPECT_TRUE(valid("/ten"));
  advance(1ns);
  EXPECT_FALSE(valid("/ten"));
  EXPECT_EQ(cache_.size(), 2u);  // expired entries wait for the sweep
  cache_.removeExpired();
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(MetadataCacheTest, BatchGetAnswersEachKey) {
  put("/a", 0);
  cache_.invalidate("/b");
  // Answers come in the order of the keys; a tombstone and an unknown key both give an empty one.
  auto values = cache_.get<3>({"/a", "/b", "/c"});
  EXPECT_EQ(values[0], "value of /a");
  EXPECT_FALSE(values[1]);
  EXPECT_FALSE(values[2]);
}

TEST_F(MetadataCacheTest, EntriesWithAnOwnerServeOnlyThatCaller) {
  const CacheOwner alice{1000, 100};
  const CacheOwner bob{1001, 100};
  cache_.put("/private", "alice's", 10s, 0, alice);
  EXPECT_EQ(cache_.get("/private", alice), "alice's");
  EXPECT_FALSE(cache_.get("/private", bob));
  // Both numbers of the owner have to match, and a caller that names no owner misses, too.
  EXPECT_FALSE(cache_.get("/private", CacheOwner{1000, 101}));
  EXPECT_FALSE(cache_.get("/private"));
  // Bob's own answer replaces Alice's entry; the generation rules are the same for both.
  EXPECT_TRUE(cache_.put("/private", "bob's", 10s, cache_.generation(), bob));
  EXPECT_EQ(cache_.get("/private", bob), "bob's");
  EXPECT_FALSE(cache_.get("/private", alice));
}

TEST_F(MetadataCacheTest, LiveEntriesAreCounted) {
  // The counter is shared by the whole process, so the test compares with the value read
  // beforehand.
  auto& counter = StatsRegistry::instance().getCounter("objects.MetadataCache<std::string>::Entry");
  const uint64_t before = counter.load();
  {
    MetadataCache<std::string> cache;
    cache.put("/a", "x", 10s, 0);
    cache.invalidate("/b");
    // The tombstone of /b counts as an entry; both go with the cache at the end of the scope.
    EXPECT_EQ(counter.load(), before + 2);
  }
  EXPECT_EQ(counter.load(), before);
}

// Attributes are tagged with their inode: a change through one name reaches every name.
class TaggedCacheTest : public ::testing::Test {
 protected:
  static LookupCacheEntry attributesOf(uint32_t inode) {
    LookupCacheEntry entry;
    entry.result.inode = inode;
    return entry;
  }
  bool put(const std::string& key, uint32_t inode, uint64_t generation) {
    return cache_.put(key, attributesOf(inode), 10s, generation);
  }
  bool valid(const std::string& key) { return cache_.get(key).has_value(); }

  test::FakeClock clock_;
  MetadataCache<LookupCacheEntry> cache_{clock_};
};

TEST_F(TaggedCacheTest, InvalidatingANameBuriesEveryNameOfItsInode) {
  put("/a", 7, 0);
  put("/d/b", 7, 0);
  put("/c", 8, 0);
  cache_.put("/missing", LookupCacheEntry{LyrStatus::kNoSuchFileOrDirectory, {}}, 10s, 0);
  // The result lists the other names of the inode, without the one passed in. /missing holds an
  // error instead of attributes, so no inode ties it to the others.
  EXPECT_EQ(cache_.invalidateWithTag("/a"), std::vector<std::string>{"/d/b"});
  EXPECT_FALSE(valid("/a"));
  EXPECT_FALSE(valid("/d/b"));
  EXPECT_TRUE(valid("/c"));
  EXPECT_TRUE(valid("/missing"));
  // The tombstone of /a still names the inode: a second change reaches a name cached since.
  put("/d/b", 7, cache_.generation());
  EXPECT_EQ(cache_.tagOf("/a"), 7u);
  EXPECT_EQ(cache_.invalidateWithTag("/a"), std::vector<std::string>{"/d/b"});
  // A name that moved to another inode leaves the first one's names.
  put("/c", 7, cache_.generation());
  put("/c", 9, cache_.generation());
  // /d/b is already a tombstone from the call before and is still listed, because tombstones keep
  // their inode. /c is absent, since its last put moved it from inode 7 to 9.
  EXPECT_EQ(cache_.invalidateTag(7, "/a"), std::vector<std::string>{"/d/b"});
  EXPECT_TRUE(valid("/c"));
  // A key without an entry knows no inode.
  EXPECT_TRUE(cache_.invalidateWithTag("/never").empty());
}

TEST_F(TaggedCacheTest, AnAnswerFetchedBeforeTheInodeChangedIsRefusedUnderAnyName) {
  put("/a", 7, 0);
  const uint64_t before = cache_.generation();
  cache_.invalidateTag(7, "/a");
  // This name has neither entry nor tombstone, so the refusal comes from a stamp kept for inode 7
  // itself; inode 8 has none and its put with the same generation passes.
  EXPECT_FALSE(put("/fresh-name", 7, before));
  EXPECT_TRUE(put("/other-inode", 8, before));
  EXPECT_TRUE(put("/fresh-name", 7, cache_.generation()));
  // The stamp outlives the entries as long as a tombstone would, then goes.
  clock_.advance(61s);
  cache_.removeExpired();
  EXPECT_EQ(cache_.size(), 0u);
  // The generation refused above is accepted once the sweep has removed the stamp.
  EXPECT_TRUE(put("/fresh-name", 7, before));
}

TEST(CacheKeyTest, FoldsCaseOnlyWhenAsked) {
  const std::string upper = "/Dir/File\xC3\x89";  // É
  const std::string lower = "/dir/file\xC3\xA9";  // é
  EXPECT_EQ(CacheKey(upper, true).text(), CacheKey(lower, true).text());
  EXPECT_NE(CacheKey(upper, false).text(), CacheKey(lower, false).text());
  EXPECT_EQ(CacheKey(upper, false).text(), upper);
  EXPECT_EQ(CacheKey(upper, true).path(), upper);
  // Only the path part is folded; the attribute name keeps its capital X. The NUL between them
  // cannot occur in a path, so such a key never equals that of a file.
  EXPECT_EQ(xattrCacheKey(CacheKey(upper, true), "user.X"),
            lower + std::string(1, '\0') + "user.X");
}

TEST(CacheKeyTest, PathPairSplitsTheParentAndTheName) {
  struct Case {
    std::string path, parent, name;
  };
  for (const Case& c :
       {Case{"/a/b/c", "/a/b", "c"}, Case{"/x", "/", "x"}, Case{"/A/B", "/A", "B"}}) {
    PathPair pair(c.path, true);
    EXPECT_EQ(pair.node().path(), c.path);
    // The parent of /x is "/" rather than an empty text. Paths and names keep their case even with
    // folding switched on, and only text(), checked below, is folded.
    EXPECT_EQ(pair.parentPath(), c.parent);
    EXPECT_EQ(pair.parent().path(), c.parent);
    EXPECT_EQ(pair.name(), c.name);
  }
  const std::string mixed = "/A/B";
  PathPair folded(mixed, true);
  EXPECT_EQ(folded.parent().text(), "/a");
  EXPECT_EQ(folded.node().text(), "/a/b");
}

}  // namespace
}  // namespace lyr
