// The read path against the local test cluster's chunk servers over loopback, in one run:
// sequential 1 MiB reads through a file reader (plain copies, 4+2 erasure coding, 4+2 with a data
// part missing) against a bare pipelined reader of the same plain chunks from the same servers;
// bytes fetched from the servers per byte delivered; random 4 KiB reads with their p50 and p99;
// and the first random reads of a 4+2 file one of whose servers answers 500 ms late.
// Usage: read_path_bench [--brief] [--mib N]   (--brief: small file, figures not meaningful)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/loopback_socket.h"
#include "core/crc32_engine.h"
#include "protocol/chunkserver_read_messages.h"
#include "read/file_reader_lyr.h"
#include "read/stripe_prefetch_service.h"
#include "tests/read/read_test_cluster.h"

namespace {

using namespace std::chrono_literals;
using lyr::kLyrBlockSize;
using lyr::test::ReadTestCluster;

constexpr uint64_t kMiB = 1 << 20;
// One request asks for 64 consecutive blocks, so request n begins at block n * 64 of the part.
constexpr uint32_t kBlocksPerBareRead = 64;
// With several requests queued, the server has the next one at hand when it finishes a reply, so
// the connection does not idle for a round trip between requests.
constexpr int kBareReadsInFlight = 4;

// Reads every block of one chunk part from its server as fast as one connection allows.
void bareReadChunk(const lyr::NetworkAddress& server, uint64_t chunkId, uint32_t version,
                   uint32_t blocks) {
  const int fd = lyr::bench::connectTo(server);
  const uint32_t requests = blocks / kBlocksPerBareRead;
  uint32_t sent = 0;
  // The counter `sent` is also the index of the next request: when it is 2, the request starts at
  // block 128. Raising it after the send is what moves the window forward.
  auto sendOne = [&] {
    auto packet = lyr::cltocs::read::serialize(chunkId, version, lyr::ChunkPart::standard(),
                                               sent * kBlocksPerBareRead * kLyrBlockSize,
                                               kBlocksPerBareRead * kLyrBlockSize);
    lyr::bench::sendAll(fd, packet.bytes().data(), packet.size());
    ++sent;
  };
  // Each block arrives as a 36-byte head followed by its data, and the buffer takes both in one
  // receive.
  std::vector<uint8_t> frame(36 + kLyrBlockSize);
  uint8_t status[21];
  while (sent < std::min<uint32_t>(kBareReadsInFlight, requests)) sendOne();
  // Replies are taken in the order of the requests, without matching them up. Each finished reply
  // releases one more request, which keeps four in flight: of 16 requests, 4 go out before the
  // loop and one after each of the first 12 replies.
  for (uint32_t done = 0; done < requests; ++done) {
    for (uint32_t b = 0; b < kBlocksPerBareRead; ++b) {
      lyr::bench::receiveAll(fd, frame.data(), frame.size());
      // The same CRC work the file reader does.
      auto head = lyr::cstocl::readData::deserializeHead(std::span<const uint8_t>(frame).first(36));
      if (lyr::Crc32Engine::crc(frame.data() + 36, kLyrBlockSize, 2) != head.crc) {
        throw std::runtime_error("block with a wrong CRC");
      }
    }
    // A status message follows the 64 blocks of each reply. It has to be consumed even on success,
    // or the next block's head would be read from the wrong place in the stream. Its last byte is
    // zero on success.
    lyr::bench::receiveAll(fd, status, sizeof(status));
    if (status[20] != 0) throw std::runtime_error("bare read failed");
    if (sent < requests) sendOne();
  }
  ::close(fd);
}

double mibPerSecond(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(bytes) / kMiB / std::chrono::duration<double>(elapsed).count();
}

// Holds the cluster, the prefetch service and the one set of bytes that every file is created
// from, so the read methods can check any file against `data_` whatever its layout. Failures
// surface as exceptions from the read methods.
class Bench {
 public:
  Bench(uint64_t fileSize) : cluster_(ReadTestCluster::servers(6, 26)), fileSize_(fileSize) {
    data_ = lyr::test::randomBytes(fileSize_, 7);
  }

