#include "tests/cluster/chunk_model.h"
#include "tests/cluster/chunk_parity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <random>
#include <thread>

namespace lyr::test {
namespace {

constexpr uint32_t kBlock = kChunkBlockSize;

class ChunkModelTest : public ::testing::Test {
 protected:
  uint32_t now_ = 1000;
  NamespaceModel names_{NamespaceModel::Options{}, [this] { return now_; }};
  ChunkServers servers_{5, 20};  // chunks of 16 blocks
  ChunkModel model_{names_, servers_};
  const Identity kUser{1000, 1000, {}};

  uint32_t newFile(uint32_t parent = NamespaceModel::kRootInode, const char* name = "f") {
    auto entry = names_.mknod(rootIdentity(), parent, name, 'f', 0666, 0, 0);
    EXPECT_TRUE(entry.ok());
    return entry.value.inode;
  }
  uint64_t lengthOf(uint32_t inode) { return names_.getattr(inode).value.length; }
};

TEST_F(ChunkModelTest, WriteLocks) {
  uint32_t file = newFile();
  auto first = model_.writeChunk(file, 0, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first.value.lockId, 0u);
  EXPECT_EQ(first.value.chunkVersion, 1u);
  ASSERT_EQ(first.value.locations.size(), 1u);
  EXPECT_EQ(first.value.locations[0].chunkPart, ChunkPart::standard());
  uint32_t lock = first.value.lockId;
  uint64_t chunkId = first.value.chunkId;

  struct Case {
    const char* name;
    uint32_t lockId;
    LyrStatus expected;
  };
  for (const Case& c : std::vector<Case>{{"another writer", 0, LyrStatus::kChunkLocked},
                                         {"mismatched id", lock + 1, LyrStatus::kWrongLockId},
                                         {"same lock goes on", lock, LyrStatus::kOk}}) {
    SCOPED_TRACE(c.name);
    auto result = model_.writeChunk(file, 0, c.lockId);
    EXPECT_EQ(result.status, c.expected);
    if (result.ok()) {
      EXPECT_EQ(result.value.lockId, lock);
      EXPECT_EQ(result.value.chunkVersion, 1u);
    }
  }
  EXPECT_EQ(model_.writeChunkEnd(chunkId, lock + 1, file, 10, false), LyrStatus::kWrongLockId);
  EXPECT_EQ(model_.writeChunkEnd(chunkId + 9, lock, file, 10, false), LyrStatus::kNoSuchChunk);
  EXPECT_EQ(model_.writeChunkEnd(chunkId, lock, file, 10, false), LyrStatus::kOk);
  // The same unlock sent again (its reply was lost) is answered as before; another id is not.
  EXPECT_EQ(model_.writeChunkEnd(chunkId, lock, file, 10, false), LyrStatus::kOk);
  EXPECT_EQ(model_.writeChunkEnd(chunkId, lock + 1, file, 10, false), LyrStatus::kWrongLockId);
  EXPECT_EQ(model_.writeChunk(file, 0, lock).status, LyrStatus::kWrongLockId);  // no lock now

  // A new lock on an existing chunk: a new id and a new version, in the store too.
  auto again = model_.writeChunk(file, 0, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value.lockId, lock);
  EXPECT_EQ(again.value.chunkId, chunkId);
  EXPECT_EQ(again.value.chunkVersion, 2u);
  int server = *servers_.indexOf(again.value.locations[0].address);
  EXPECT_EQ(servers_.store().version({server, chunkId, ChunkPart::standard()}), 2u);
}

// A writer that lost the reply to its lock never learns the lock id: once the lock is older
// than the expiry, the next writer gets the chunk; until then, and for its holder, it stays.
TEST_F(ChunkModelTest, AnUnrenewedWriteLockGoesToTheNextWriter) {
  uint32_t file = newFile();
  model_.setLockExpiry(std::chrono::milliseconds(200));
  auto lost = model_.writeChunk(file, 0, 0);
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(model_.writeChunk(file, 0, 0).status, LyrStatus::kChunkLocked);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(model_.writeChunk(file, 0, lost.value.lockId).ok());  // its holder renews it
  EXPECT_EQ(model_.writeChunk(file, 0, 0).status, LyrStatus::kChunkLocked);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto next = model_.writeChunk(file, 0, 0);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.value.lockId, lost.value.lockId);
  EXPECT_EQ(next.value.chunkVersion, lost.value.chunkVersion + 1);
  EXPECT_EQ(model_.writeChunkEnd(lost.value.chunkId, lost.value.lockId, file, 10, false),
            LyrStatus::kWrongLockId);
}

TEST_F(ChunkModelTest, WriteEndRaisesLengthAndModificationTime) {
  uint32_t file = newFile();
  struct Case {
    uint64_t end;
    bool keepMtime;
    uint64_t length;
    bool mtimeMoves;
  };
  for (const Case& c : std::vector<Case>{{5000, false, 5000, true}, {7000, true, 7000, false},
                                         {100, false, 7000, true}, {0, false, 7000, false}}) {
    SCOPED_TRACE(c.end);
    auto lock = model_.writeChunk(file, 0, 0);
    ASSERT_TRUE(lock.ok());
    uint32_t before = names_.getattr(file).value.mtime;
    now_ += 10;
    EXPECT_EQ(model_.writeChunkEnd(lock.value.chunkId, lock.value.lockId, file, c.end, c.keepMtime),
              LyrStatus::kOk);
    EXPECT_EQ(lengthOf(file), c.length);
    EXPECT_EQ(names_.getattr(file).value.mtime != before, c.mtimeMoves);
  }
}

TEST_F(ChunkModelTest, ReadLookUpGivesHolesLayoutsAndEditedLocations) {
  uint32_t directory = names_.mkdir(rootIdentity(), NamespaceModel::kRootInode, "d", 0777, 0).value.inode;
  uint32_t plain = newFile();
  uint32_t coded = newFile(directory, "coded");
  uint32_t own = newFile(directory, "own");
  model_.setDefaultLayout(ChunkLayout::plainCopies(2));
  model_.setLayout(directory, ChunkLayout::erasure(3, 2));
  model_.setLayout(own, ChunkLayout::erasure(2, 1));

  for (uint32_t inode : {plain, coded, own}) ASSERT_TRUE(model_.writeChunk(inode, 1, 0).ok());
  auto hole = model_.readChunk(plain, 0);
  ASSERT_TRUE(hole.ok());
  EXPECT_EQ(hole.value.chunkId, 0u);
  EXPECT_TRUE(hole.value.locations.empty());

  struct Case {
    uint32_t inode;
    std::vector<ChunkPart> parts;
  };
  for (const Case& c : std::vector<Case>{
           {plain, ChunkLayout::plainCopies(2).parts()},
           {coded, ChunkLayout::erasure(3, 2).parts()},
           {own, ChunkLayout::erasure(2, 1).parts()}}) {
    SCOPED_TRACE(c.inode);
    auto info = model_.readChunk(c.inode, 1);
    ASSERT_TRUE(info.ok());
    EXPECT_NE(info.value.chunkId, 0u);
    std::vector<ChunkPart> parts;
    std::set<NetworkAddress> addresses;
    for (const auto& location : info.value.locations) {
      parts.push_back(location.chunkPart);
      addresses.insert(location.address);
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(addresses.size(), parts.size());  // every part on its own server
  }

  LocationEdit edit;
  edit.reverse = true;
  edit.drop = {ChunkPart::erasureData(3, 1)};
  edit.duplicate = {ChunkPart::erasureParity(3, 0)};
  model_.setLocationEdit(coded, edit);
  std::vector<ChunkPart> parts;
  for (const auto& location : model_.readChunk(coded, 1).value.locations) parts.push_back(location.chunkPart);
  EXPECT_EQ(parts, (std::vector<ChunkPart>{ChunkPart::erasureParity(3, 1), ChunkPart::erasureParity(3, 0),
                                           ChunkPart::erasureParity(3, 0), ChunkPart::erasureData(3, 2),
                                           ChunkPart::erasureData(3, 0)}));

  uint32_t wide = newFile(NamespaceModel::kRootInode, "wide");
  model_.setLayout(wide, ChunkLayout::erasure(4, 2));
  EXPECT_EQ(model_.writeChunk(wide, 0, 0).status, LyrStatus::kNotEnoughChunkServers);
  EXPECT_EQ(model_.readChunk(directory, 0).status, LyrStatus::kIsADirectory);
  EXPECT_EQ(model_.readChunk(999, 0).status, LyrStatus::kNoSuchFileOrDirectory);
}

// Writes `data` as chunk 0 of `inode` straight into the store, as a client would.
void fill(ChunkModel& model, ChunkServers& servers, uint32_t inode, const std::vector<uint8_t>& data) {
  auto lock = model.writeChunk(inode, 0, 0);
  ASSERT_TRUE(lock.ok());
  auto record = *model.chunk(inode, 0);
  storeChunk(servers.store(), record.chunkId, record.version, record.layout, record.servers, data);
  ASSERT_EQ(model.writeChunkEnd(lock.value.chunkId, lock.value.lockId, inode, data.size(), false), LyrStatus::kOk);
}

TEST_F(ChunkModelTest, TruncationOfPlainCopiesIsDoneByTheMaster) {
  model_.setDefaultLayout(ChunkLayout::plainCopies(2));
  uint32_t file = newFile();
  std::vector<uint8_t> data(5 * kBlock, 0x5A);
  fill(model_, servers_, file, data);
  ASSERT_TRUE(model_.writeChunk(file, 2, 0).ok());  // a later chunk, left locked
  EXPECT_EQ(model_.truncate(kUser, file, 100).status, LyrStatus::kChunkLocked);
  auto later = *model_.chunk(file, 2);
  ASSERT_EQ(model_.writeChunkEnd(later.chunkId, later.lockId, file, 0, false), LyrStatus::kOk);

  auto result = model_.truncate(kUser, file, kBlock + 100);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value.lockId, 0u);
  EXPECT_EQ(result.value.attributes.length, kBlock + 100);
  EXPECT_EQ(lengthOf(file), kBlock + 100);
  EXPECT_FALSE(model_.chunk(file, 2));
  auto record = *model_.chunk(file, 0);
  EXPECT_EQ(record.version, 2u);  // cut: a new version
  for (int server : record.servers) {
    ChunkPartKey key{server, record.chunkId, ChunkPart::standard()};
    EXPECT_EQ(servers_.store().length(key), kBlock + 100);
    EXPECT_EQ(servers_.store().version(key), 2u);
  }
  EXPECT_TRUE(servers_.verifyParity(record.chunkId).ok());
}

TEST_F(ChunkModelTest, TruncationInsideAStripeTakesTheLockForm) {
  model_.setDefaultLayout(ChunkLayout::erasure(3, 2));
  uint32_t file = newFile();
  std::vector<uint8_t> data(8 * kBlock + 5);
  std::mt19937 random(3);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  fill(model_, servers_, file, data);

  // At a stripe boundary the master does it alone.
  uint32_t other = newFile(NamespaceModel::kRootInode, "g");
  fill(model_, servers_, other, data);
  auto atBoundary = model_.truncate(kUser, other, 6 * kBlock);
  ASSERT_TRUE(atBoundary.ok());
  EXPECT_EQ(atBoundary.value.lockId, 0u);
  EXPECT_TRUE(servers_.verifyParity(model_.chunk(other, 0)->chunkId).ok());

  uint64_t length = 4 * kBlock + 10;  // inside stripe 1
  auto result = model_.truncate(kUser, file, length);
  ASSERT_TRUE(result.ok());
  ASSERT_NE(result.value.lockId, 0u);
  EXPECT_EQ(result.value.currentLength, data.size());
  EXPECT_EQ(model_.writeChunk(file, 0, 0).status, LyrStatus::kChunkLocked);

  // The client rewrites the cut stripe under the truncation's lock; its write end leaves the
  // length alone.
  auto write = model_.writeChunk(file, 0, result.value.lockId);
  ASSERT_TRUE(write.ok());
  auto record = *model_.chunk(file, 0);
  std::vector<uint8_t> kept(data.begin(), data.begin() + static_cast<ptrdiff_t>(length));
  kept.resize(6 * kBlock, 0);
  storeChunk(servers_.store(), record.chunkId, record.version, record.layout, record.servers, kept);
  EXPECT_EQ(model_.writeChunkEnd(record.chunkId, result.value.lockId, file, 6 * kBlock, false), LyrStatus::kOk);
  EXPECT_EQ(model_.truncateEnd(kUser, file, length, result.value.lockId + 1).status, LyrStatus::kWrongLockId);
  auto done = model_.truncateEnd(kUser, file, length, result.value.lockId);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value.length, length);
  EXPECT_EQ(lengthOf(file), length);
  EXPECT_TRUE(servers_.verifyParity(record.chunkId).ok());
  for (size_t i = 0; i < record.servers.size(); ++i) {
    ChunkPart part = record.layout.parts()[i];
    EXPECT_LE(servers_.store().length({record.servers[i], record.chunkId, part}), part.getLength(length));
  }
  EXPECT_TRUE(model_.writeChunk(file, 0, 0).ok());  // unlocked again
}

