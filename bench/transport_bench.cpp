// Transport benchmark on loopback: packet round trips per second through the packet reader and
// writer and the asynchronous connection against a bare blocking socket ping-pong, and the
// throughput of 64 KiB data packets against a bare socket stream. The bare and the transport
// figures are measured in alternating rounds and the best round of each is kept, so that load
// from other processes, which only ever slows a round down, does not favour whichever ran
// first. `--brief` runs one short round.
#include <apr_general.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/apr_socket.h"
#include "net/listen_socket.h"
#include "net/lyr_async_connection.h"
#include "net/multiplexer.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlock = 65536;
// One limit is passed to every connect, accept, send, receive and poll on the transport side; the
// bare sockets block without one.
constexpr uint64_t kWait = 10'000'000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a whole frame: a type word and a length word in network byte order, then length bytes of
// filler. A length of 12 gives a 20-byte frame, the size of the message in bareRoundTrips, so both
// ping-pongs move the same bytes.
lyr::NetworkPacket packetWithPayload(uint32_t type, uint32_t length) {
  std::vector<uint8_t> frame(8 + length, 0xA5);
  const uint32_t header[2] = {htonl(type), htonl(length)};
  std::memcpy(frame.data(), header, 8);
  return lyr::NetworkPacket(std::move(frame));
}

// ---- bare sockets ----

struct BarePair {
  int client = -1;
  int server = -1;
  // Binding with port 0 lets the kernel choose a free port. getsockname then writes that port back
  // into address, which the connect below reuses.
  BarePair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("bare listener failed");
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake through the listen backlog, so this blocking connect
    // returns before accept is called and one thread can set up both ends.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("bare connect failed");
    }
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // Without TCP_NODELAY, the kernel may hold a small message back until earlier data is
    // acknowledged, which would distort the round-trip figure.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~BarePair() {
    ::close(client);
    ::close(server);
  }
};

// A stream may deliver a message in pieces, so this loops until size bytes are in. An end of
// stream before that counts as a failure, like an error.
void readFully(int fd, uint8_t* buffer, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n <= 0) {
      throw std::runtime_error("bare recv failed");
    }
    buffer += n;
    size -= static_cast<size_t>(n);
  }
}

void writeFully(int fd, const uint8_t* buffer, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return, where the default SIGPIPE
    // would end the process.
    ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL);
    if (n <= 0) {
      throw std::runtime_error("bare send failed");
    }
    buffer += n;
    size -= static_cast<size_t>(n);
  }
}

// Keeps exactly one message in flight: the client sends the next one only after the whole echo is
// back, so the result measures latency and not bandwidth.
double bareRoundTrips(int count) {
  BarePair pair;
  std::thread echo([&] {
    uint8_t message[20];
    for (int i = 0; i < count; ++i) {
      readFully(pair.server, message, sizeof(message));
      writeFully(pair.server, message, sizeof(message));
    }
  });
  uint8_t message[20] = {};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    writeFully(pair.client, message, sizeof(message));
    readFully(pair.client, message, sizeof(message));
  }
  // The last echo has already arrived here, so joining the thread stays outside the timing.
  const double elapsed = secondsSince(start);
  echo.join();
  return count / elapsed;
}

double bareThroughput(int blocks) {
  BarePair pair;
  std::thread sink([&] {
    // The 8 extra bytes stand for the packet header the transport sends with each block. They
    // cross the wire in both tests but are left out of the MiB figure.
    std::vector<uint8_t> buffer(kBlock + 8);
    for (int i = 0; i < blocks; ++i) {
      readFully(pair.server, buffer.data(), buffer.size());
    }
  });
  std::vector<uint8_t> block(kBlock + 8, 0xA5);
  const auto start = Clock::now();
  for (int i = 0; i < blocks; ++i) {
    writeFully(pair.client, block.data(), block.size());
  }
  // Joined before the clock is read: send returns once the kernel has buffered the data, so the
  // time must run until the sink has read the last byte.
  sink.join();
  const double elapsed = secondsSince(start);
  // For example, 500 blocks are 31.25 MiB, so 0.01 s gives 3125 MiB/s.
  return blocks * double(kBlock) / elapsed / (1024 * 1024);
}

// ---- the client's transport ----

// One 64 KiB block queued by shared reference, like a data cache block.
class SharedBlock : public lyr::Writable {
 public:
  // The bytes are filled once and not changed afterwards, so the same block can be queued many
  // times at once.
  SharedBlock() : bytes_(kBlock, 0xA5) {}
  const uint8_t* data() const override { return bytes_.data(); }
  uint32_t size() const override { return kBlock; }

 private:
  std::vector<uint8_t> bytes_;
};