  uint32_t create(const std::string& name, const std::string& layout) {
    return cluster_.createFile(name, lyr::test::ChunkLayout::parse(layout), data_);
  }
  // Erases the file's chunks from the servers' store but leaves the master's chunk records as they
  // are, so the file must not be read afterwards.
  void forget(uint32_t inode) {
    for (const auto& [index, record] : cluster_.cluster().core().chunkModel.chunksOf(inode)) {
      cluster_.servers().store().eraseChunk(record.chunkId);
    }
  }
  // Every measured pass opens its own reader, so nothing a reader object holds carries over from
  // the pass before. The prefetch service is shared by all of them.
  std::shared_ptr<lyr::FileReaderLyr> open(uint32_t inode) {
    return std::make_shared<lyr::FileReaderLyr>("/bench", inode, 1, cluster_.master(), prefetch_,
                                                cluster_.access());
  }

  // MiB/s of the bare reader over the plain file's chunks.
  double bare(uint32_t inode) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& [index, record] : cluster_.cluster().core().chunkModel.chunksOf(inode)) {
      // The last chunk may be partly filled: with 64 MiB chunks, a 100 MiB file has 36 MiB in
      // chunk 1.
      const uint64_t chunkBytes =
          std::min(cluster_.chunkSize(), fileSize_ - index * cluster_.chunkSize());
      // Only the first listed server is asked, and for the standard part, so this works for plain
      // files and not for erasure-coded ones. Each chunk gets a new connection, whose set-up
      // counts in the time.
      bareReadChunk(cluster_.servers().address(record.servers[0]), record.chunkId, record.version,
                    static_cast<uint32_t>(chunkBytes / kLyrBlockSize));
    }
    return mibPerSecond(fileSize_, std::chrono::steady_clock::now() - start);
  }

  // MiB/s of sequential 1 MiB reads of the whole file, checked against the data.
  double sequential(uint32_t inode) {
    auto reader = open(inode);
    std::vector<uint8_t> buffer(kMiB);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < fileSize_; offset += kMiB) {
      auto result = reader->read(offset, kMiB, 8 * kMiB, buffer.data(), lyr::Deadline(30s));
      // The last read is expected to be short when the file size is no multiple of 1 MiB. The
      // comparison runs inside the timed span, so its cost is part of the reported rate.
      if (result.bytes != std::min(kMiB, fileSize_ - offset) ||
          std::memcmp(buffer.data(), data_.data() + offset, result.bytes) != 0) {
        throw std::runtime_error("wrong bytes at " + std::to_string(offset));
      }
    }
    return mibPerSecond(fileSize_, std::chrono::steady_clock::now() - start);
  }

  // Latencies (us) of `count` random 4 KiB reads through one reader.
  std::vector<double> random(uint32_t inode, int count) {
    auto reader = open(inode);
    // The fixed seed gives files of the same size the same sequence of offsets, so the plain and
    // the 4+2 figures come from the same reads.
    std::mt19937_64 generator(11);
    std::vector<uint8_t> buffer(4096);
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
      // Picks a 4 KiB slot, so a read is aligned and ends within the file: 16 MiB has 4096 slots,
      // the last at offset 16773120.
      const uint64_t offset = (generator() % (fileSize_ / 4096)) * 4096;
      auto start = std::chrono::steady_clock::now();
      reader->read(offset, 4096, 0, buffer.data(), lyr::Deadline(30s));
      // The clock is read before the comparison below, which therefore does not count as latency.
      latencies.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (std::memcmp(buffer.data(), data_.data() + offset, 4096) != 0) {
        throw std::runtime_error("wrong bytes at " + std::to_string(offset));
      }
    }
    // percentile() indexes into the list and needs it ascending.
    std::sort(latencies.begin(), latencies.end());
    return latencies;
  }

  uint64_t blocksSent() {
    uint64_t sent = 0;
    for (int i = 0; i < cluster_.servers().count(); ++i)
      sent += cluster_.servers().server(i).counters().blocksSent;
    return sent;
  }
  void resetServerCounters() {
    for (int i = 0; i < cluster_.servers().count(); ++i)
      cluster_.servers().server(i).resetCounters();
  }

  ReadTestCluster& cluster() { return cluster_; }

 private:
  // Declared before the prefetch service, so it is constructed first and destroyed last.
  ReadTestCluster cluster_;
  lyr::StripePrefetchService prefetch_{5};
  uint64_t fileSize_;
  std::vector<uint8_t> data_;
};