std::vector<ChunkPart> partsOf(const std::vector<ChunkPartWithAddress>& locations) {
  std::vector<ChunkPart> parts;
  for (const auto& location : locations) parts.push_back(location.chunkPart);
  return parts;
}

// A killed server is left out of every answer at once. The next write lock moves its part to
// a spare server, rebuilt from the other parts, and raises the version of the parts it wrote;
// the stale part is gone when the server returns.
TEST_F(ChunkModelTest, AKilledServersPartMovesToASpareServerAtTheNextWriteLock) {
  for (const ChunkLayout& layout : {ChunkLayout::plainCopies(2), ChunkLayout::erasure(2, 1)}) {
    SCOPED_TRACE(layout.toString());
    uint32_t file = newFile(NamespaceModel::kRootInode, layout.toString().c_str());
    model_.setLayout(file, layout);
    std::vector<uint8_t> data(5 * kBlock + 99);
    std::mt19937 random(7);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    fill(model_, servers_, file, data);
    ChunkRecord before = *model_.chunk(file, 0);
    const ChunkPart part = layout.parts()[0];
    const ChunkPartKey lostKey{before.servers[0], before.chunkId, part};
    auto lostBlock = servers_.store().block(lostKey, 0);
    servers_.server(before.servers[0]).kill();

    std::vector<ChunkPart> rest = layout.parts();
    rest.erase(rest.begin());
    EXPECT_EQ(partsOf(model_.readChunk(file, 0).value.locations), rest);

    auto lock = model_.writeChunk(file, 0, 0);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock.value.chunkVersion, before.version + 1);
    EXPECT_EQ(partsOf(lock.value.locations), layout.parts());
    ChunkRecord after = *model_.chunk(file, 0);
    EXPECT_EQ(std::count(before.servers.begin(), before.servers.end(), after.servers[0]), 0);
    const ChunkPartKey movedKey{after.servers[0], before.chunkId, part};
    EXPECT_EQ(servers_.store().version(movedKey), after.version);
    ASSERT_NE(servers_.store().block(movedKey, 0), nullptr);
    EXPECT_TRUE(servers_.store().block(movedKey, 0)->data == lostBlock->data);
    EXPECT_FALSE(servers_.store().hasPart(lostKey));
    EXPECT_TRUE(servers_.verifyParity(before.chunkId).ok());
    EXPECT_EQ(model_.writeChunkEnd(lock.value.chunkId, lock.value.lockId, file, data.size(), false),
              LyrStatus::kOk);
    servers_.server(before.servers[0]).restart();
    EXPECT_EQ(partsOf(model_.readChunk(file, 0).value.locations), layout.parts());
  }
}