struct TransportPair {
  lyr::ListenSocketTCP listener{"127.0.0.1", 0};
  std::unique_ptr<lyr::AprSocket> server;
  std::unique_ptr<lyr::LyrAsyncConnection> client;
  TransportPair() {
    lyr::AprSocket socket;
    socket.connect("127.0.0.1", listener.boundPort(), kWait);
    server = listener.accept(kWait);
    client = std::make_unique<lyr::LyrAsyncConnection>(std::move(socket));
  }
};

// The server end echoes with the blocking reader and writer on its own thread, while the client
// end is driven on this thread through the multiplexer.
double transportRoundTrips(int count) {
  TransportPair pair;
  std::thread echo([&] {
    lyr::PacketReader reader(*pair.server, true);
    lyr::PacketWriter writer(*pair.server);
    for (int i = 0; i < count; ++i) {
      writer.sendPacket(reader.receivePacket(kWait), kWait);
    }
  });
  lyr::Multiplexer multiplexer(4);
  multiplexer.add(*pair.client);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pair.client->enqueuePacket(packetWithPayload(1000, 12));
    // Send at once, as the read path does before it waits, then wait for the answer.
    multiplexer.performIoWithoutPolling();
    // One poll may bring only part of the answer or none, so it repeats until a whole packet is
    // there.
    while (!pair.client->hasCompletePacket()) {
      multiplexer.poll(kWait);
    }
    pair.client->takePacket();
  }
  const double elapsed = secondsSince(start);
  multiplexer.remove(*pair.client);
  echo.join();
  return count / elapsed;
}

double transportThroughput(int blocks) {
  TransportPair pair;
  std::thread sink([&] {
    lyr::PacketReader reader(*pair.server, true);
    for (int i = 0; i < blocks; ++i) {
      reader.receivePacket(kWait);
    }
  });
  // As the write path sends data: a header packet, then the block from its own memory.
  auto block = std::make_shared<SharedBlock>();
  lyr::Multiplexer multiplexer(4);
  multiplexer.add(*pair.client);
  const auto start = Clock::now();
  int queued = 0;
  // The second condition keeps polling after the last batch is queued, until the connection has
  // nothing left to send.
  while (queued < blocks || pair.client->wantsToWrite()) {
    // Keep blocks queued, a batch at a time, as a block writer does.
    if (!pair.client->wantsToWrite()) {
      // A new batch starts only when the previous one has been sent. 500 blocks make fifteen
      // batches of 32 and a last one of 20.
      for (int i = 0; i < 32 && queued < blocks; ++i, ++queued) {
        // The header is built with no payload and its length field, at byte 4, is then overwritten
        // with 65536. The receiver therefore takes the block queued next as this packet's payload,
        // and the two must stay adjacent and in this order.
        lyr::NetworkPacket header = packetWithPayload(1200, 0);
        const uint32_t length = htonl(kBlock);
        std::memcpy(header.frame().data() + 4, &length, 4);
        pair.client->enqueuePacket(std::move(header));
        pair.client->enqueueWritable(block);
      }
    }
    multiplexer.poll(kWait);
  }
  sink.join();
  const double elapsed = secondsSince(start);
  multiplexer.remove(*pair.client);
  return blocks * double(kBlock) / elapsed / (1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::string(argv[1]) == "--brief";
  if (apr_initialize() != APR_SUCCESS) {
    std::fprintf(stderr, "apr_initialize failed\n");
    return 1;
  }
  const int rounds = brief ? 1 : 5;
  const int roundTrips = brief ? 2000 : 10000;
  const int blocks = brief ? 500 : 4000;
  try {
    double bareRtt = 0, ourRtt = 0, bareMiB = 0, ourMiB = 0;
    for (int round = 0; round < rounds; ++round) {
      // Each call opens its own connection and joins its thread before returning, so no socket
      // state carries over between rounds.
      bareRtt = std::max(bareRtt, bareRoundTrips(roundTrips));
      ourRtt = std::max(ourRtt, transportRoundTrips(roundTrips));
      bareMiB = std::max(bareMiB, bareThroughput(blocks));
      ourMiB = std::max(ourMiB, transportThroughput(blocks));
    }
    std::printf("transport_bench%s: best of %d alternating rounds of %d round trips and %d blocks"
                " of 64 KiB on loopback\n",
                brief ? " (brief)" : "", rounds, roundTrips, blocks);
    std::printf("  round trips/s  bare blocking ping-pong %10.0f\n", bareRtt);
    std::printf("  round trips/s  reader/writer + async   %10.0f  (%.2f of bare)\n", ourRtt,
                ourRtt / bareRtt);
    std::printf("  MiB/s          bare socket stream      %10.1f\n", bareMiB);
    std::printf("  MiB/s          64 KiB data packets     %10.1f  (%.2f of bare)\n", ourMiB,
                ourMiB / bareMiB);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transport_bench failed: %s\n", e.what());
    apr_terminate();
    return 1;
  }
  // The sockets are local to the measuring functions, so they are destroyed before APR is shut
  // down, here and on the failure path.
  apr_terminate();
  return 0;
}