// The list must be sorted and not empty. The index is rounded down and capped at the last element:
// of 20 latencies, 0.99 gives 19.8 and so index 19, the largest; of 200 it gives index 198.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) brief = true;
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::stoull(argv[++i]);
  }
  // Applied after the loop, so --brief overrides --mib in whichever order they are given.
  if (brief) mib = 16;
  const int rounds = brief ? 1 : 3;
  Bench bench(mib * kMiB);
  std::printf("read path, %llu MiB file, 64 MiB chunks, 6 chunk servers on loopback\n",
              static_cast<unsigned long long>(mib));

  const uint32_t plain = bench.create("plain", "copies:1");
  double bare = 0;
  double plainRate = 0;
  // The two readers take turns within a round, so a slow spell of the machine is less likely to
  // hit only one of them. Each keeps its best round.
  for (int round = 0; round < rounds; ++round) {
    bare = std::max(bare, bench.bare(plain));
    // Drops what the bare reader fetched. After the loop the counters cover the last sequential
    // pass alone, which is why the figure below is divided by one file size.
    bench.resetServerCounters();
    plainRate = std::max(plainRate, bench.sequential(plain));
  }
  // 1.000 means each delivered byte was fetched once; 1.050 would mean 5 % more was fetched. It is
  // taken before the random reads, which would add to the counters.
  const double fetched = static_cast<double>(bench.blocksSent()) * kLyrBlockSize / (mib * kMiB);
  std::printf("bare pipelined reader, plain file:     %8.0f MiB/s\n", bare);
  std::printf("sequential 1 MiB reads, plain file:    %8.0f MiB/s  %.2f of bare\n", plainRate,
              plainRate / bare);
  std::printf("bytes fetched / delivered, plain file: %8.3f\n", fetched);
  std::vector<double> latencies = bench.random(plain, brief ? 50 : 2000);
  std::printf("random 4 KiB reads, plain file:        p50 %.0f us, p99 %.0f us\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99));
  // The plain file is done with, so its chunks leave the store before the striped file is written.
  bench.forget(plain);

  const uint32_t striped = bench.create("striped", "ec:4+2");
  double stripedRate = 0;
  for (int round = 0; round < rounds; ++round)
    stripedRate = std::max(stripedRate, bench.sequential(striped));
  std::printf("sequential 1 MiB reads, 4+2 file:      %8.0f MiB/s  %.2f of bare\n", stripedRate,
              stripedRate / bare);
  latencies = bench.random(striped, brief ? 50 : 2000);
  std::printf("random 4 KiB reads, 4+2 file:          p50 %.0f us, p99 %.0f us\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99));

  lyr::test::LocationEdit missing;
  // Hides one data part from the locations given for the file, without erasing it, so its bytes
  // have to be computed from the other parts.
  missing.drop = {lyr::ChunkPart::erasureData(4, 1)};
  bench.cluster().cluster().core().chunkModel.setLocationEdit(striped, missing);
  double missingRate = 0;
  for (int round = 0; round < rounds; ++round)
    missingRate = std::max(missingRate, bench.sequential(striped));
  std::printf("sequential 1 MiB reads, 4+2, 1 missing: %7.0f MiB/s  %.2f of bare\n", missingRate,
              missingRate / bare);
  // An empty edit brings the part back; otherwise the next measurement would combine a missing
  // part with a late server.
  bench.cluster().cluster().core().chunkModel.setLocationEdit(striped, {});

  // One server of the file answers every block 500 ms late.
  lyr::test::ChunkFaultRule late = lyr::test::faultRule(lyr::test::ChunkFaultKind::kDelayBlock);
  // The server is looked up for a data part of the file's first chunk, so random reads there do
  // run into the delay.
  late.server = bench.cluster().serverOf(striped, 0, lyr::ChunkPart::erasureData(4, 2));
  late.delay = 500ms;
  bench.cluster().servers().faults().add(late);
  // Fewer reads than before, because each may be slow: 200 reads that waited out 500 ms each would
  // take 100 s, 2000 of them 1000 s.
  latencies = bench.random(striped, brief ? 20 : 200);
  // Converted to microseconds, the unit of the latencies, so that the ratio printed below has no
  // unit. A ratio under 1 means the p99 stayed within three time-outs.
  const double timeout =
      std::chrono::duration<double, std::micro>(lyr::gConfiguration->csReadTimeout).count();
  std::printf(
      "first random 4 KiB reads, 4+2, one server 500 ms late: p50 %.0f us, p99 %.0f us"
      " (%.2f of 3 x the extra-part read time-out)\n",
      percentile(latencies, 0.5), percentile(latencies, 0.99),
      percentile(latencies, 0.99) / (3 * timeout));
  bench.cluster().servers().faults().clear();
  return 0;
}