// With no spare server the lock answers the parts that remain. A server that comes back is
// listed again for the parts it holds at the current version only.
TEST_F(ChunkModelTest, AReturningServerServesOnlyTheCurrentParts) {
  uint32_t file = newFile();
  model_.setLayout(file, ChunkLayout::erasure(3, 2));  // every one of the five servers
  ASSERT_TRUE(model_.writeChunk(file, 0, 0).ok());
  auto untouched = model_.writeChunk(file, 1, 0);
  ASSERT_TRUE(untouched.ok());
  const int victim = model_.chunk(file, 0)->servers[1];
  servers_.server(victim).kill();

  auto relock = model_.writeChunk(file, 0, model_.chunk(file, 0)->lockId);
  ASSERT_TRUE(relock.ok());
  EXPECT_EQ(relock.value.chunkVersion, 2u);
  std::vector<ChunkPart> rest = ChunkLayout::erasure(3, 2).parts();
  rest.erase(rest.begin() + 1);
  EXPECT_EQ(partsOf(relock.value.locations), rest);

  servers_.server(victim).restart();
  EXPECT_EQ(partsOf(model_.readChunk(file, 0).value.locations), rest);
  EXPECT_EQ(partsOf(model_.readChunk(file, 1).value.locations), ChunkLayout::erasure(3, 2).parts());
  EXPECT_EQ(servers_.store().version({victim, relock.value.chunkId, ChunkLayout::erasure(3, 2).parts()[1]}),
            1u);
}

