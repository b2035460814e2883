// Opens and the readers they take: prepared readers never older than this client's writes, and
// an open waiting for its reader holds up no other file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/gauge_registry.h"
#include "core/stats_registry.h"
#include "protocol/namespace_messages.h"
#include "protocol/namespace_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/support/eventually.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

uint64_t prefetchCounter(const std::string& name) {
  return StatsRegistry::instance().getCounter("ChunkPrefetch." + name).load();
}

// The file's bytes through the descriptor, read until a read returns none.
std::vector<uint8_t> readAll(DataService& service, uint64_t descriptor) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (uint64_t n; (n = service.pread(descriptor, bytes.size(), sizeof buffer, buffer)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// A reader of the next file in a numbered sequence is prepared while this client's write to
// that file is buffered; the write is out before the file is opened. The open reads what was
// written, through a reader of its own: whatever the prepared one fetched may be older.
TEST(DataServiceOpenTest, ReaderPreparedWhileWritesWerePendingIsNotHandedOver) {
  DataServiceHarness h({.cluster = {.arguments = {"--prefetch-patterns=/seq_*.dat/",
                                                  "--prefetch-files=1"},
                                    .adjust = {}},
                        .clientReaders = true});
  const std::vector<uint8_t> before(5000, 'o');
  const std::vector<uint8_t> after(9000, 'n');  // longer: the old length would show too
  const uint64_t first = h.open("seq_0001.dat", 0x03);
  h.service().pwrite(first, 0, before.size(), before.data());
  ASSERT_FALSE(h.service().fdatasync(first, SyncMode::kWait));
  // The writer reaches the file through another name (a hard link, as far as the service can
  // tell): an open by the sequence's own name would keep the next file from being prepared.
  const uint32_t inode = h.inodeOf("seq_0002.dat");
  const uint64_t writer = h.service().open(inode, "/link", 0x03, 0, 7).descriptor;
  h.service().pwrite(writer, 0, before.size(), before.data());
  ASSERT_FALSE(h.service().fdatasync(writer, SyncMode::kWait));

  h.service().pwrite(writer, 0, after.size(), after.data());  // not waited for
  // The first read of the sequence's first file has the next one prepared.
  const uint64_t asked = prefetchCounter("requests.total");
  const uint64_t used = prefetchCounter("readers.used");
  const size_t lookups = h.requests(cltoma::lookupPath::kType).size();
  const uint64_t sequence = h.open("seq_0001.dat", 0x01);
  uint8_t byte = 0;
  ASSERT_EQ(h.service().pread(sequence, 0, 1, &byte), 1u);
  // Its preparation looked the file up at the master and has ended.
  ASSERT_TRUE(eventually([&] {
    return h.requests(cltoma::lookupPath::kType).size() > lookups &&
           prefetchCounter("requests.total") > asked &&
           GaugeRegistry::instance().gauge("ChunkPrefetch.requests.pending").value() == 0;
  })) << "nothing was prepared";

  ASSERT_FALSE(h.service().fdatasync(writer, SyncMode::kWait));
  ASSERT_EQ(h.cluster().fileData(inode), after);
  const uint64_t next = h.open("seq_0002.dat", 0x01);
  EXPECT_EQ(readAll(h.service(), next), after);
  EXPECT_EQ(prefetchCounter("readers.used"), used) << "the prepared reader was handed over";
}

// While an open waits for its reader, reads of other files and the lock listing go on.
TEST(DataServiceOpenTest, OtherFilesAnswerWhileAnOpenWaitsForItsReader) {
  DataServiceHarness* harness = nullptr;
  uint64_t other = 0;
  std::thread others;  // joined once the open is done: it may wait for the open
  bool othersAnswered = false;
  DataServiceHarness h({.beforeReader = [&](const std::string& path) {
    if (path != "/slow") return;
    std::packaged_task<void()> task([&] {
      uint8_t byte = 0;
      harness->service().pread(other, 0, 1, &byte);
      harness->service().lockSpecialFileEntries();
      harness->service().openFilesSpecialFileEntries();
    });
    std::future<void> done = task.get_future();
    others = std::thread(std::move(task));
    othersAnswered = done.wait_for(10s) == std::future_status::ready;
  }});
  harness = &h;
  other = h.open("other");
  const uint8_t byte = 7;
  h.service().pwrite(other, 0, 1, &byte);
  h.open("slow");
  others.join();
  EXPECT_TRUE(othersAnswered) << "other files waited for the open's reader";
}

}  // namespace
}  // namespace lyr::test
