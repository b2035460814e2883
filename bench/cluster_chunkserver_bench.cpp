// One test-cluster chunk server serving and taking 64 KiB blocks with CRC-32C over loopback,
// against a bare socket stream of the same bytes, in one run: the server must never be what a
// client measurement measures. Reads: pipelined 1200 requests of 64 blocks answered by 1202
// blocks and a 1201 status. Writes: 1212 blocks with their CRC, each acknowledged by 1211.
// Usage: cluster_chunkserver_bench [--brief]   (--brief: one short round, figures not meaningful)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_socket.h"
#include "core/crc32_engine.h"
#include "protocol/chunkserver_read_messages.h"
#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/cluster/chunk_server_messages.h"
#include "tests/cluster/chunk_servers.h"

namespace {

using lyr::bench::connectTo;
using lyr::bench::LoopbackPeer;
using lyr::bench::receiveAll;
using lyr::bench::sendAll;
using lyr::test::kChunkBlockSize;
// Request starts advance by this many blocks and wrap at the chunk's block count, so that count
// must be a multiple of 64 or a read would run past its end; main uses 64 and 1024.
constexpr uint32_t kBlocksPerRead = 64;
constexpr int kReadsInFlight = 4;
// Bytes on the wire for one block of a read answer: a 36-byte head that carries the CRC, then the
// block. Receiving exactly this many keeps the stream aligned on frame boundaries.
constexpr uint32_t kReadDataFrame = 36 + kChunkBlockSize;
constexpr uint32_t kWriteDataFrame = 42 + kChunkBlockSize;
// Length of a write acknowledgement, whose last byte, at index 24, is the status. A read's closing
// status is a shorter frame of 21 bytes with the status at index 20.
constexpr uint32_t kStatusFrame = 25;
constexpr uint32_t kWritesInFlight = 64;

// Decimal gigabytes, 1e9 bytes: 2 GiB in one second gives 2.15.
double gbPerSecond(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e9;
}

// Reads `requests` runs of kBlocksPerRead blocks, kReadsInFlight at a time. Returns GB/s of
// block data. The first block's CRC is checked so a broken server cannot look fast.
double clientReads(uint16_t port, uint32_t requests, uint32_t blocksInChunk) {
  int fd = connectTo(lyr::NetworkAddress(INADDR_LOOPBACK, port));
  std::vector<uint8_t> frame(kReadDataFrame);
  uint8_t status[21];
  uint32_t sent = 0;
  auto sendOne = [&] {
    // Walks the chunk and wraps: with 1024 blocks, request 15 starts at block 960 and request 16
    // at block 0 again. The largest byte offset, 960 * 65536, still fits 32 bits.
    uint32_t first = (sent * kBlocksPerRead) % blocksInChunk;
    auto packet = lyr::cltocs::read::serialize(1, 1, lyr::ChunkPart::standard(), first * kChunkBlockSize,
                                               kBlocksPerRead * kChunkBlockSize);
    sendAll(fd, packet.bytes().data(), packet.size());
    ++sent;
  };
  // Connecting is left out of the time; filling the pipeline is part of it.
  auto start = std::chrono::steady_clock::now();
  while (sent < std::min<uint32_t>(kReadsInFlight, requests)) sendOne();
  for (uint32_t done = 0; done < requests; ++done) {
    for (uint32_t b = 0; b < kBlocksPerRead; ++b) {
      receiveAll(fd, frame.data(), frame.size());
      // One block is enough to prove the data right, and checking each would add the client's own
      // CRC work to the measured time.
      if (done == 0 && b == 0) {
        auto head = lyr::cstocl::readData::deserializeHead(std::span<const uint8_t>(frame).first(36));
        if (lyr::Crc32Engine::crc(frame.data() + 36, kChunkBlockSize, 2) != head.crc) {
          throw std::runtime_error("block with a wrong CRC");
        }
      }
    }
    receiveAll(fd, status, sizeof(status));
    if (status[20] != 0) throw std::runtime_error("read failed with status " + std::to_string(status[20]));
    // Each finished request is replaced by one new one, so four stay outstanding until the last
    // are sent and the server need not wait for the client between runs.
    if (sent < requests) sendOne();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // Widened before multiplying: 512 requests come to 2^31 bytes, and twice as many would wrap 32
  // bits to zero.
  return gbPerSecond(uint64_t{requests} * kBlocksPerRead * kChunkBlockSize, elapsed);
}

// Writes `blocks` blocks, at most kWritesInFlight unacknowledged. Returns GB/s of block data.
double clientWrites(uint16_t port, uint32_t blocks, uint32_t blocksInChunk,
                    const std::vector<uint8_t>& data) {
  int fd = connectTo(lyr::NetworkAddress(INADDR_LOOPBACK, port));
  // Every write carries the same block, so its CRC is computed once and the payload copied into
  // the frame once; the loop rewrites the 42-byte head alone.
  uint32_t crc = lyr::Crc32Engine::crc(data.data(), kChunkBlockSize, 2);
  auto init = lyr::cltocs::writeInit::serialize(2, 1, lyr::ChunkPart::standard(), {});
  sendAll(fd, init.bytes().data(), init.size());
  uint8_t status[kStatusFrame];
  // The answer to the init must be taken off the stream before the loop, or it would be counted as
  // the first block's acknowledgement.
  receiveAll(fd, status, sizeof(status));
  std::vector<uint8_t> frame(kWriteDataFrame);
  std::copy(data.begin(), data.begin() + kChunkBlockSize, frame.begin() + 42);
  auto start = std::chrono::steady_clock::now();
  uint32_t acknowledged = 0;
  for (uint32_t writeId = 1; writeId <= blocks; ++writeId) {
    // From the 65th write on, one acknowledgement is awaited before each send, which caps the
    // window at 64. Acknowledgements are counted, not matched to their writeId.
    if (writeId > kWritesInFlight) {
      receiveAll(fd, status, sizeof(status));
      if (status[24] != 0) throw std::runtime_error("write failed with status " + std::to_string(status[24]));
      ++acknowledged;
    }
    auto head = lyr::cltocs::writeData::serializeHead(2, writeId, static_cast<uint16_t>((writeId - 1) % blocksInChunk), 0,
                                                      kChunkBlockSize, crc);
    std::copy(head.bytes().begin(), head.bytes().end(), frame.begin());
    sendAll(fd, frame.data(), frame.size());
  }
  // Collects what the window still holds: of 256 writes, 192 were acknowledged in the loop above
  // and 64 are left. The time thus covers every block's acknowledgement, not just its sending.
  for (; acknowledged < blocks; ++acknowledged) {
    receiveAll(fd, status, sizeof(status));
    if (status[24] != 0) throw std::runtime_error("write failed with status " + std::to_string(status[24]));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  return gbPerSecond(uint64_t{blocks} * kChunkBlockSize, elapsed);
}

// The highest rate counts because other load on the machine can only slow a round down.
double best(int rounds, const std::function<double()>& run) {
  double result = 0;
  for (int i = 0; i < rounds; ++i) result = std::max(result, run());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  const int rounds = brief ? 1 : 3;
  const uint32_t blocksInChunk = brief ? 64 : 1024;
  const uint32_t reads = brief ? 4 : 512;     // x 64 blocks: 2 GiB per round
  const uint32_t writes = brief ? 256 : 32768; // 2 GiB per round

  std::vector<uint8_t> data(size_t{blocksInChunk} * kChunkBlockSize);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 generator(42);
  for (auto& byte : data) byte = static_cast<uint8_t>(generator());

  lyr::test::ChunkServers servers(1, 26);
  // The chunk must be stored before the first read. The reads ask for the same 1, 1 given here,
  // while the writes use 2, 1.
  lyr::test::storeChunk(servers.store(), 1, 1, lyr::test::ChunkLayout::plainCopies(1), {0}, data);
  uint16_t port = servers.address(0).port;

  double serverRead = best(rounds, [&] { return clientReads(port, reads, blocksInChunk); });
  double bareRead = best(rounds, [&] {
    // The same frames from a plain socket writer.
    LoopbackPeer peer([&](int fd) {
      std::vector<uint8_t> frame(kReadDataFrame, 0);
      std::copy(data.begin(), data.begin() + kChunkBlockSize, frame.begin() + 36);
      // The client checks the first block it gets, from this peer too, so the head needs the real
      // CRC. Building the frame once leaves the peer only sends to do per block.
      uint32_t crc = lyr::Crc32Engine::crc(frame.data() + 36, kChunkBlockSize, 2);
      auto head = lyr::test::cs::readDataHead(1, 0, kChunkBlockSize, 2, crc);
      std::copy(head.begin(), head.end(), frame.begin());
      std::vector<uint8_t> request(64);
      uint8_t status[21] = {};
      for (uint32_t r = 0; r < reads; ++r) {
        // Must equal the length of the request clientReads sends; otherwise later requests would
        // be read from the wrong position.
        receiveAll(fd, request.data(), 37);
        for (uint32_t b = 0; b < kBlocksPerRead; ++b) sendAll(fd, frame.data(), frame.size());
        sendAll(fd, status, sizeof(status));
      }
    });
    return clientReads(peer.address().port, reads, blocksInChunk);
  });

  double serverWrite = best(rounds, [&] { return clientWrites(port, writes, blocksInChunk, data); });
  double bareWrite = best(rounds, [&] {
    // A plain socket reader that takes the same frames and acknowledges each.
    LoopbackPeer peer([&](int fd) {
      std::vector<uint8_t> frame(kWriteDataFrame);
      // All zeros, so the byte clientWrites tests at index 24 reads as success.
      uint8_t status[kStatusFrame] = {};
      receiveAll(fd, frame.data(), 29);  // writeInit without a chain
      sendAll(fd, status, sizeof(status));
      // The count must match the client's, which waits for one acknowledgement per block.
      for (uint32_t w = 0; w < writes; ++w) {
        receiveAll(fd, frame.data(), frame.size());
        sendAll(fd, status, sizeof(status));
      }
    });
    return clientWrites(peer.address().port, writes, blocksInChunk, data);
  });

  std::printf("chunk server reads:  %6.2f GB/s   bare stream: %6.2f GB/s   ratio %.2f\n", serverRead, bareRead,
              serverRead / bareRead);
  std::printf("chunk server writes: %6.2f GB/s   bare stream: %6.2f GB/s   ratio %.2f\n", serverWrite, bareWrite,
              serverWrite / bareWrite);
  // The goal is only printed for comparison with the figures above; the exit status does not
  // depend on it.
  std::printf("goal: over 2 GB/s and at least 0.7 of the bare stream%s\n", brief ? " (brief run: not meaningful)" : "");
  return 0;
}