// A write lock of a chunk whose listed parts cannot hold it is refused with the temporary
// "Chunk lost", and nothing changes; once a server returns the chunk is locked as before.
TEST_F(ChunkModelTest, AChunkWithTooFewPartsLeftIsLostUntilAServerReturns) {
  struct Case {
    ChunkLayout layout;
    size_t killed;  // servers of the first parts
  };
  for (const Case& c : std::vector<Case>{{ChunkLayout::plainCopies(1), 1}, {ChunkLayout::erasure(2, 1), 2}}) {
    SCOPED_TRACE(c.layout.toString());
    uint32_t file = newFile(NamespaceModel::kRootInode, c.layout.toString().c_str());
    model_.setLayout(file, c.layout);
    auto first = model_.writeChunk(file, 0, 0);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(model_.writeChunkEnd(first.value.chunkId, first.value.lockId, file, 1, false), LyrStatus::kOk);
    const std::vector<int> holders = model_.chunk(file, 0)->servers;
    for (size_t i = 0; i < c.killed; ++i) servers_.server(holders[i]).kill();
    EXPECT_EQ(model_.writeChunk(file, 0, 0).status, LyrStatus::kChunkLost);
    EXPECT_EQ(model_.chunk(file, 0)->lockId, 0u);
    EXPECT_EQ(model_.chunk(file, 0)->version, 1u);
    for (size_t i = 0; i < c.killed; ++i) servers_.server(holders[i]).restart();
    auto again = model_.writeChunk(file, 0, 0);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value.locations.size(), c.layout.parts().size());
    ASSERT_EQ(model_.writeChunkEnd(again.value.chunkId, again.value.lockId, file, 1, false), LyrStatus::kOk);
  }
}

// A hung server stays listed for the silent-server time-out and counts as lost afterwards; one
// whose client connections were only closed stays listed. A version change while it is hung
// does not reach it, so once it answers again it no longer serves that chunk.
TEST_F(ChunkModelTest, AHungServerIsListedUntilTheSilentServerTimeOut) {
  model_.setSilentServerTimeout(std::chrono::milliseconds(300));
  uint32_t file = newFile();
  model_.setLayout(file, ChunkLayout::plainCopies(2));
  auto first = model_.writeChunk(file, 0, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(model_.writeChunkEnd(first.value.chunkId, first.value.lockId, file, 1, false), LyrStatus::kOk);
  const std::vector<int> holders = model_.chunk(file, 0)->servers;
  auto listed = [&] { return model_.readChunk(file, 0).value.locations.size(); };

  servers_.server(holders[0]).closeConnections();
  EXPECT_EQ(listed(), 2u);
  servers_.server(holders[0]).hang();
  EXPECT_EQ(listed(), 2u);
  auto during = model_.writeChunk(file, 0, 0);  // a new version, which the hung server misses
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during.value.locations.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(listed(), 1u);
  servers_.server(holders[0]).resume();
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(servers_.store().version({holders[0], during.value.chunkId, ChunkPart::standard()}), 1u);
}

}  // namespace
}  // namespace lyr::test
