/*
 * Serves one client connection of a test chunk server, with faults injected on the way. A reader
 * thread receives requests, a server thread takes them from a bounded queue and acts on them, and
 * a writer thread sends the answers from a second bounded queue. Short cuts skip a hand-off when
 * nothing is ahead: the reader may serve a read itself, and a serving thread may send a short
 * answer itself. A write with a chain also opens a connection to the next server, whose own reader
 * thread turns replies into acknowledgements for the client. The flag closing_ ends the waits, and
 * locks nest as ackMutex_, then queueMutex_, then sendMutex_.
 */
#include "tests/cluster/chunk_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "core/crc32_engine.h"
#include "core/logging.h"
#include "protocol/chunkserver_read_messages.h"
#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/chunk_server_messages.h"

namespace lyr::test {

namespace {

using Clock = std::chrono::steady_clock;
using Phase = ChunkFaultSite::Phase;

// Bounds the request queue and the answer queue separately. With blocks of 65536 bytes, 64 would
// fill it exactly, so with their heads 63 fit.
constexpr uint64_t kMaxQueuedBytes = 4u << 20;
// One block plus room for the fields around it; readLoop refuses a longer payload before
// allocating for it.
constexpr uint32_t kMaxRequestPayload = kChunkBlockSize + 1024;
// The writer looks for the removal of a stall rule at this interval, as nothing signals it.
constexpr std::chrono::milliseconds kStallPoll{5};
constexpr int kDownstreamConnectTimeoutMs = 5000;
// An output gives at most two pieces, head and block, so a batch makes at most 64 entries for one
// sendmsg.
constexpr size_t kMaxBatch = 32;
// Acknowledgements the reader holds back at most while further blocks wait to be read.
constexpr size_t kMaxDeferredAcks = 8;

// A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// False means an error or the end of the stream, even in the middle of a packet. A size of 0
// succeeds without calling recv, which matters for packets with no payload: a recv of 0 bytes
// returns 0 and would look like the end.
bool receiveAll(int fd, uint8_t* buffer, size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Moves the parts of `message` past the `done` bytes a vectored send or receive moved.
void skipDone(msghdr& message, size_t done) {
  // Fully moved parts are dropped. With parts of 40 and 65536 bytes and 100 done, the first goes
  // and 60 remain for the second, which then starts at byte 60 with 65476 left. When everything
  // was moved, msg_iovlen reaches 0 and ends the caller's loop.
  while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
    done -= message.msg_iov->iov_len;
    ++message.msg_iov;
    --message.msg_iovlen;
  }
  if (message.msg_iovlen > 0) {
    message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + done;
    message.msg_iov->iov_len -= done;
  }
}

// The status a chunk server answers a write with. A write whose version the master has raised
// since the write was opened (a later lock) is refused, as a real server refuses a stale one.
LyrStatus writeStatusOf(ChunkStore::WriteResult result) {
  switch (result) {
    case ChunkStore::WriteResult::kStored: return LyrStatus::kOk;
    case ChunkStore::WriteResult::kNoSpace: return LyrStatus::kNoSpace;
    case ChunkStore::WriteResult::kNoPart: return LyrStatus::kNoSuchChunk;
    case ChunkStore::WriteResult::kStaleVersion: return LyrStatus::kWrongChunkVersion;
  }
  // Reached only by a value outside the cases above.
  return LyrStatus::kIoError;
}

// Heads and blocks of several outputs in one vectored send.
const ChunkConnection::Output& deref(const ChunkConnection::Output& output) { return output; }
// With both overloads one template accepts a vector of outputs or an array of pointers. That lets
// enqueue offer its output for sending and still own it if it has to be queued.
const ChunkConnection::Output& deref(const ChunkConnection::Output* output) { return *output; }

}  // namespace

// Sends the outputs in order without copying them, so they must stay alive and unchanged until it
// returns. Outputs with neither head nor block add no part; if none is left, nothing is sent and
// the result is true.
template <class Outputs>
bool ChunkConnection::sendOutputs(int fd, const Outputs& outputs) {
  std::vector<iovec> parts;
  for (const auto& entry : outputs) {
    const Output& output = deref(entry);
    if (!output.head.empty()) parts.push_back({const_cast<uint8_t*>(output.head.data()), output.head.size()});
    // The whole block goes out whatever the head claims: under kWrongSize the head names 32768
    // bytes and 65536 follow.
    if (output.block) parts.push_back({const_cast<uint8_t*>(output.block->data.data()), kChunkBlockSize});
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    skipDone(message, static_cast<size_t>(sent));
  }
  return true;
}

namespace {

// Returns a connected, blocking socket that the caller must close, or -1. The socket starts
// non-blocking so that poll can bound the wait for the connection.
int connectTo(const NetworkAddress& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(address.port);
  peer.sin_addr.s_addr = htonl(address.ip);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
  // A socket also becomes writable when the connection attempt failed, so SO_ERROR decides. On a
  // timeout rc keeps its error value and the socket is closed below.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (::poll(&p, 1, kDownstreamConnectTimeoutMs) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      rc = 0;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // The helpers sendAll and receiveAll take EAGAIN for a failure, so they need a blocking socket.
  int flags = 0;  // blocking from here on
  ::ioctl(fd, FIONBIO, &flags);
  // Without this, Nagle's algorithm could hold back small packets while earlier data is
  // unacknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

// Takes over the socket, which the destructor closes. Nothing runs until start().
ChunkConnection::ChunkConnection(ChunkServer& server, int fd, uint64_t id)
    : server_(server), fd_(fd), id_(id) {}

// The order matters: close() wakes the threads, the joins wait for them, and only then is the
// descriptor released. Releasing it earlier could let the system reuse its number while a thread
// still reads or writes it.
ChunkConnection::~ChunkConnection() {
  close();
  if (readerThread_.joinable()) readerThread_.join();
  if (serverThread_.joinable()) serverThread_.join();
  if (writerThread_.joinable()) writerThread_.join();
  ::close(fd_);
}

// The threads capture `this`, so the object must stay at its address until the destructor has
// joined them.
void ChunkConnection::start() {
  writerThread_ = std::thread([this] { writeLoop(); });
  serverThread_ = std::thread([this] { serveLoop(); });
  readerThread_ = std::thread([this] { readLoop(); });
}

// Takes queueMutex_: never call it while holding sendMutex_.
void ChunkConnection::close() {
  // The flag is set first and each mutex is taken before its notification, so a thread that has
  // just found the flag clear cannot fall asleep and miss the wake-up. The socket is shut down
  // rather than closed, which wakes blocked calls but keeps the descriptor number reserved.
  // Repeated calls do no harm.
  closing_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard lock(requestMutex_);
    requestsChanged_.notify_all();
  }
  {
    std::lock_guard lock(queueMutex_);
    queueChanged_.notify_all();
  }
  std::lock_guard lock(closeMutex_);
  closeChanged_.notify_all();
}

bool ChunkConnection::receiveExact(uint8_t* buffer, size_t size) {
  return receiveAll(fd_, buffer, size);
}

// The caller has already read the packet header. The rest of the head and the data arrive in one
// call, the data directly in the block's own memory.
bool ChunkConnection::receiveHeadAndBlock(uint8_t* headRest, uint8_t* block) {
  iovec parts[2] = {{headRest, cs::kWriteDataHeadSize - PacketHeader::kSize}, {block, kChunkBlockSize}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0) {
    // Even with MSG_WAITALL a signal can cut the call short, so the loop continues from where it
    // stopped.
    ssize_t got = ::recvmsg(fd_, &message, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    skipDone(message, static_cast<size_t>(got));
  }
  return true;
}

// Runs until the client ends its sending, the connection closes or a request is malformed. Every
// way out clears receiving_, without which serveLoop would wait forever.
void ChunkConnection::readLoop() {
  try {
    while (!closing_) {
      Request request;
      request.packet.resize(PacketHeader::kSize);
      if (!receiveExact(request.packet.data(), PacketHeader::kSize)) break;
      // The answer delay of reads counts from here, so time spent in the request queue is part of
      // it.
      request.received = Clock::now();
      PacketHeader header = deserializePacketHeader(request.packet);
      if (header.length > kMaxRequestPayload) {
        throw std::runtime_error("request of type " + std::to_string(header.type) + " with " +
                                 std::to_string(header.length) + " payload bytes");
      }
      // Only the payload length tells a whole block here; writeWholeBlock later checks that the
      // head agrees. Shorter writes keep head and data together in the packet.
      if (header.type == cltocs::writeData::kType &&
          header.length == cs::kWriteDataHeadSize - PacketHeader::kSize + kChunkBlockSize) {
        request.packet.resize(cs::kWriteDataHeadSize);
        request.block.reset(new StoredBlock);
        if (!receiveHeadAndBlock(request.packet.data() + PacketHeader::kSize, request.block->data.data())) break;
      } else {
        request.packet.resize(PacketHeader::kSize + header.length);
        if (!receiveExact(request.packet.data() + PacketHeader::kSize, header.length)) break;
      }
      // Counted once the packet is complete and before it is served, so refused requests count as
      // well.
      server_.count(&ChunkServerCounters::requestsReceived);
      if (header.type == cltocs::read::kType && serveHere(request)) continue;
      if (!submit(std::move(request))) break;
    }
    // Also reached when receiving fails, as receiveExact does not tell an error from an orderly
    // end.
    if (!closing_) server_.count(&ChunkServerCounters::inputEnds);
  } catch (const std::exception& e) {
    if (!closing_) {
      LYR_LOG_WARNING << "test chunk server " << server_.index() << " connection " << id_
                      << " closed: " << e.what();
    }
    close();
  }
  std::lock_guard lock(requestMutex_);
  receiving_ = false;
  requestsChanged_.notify_all();
}

// Serves a read on the reader thread if nothing is being served or queued; otherwise it returns
// false and the request takes its place in the queue. The flag serving_ lets one thread at a time
// dispatch, which is why the state used there, such as received_, has no mutex. No deferred
// acknowledgement can be waiting at this point, because serveLoop flushes them after the last
// queued request.
bool ChunkConnection::serveHere(const Request& request) {
  {
    std::lock_guard lock(requestMutex_);
    if (serving_ || !requests_.empty() || closing_) return false;
    serving_ = true;
  }
  server_.waitWhileHung(closing_);
  if (!closing_) {
    received_ = request.received;
    dispatch(request.packet);
  }
  // The server thread may be waiting for serving_ to clear, or for the queue it guards.
  std::lock_guard lock(requestMutex_);
  serving_ = false;
  requestsChanged_.notify_all();
  return true;
}

// Waits while the queue is full, so the reader stops reading and TCP slows the client down. An
// empty queue takes a request of whatever size, since waiting could not make more room. False
// means the connection is closing.
bool ChunkConnection::submit(Request request) {
  const uint64_t bytes = request.packet.size() + (request.block ? kChunkBlockSize : 0);
  std::unique_lock lock(requestMutex_);
  requestsChanged_.wait(lock, [&] {
    return closing_ || requests_.empty() || requestBytes_ + bytes <= kMaxQueuedBytes;
  });
  if (closing_) return false;
  requestBytes_ += bytes;
  requests_.push_back(std::move(request));
  requestsChanged_.notify_all();
  return true;
}

// Takes requests in order of arrival and is the only place where acknowledgements are grouped.
// After the last one it settles what is still owed, then queues the end mark that makes the writer
// close the connection.
void ChunkConnection::serveLoop() {
  try {
    for (;;) {
      Request request;
      bool more;
      {
        std::unique_lock lock(requestMutex_);
        requestsChanged_.wait(lock, [&] {
          return closing_ || (!serving_ && (!requests_.empty() || !receiving_));
        });
        // If the connection is not closing, an empty queue here means the reader has finished, so
        // no request can follow.
        if (closing_ || requests_.empty()) break;
        request = std::move(requests_.front());
        requests_.pop_front();
        requestBytes_ -= request.packet.size() + (request.block ? kChunkBlockSize : 0);
        // With further requests waiting, acknowledgements may be held back to share one send.
        more = !requests_.empty();
        serving_ = true;
        // The reader may be waiting in submit for the room just freed.
        requestsChanged_.notify_all();
      }
      server_.waitWhileHung(closing_);
      if (closing_) break;
      received_ = request.received;
      if (request.block) {
        writeWholeBlock(request.packet, std::move(request.block));
      } else {
        // Whatever this request answers goes out after the acknowledgements before it.
        flushDeferredAcks();
        dispatch(request.packet);
      }
      // The client may send nothing more until it sees these acknowledgements, so they must not
      // wait for a request that may never come.
      if (!more) flushDeferredAcks();
      std::lock_guard lock(requestMutex_);
      // No notification is needed, as this thread is the only one that waits for serving_ to
      // clear.
      serving_ = false;
    }
  } catch (const std::exception& e) {
    if (!closing_) {
      LYR_LOG_WARNING << "test chunk server " << server_.index() << " connection " << id_
                      << " closed: " << e.what();
    }
    close();
  }
  // Joining the next server's reader turns outstanding blocks into kDisconnected acknowledgements,
  // which must be queued before the end mark.
  closeDownstream();
  {
    std::lock_guard lock(ackMutex_);
    flushDeferredAcksLocked();
    flushHeldAck();
  }
  // The mark travels through the same queue as the answers, so the writer meets it after them.
  Output end;
  end.end = true;
  enqueue(std::move(end));
  {
    // The reader may still wait for room: nothing takes requests from here on.
    std::unique_lock lock(requestMutex_);
    requestsChanged_.wait(lock, [&] { return !receiving_; });
  }
  readerDone_ = true;
}

// Runs on whichever thread has set serving_. An unknown type or an unparsable packet throws, and
// both loops answer that by closing the connection.
void ChunkConnection::dispatch(const std::vector<uint8_t>& packet) {
  uint32_t type = deserializePacketHeader(packet).type;
  switch (type) {
    case cltocs::read::kType:
      serveRead(packet);
      return;
    // A report is recorded and gets no answer.
    case cltocs::reportCrcError::kType: {
      cs::PartRequest report = cs::parseCrcErrorReport(packet);
      server_.record(record(type, report.chunkId, report.chunkVersion, report.part));
      server_.recordCrcReport(report);
      return;
    }
    case cltocs::writeInit::kType:
      writeInit(packet);
      return;
    case cltocs::writeData::kType:
      writeData(packet);
      return;
    case cltocs::writeEnd::kType:
      writeEnd(packet);
      return;
    default:
      throw std::runtime_error("unknown request type " + std::to_string(type));
  }
}

// Validates the request, then builds the whole answer, data blocks followed by one status, before
// handing it over. The request is recorded first, so refused reads are seen too.
void ChunkConnection::serveRead(const std::vector<uint8_t>& packet) {
  cs::ReadRequest request = cs::parseRead(packet);
  ChunkRequestRecord entry = record(cltocs::read::kType, request.chunkId, request.chunkVersion, request.part);
  entry.offset = request.offset;
  entry.size = request.size;
  entry.crcCode = request.crcCode;
  server_.record(std::move(entry));

  ChunkPartKey key{server_.index(), request.chunkId, request.part};
  uint32_t partBlocks = request.part.getNumberOfBlocks(server_.blocksPerChunk());
  // Summed in 64 bits: offset 65536 with size 4294901760 makes 4294967296, which would wrap to 0
  // in 32 bits and pass the check.
  uint64_t end = uint64_t{request.offset} + request.size;
  std::optional<uint32_t> version = server_.store().version(key);
  // The first failing check decides the status. An offset exactly at the end of the part passes
  // its own check; there a size of 0 succeeds with no blocks, and a larger one fails as
  // kIncorrectSize.
  LyrStatus status = LyrStatus::kOk;
  if (!version) {
    status = LyrStatus::kNoSuchChunk;
  } else if (*version != request.chunkVersion) {
    status = LyrStatus::kWrongChunkVersion;
  } else if (request.crcCode != kCrcCodeCrc32c && request.crcCode != kCrcCodeNone) {
    status = LyrStatus::kInvalidArgument;
  } else if (request.offset % kChunkBlockSize != 0 || request.offset / kChunkBlockSize > partBlocks) {
    status = LyrStatus::kIncorrectOffset;
  } else if (request.size % kChunkBlockSize != 0 || end > uint64_t{partBlocks} * kChunkBlockSize) {
    status = LyrStatus::kIncorrectSize;
  }
  if (status != LyrStatus::kOk) {
    enqueue(packetOutput(cs::readStatus(request.chunkId, status)));
    return;
  }

  uint32_t first = request.offset / kChunkBlockSize;
  uint32_t count = request.size / kChunkBlockSize;
  auto blocks = server_.store().blocks(key, first, count);
  ChunkFaultSite site{Phase::kReadStart, server_.index(), request.chunkId, request.part, std::nullopt};
  std::optional<uint32_t> closeAfter;
  // The rule's count is the number of blocks to send before the connection closes. If it exceeds
  // the blocks asked for, the read completes normally.
  if (auto fault = server_.faults().take(site)) closeAfter = fault->rule.count;
  if (closeAfter && *closeAfter == 0) {
    // An output without head or block sends nothing and only makes the writer close.
    Output output;
    output.closeAfter = true;
    enqueue(std::move(output));
    return;
  }

  // The answer goes to the writer in one piece: one wake-up and large sends instead of one per
  // block.
  std::vector<Output> answer;
  answer.reserve(count + 1);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t blockNumber = first + i;
    Output output;
    // All blocks are due at the same moment after the request arrived, so the delay does not add
    // up per block.
    output.notBefore = received_ + server_.answerDelay();
    uint64_t chunkId = request.chunkId;
    uint32_t offset = blockNumber * kChunkBlockSize;
    uint32_t size = kChunkBlockSize;
    uint32_t crcCode = request.crcCode;
    uint32_t crc = crcCode == kCrcCodeNone ? 0 : blocks[i]->crc;
    site.phase = Phase::kBlock;
    site.block = blockNumber;
    // One rule at most is taken per block. The wrong-field kinds alter the head alone; the block's
    // bytes stay correct.
    if (auto fault = server_.faults().take(site)) {
      switch (fault->rule.kind) {
        case ChunkFaultKind::kDelayBlock: output.delay = fault->rule.delay; break;
        case ChunkFaultKind::kStallBlock: output.stallRule = fault->id; break;
        case ChunkFaultKind::kWrongChunkId: chunkId += 1; break;
        case ChunkFaultKind::kWrongOffset: offset += kChunkBlockSize; break;
        case ChunkFaultKind::kWrongSize: size = kChunkBlockSize / 2; break;
        case ChunkFaultKind::kWrongCrcCode: crcCode = 1; break;
        case ChunkFaultKind::kWrongCrc: crc = ~crc; break;
        // The status ends the answer early: with three blocks asked for and the fault on the
        // second, the client gets one block and then this status.
        case ChunkFaultKind::kStatusInsteadOfData: {
          Output failure = packetOutput(cs::readStatus(request.chunkId, fault->rule.status));
          failure.notBefore = output.notBefore;
          answer.push_back(std::move(failure));
          enqueueAll(answer);
          return;
        }
        default: break;
      }
    }
    auto head = cs::readDataHead(chunkId, offset, size, crcCode, crc);
    output.head.assign(head.begin(), head.end());
    output.block = blocks[i];
    // With a count of 2 the block at i = 1 carries the mark, and no status follows it.
    output.closeAfter = closeAfter && *closeAfter == i + 1;
    // Read before the move below gives the output away.
    bool last = output.closeAfter;
    answer.push_back(std::move(output));
    if (last) {
      enqueueAll(answer);
      return;
    }
  }

  Output done = packetOutput(cs::readStatus(request.chunkId, LyrStatus::kOk));
  done.notBefore = received_ + server_.answerDelay();
  site.phase = Phase::kStatus;
  site.block.reset();
  if (auto fault = server_.faults().take(site)) {
    if (fault->rule.kind == ChunkFaultKind::kDelayStatus) done.delay = fault->rule.delay;
    if (fault->rule.kind == ChunkFaultKind::kStallStatus) done.stallRule = fault->id;
    // The blocks are already in the answer, so the client gets all the data and then an error.
    if (fault->rule.kind == ChunkFaultKind::kErrorStatus) {
      auto stallRule = done.stallRule;
      done = packetOutput(cs::readStatus(request.chunkId, fault->rule.status));
      done.stallRule = stallRule;
      done.notBefore = received_ + server_.answerDelay();
    }
  }
  answer.push_back(std::move(done));
  enqueueAll(answer);
}

// Opens a write: checks the part or creates it, then connects to the next server if the chain
// names one. The answer has write id 0.
void ChunkConnection::writeInit(const std::vector<uint8_t>& packet) {
  cs::WriteInitRequest request = cs::parseWriteInit(packet);
  ChunkRequestRecord entry = record(cltocs::writeInit::kType, request.chunkId, request.chunkVersion, request.part);
  entry.chain = request.chain;
  server_.record(std::move(entry));
  // A new write replaces one that was never ended.
  closeDownstream();
  // The call above has joined the previous downstream reader, which reads write_ in acknowledge(),
  // so write_ can now be replaced.
  writeOpen_ = true;
  write_ = request;
  downstreamFailed_ = false;

  ChunkPartKey key{server_.index(), request.chunkId, request.part};
  std::optional<uint32_t> version = server_.store().version(key);
  LyrStatus status = LyrStatus::kOk;
  if (version && *version != request.chunkVersion) {
    status = LyrStatus::kWrongChunkVersion;
  } else if (!version) {
    // A missing part is created with the version the request names; an existing one must match it.
    server_.store().setVersion(key, request.chunkVersion);
  }
  if (status == LyrStatus::kOk && !request.chain.empty()) {
    // No acknowledgement yet: downstreamLoop sends it when the next server has answered, or failed
    // to.
    if (openDownstream(request)) return;
    status = LyrStatus::kCantConnect;
  }
  if (status != LyrStatus::kOk) downstreamFailed_ = true;
  // A failure stays here and checkWrite repeats it for the blocks that follow.
  writeStatus_ = status;
  acknowledge(0, std::nullopt, status);
}

void ChunkConnection::recordWrite(const cs::WriteDataHead& head) {
  // The version and part come from the writeInit before it, not from this packet.
  ChunkRequestRecord entry = record(cltocs::writeData::kType, head.chunkId, write_.chunkVersion, write_.part);
  entry.offset = head.offset;
  entry.size = head.size;
  entry.crcCode = head.crcCode;
  entry.writeId = head.writeId;
  entry.blockNumber = head.blockNumber;
  server_.record(std::move(entry));
}

// Handles writes that do not fill a whole-block packet. The block is stored here first and then
// forwarded; one that fails here is answered at once and not passed on.
void ChunkConnection::writeData(const std::vector<uint8_t>& packet) {
  cs::WriteDataHead head = cs::parseWriteDataHead(packet);
  // A mismatch between head and packet closes the connection instead of being answered with a
  // status.
  if (packet.size() != cs::kWriteDataHeadSize + uint64_t{head.size}) {
    throw std::runtime_error("writeData of " + std::to_string(head.size) + " bytes in a packet of " +
                             std::to_string(packet.size()));
  }
  recordWrite(head);
  auto data = std::span<const uint8_t>(packet).subspan(cs::kWriteDataHeadSize);
  LyrStatus status = storeBlock(head, data);
  if (status == LyrStatus::kOk && downstream_.fd >= 0) {
    {
      std::lock_guard lock(ackMutex_);
      // Entered before forwarding, because the reply can arrive on the other thread before
      // forward() returns.
      pendingAcks_[head.writeId] = {head.blockNumber, LyrStatus::kOk};
    }
    forward(packet.data(), cs::kWriteDataHeadSize, data.data(), data.size());
    return;
  }
  acknowledge(head.writeId, head.blockNumber, status, true);
}

// The counterpart of writeData for a full block, which goes to the store as a shared object, with
// no write into an existing block.
void ChunkConnection::writeWholeBlock(const std::vector<uint8_t>& packet, std::shared_ptr<StoredBlock> block) {
  cs::WriteDataHead head = cs::parseWriteDataHead(packet);
  if (head.size != kChunkBlockSize) {
    throw std::runtime_error("writeData of " + std::to_string(head.size) + " bytes in a packet of " +
                             std::to_string(cs::kWriteDataHeadSize + kChunkBlockSize));
  }
  recordWrite(head);
  LyrStatus status = checkWrite(head, block->data);
  if (status == LyrStatus::kOk) {
    // checkWrite has just matched this checksum against the data, so it need not be computed
    // again. It is set before the store gets the block.
    block->crc = head.crc;
    status = writeStatusOf(server_.store().putBlock({server_.index(), write_.chunkId, write_.part},
                                                    head.blockNumber, block, kChunkBlockSize,
                                                    write_.chunkVersion));
  }
  if (status == LyrStatus::kOk) {
    server_.count(&ChunkServerCounters::blocksWritten);
    if (downstream_.fd >= 0) {
      {
        std::lock_guard lock(ackMutex_);
        pendingAcks_[head.writeId] = {head.blockNumber, LyrStatus::kOk};
      }
      forward(packet.data(), cs::kWriteDataHeadSize, block->data.data(), kChunkBlockSize);
      return;
    }
  }
  acknowledge(head.writeId, head.blockNumber, status, true);
}

void ChunkConnection::forward(const uint8_t* head, size_t headSize, const uint8_t* data, size_t dataSize) {
  // A failed send shows as the end of the downstream connection, which fails what is pending.
  if (sendAll(downstream_.fd, head, headSize)) sendAll(downstream_.fd, data, dataSize);
}

// The order of checks matters: the size is bounded before it is used in the offset check and in
// the checksum.
LyrStatus ChunkConnection::checkWrite(const cs::WriteDataHead& head, std::span<const uint8_t> data) {
  if (!writeOpen_) return LyrStatus::kWriteNotStarted;
  // For a chained write, downstreamLoop sets this status from its own thread.
  if (writeStatus_.load() != LyrStatus::kOk) return writeStatus_.load();
  if (head.chunkId != write_.chunkId) return LyrStatus::kIncorrectChunkId;
  if (head.size == 0 || head.size > kChunkBlockSize) return LyrStatus::kIncorrectSize;
  // A write of 10 bytes may start at 65526 at the latest, a whole block only at 0. The size check
  // above keeps the subtraction from wrapping.
  if (head.offset > kChunkBlockSize - head.size) return LyrStatus::kIncorrectOffset;
  if (head.blockNumber >= write_.part.getNumberOfBlocks(server_.blocksPerChunk())) {
    return LyrStatus::kIncorrectBlockNumber;
  }
  // A read may go without a checksum, a write may not.
  if (head.crcCode != kCrcCodeCrc32c) return LyrStatus::kInvalidArgument;
  if (Crc32Engine::crc(data.data(), head.size, Crc32Engine::kCrc32cCode) != head.crc) {
    return LyrStatus::kCrcError;
  }
  return LyrStatus::kOk;
}

LyrStatus ChunkConnection::storeBlock(const cs::WriteDataHead& head, std::span<const uint8_t> data) {
  LyrStatus status = checkWrite(head, data);
  if (status != LyrStatus::kOk) return status;
  ChunkPartKey key{server_.index(), write_.chunkId, write_.part};
  status = writeStatusOf(
      server_.store().writeBlock(key, head.blockNumber, head.offset, data, write_.chunkVersion));
  // Counts blocks that were stored; refused ones do not appear.
  if (status == LyrStatus::kOk) server_.count(&ChunkServerCounters::blocksWritten);
  return status;
}

void ChunkConnection::writeEnd(const std::vector<uint8_t>& packet) {
  uint64_t chunkId = cs::parseWriteEnd(packet);
  server_.record(record(cltocs::writeEnd::kType, chunkId, write_.chunkVersion, write_.part));
  // The end is passed on first, so that it leaves before closeDownstream shuts the connection.
  if (downstream_.fd >= 0) sendAll(downstream_.fd, packet.data(), packet.size());
  closeDownstream();
  // Taken only after closeDownstream, which joins a thread that locks this mutex itself; the other
  // order could deadlock.
  std::lock_guard lock(ackMutex_);
  flushHeldAck();
  writeOpen_ = false;
}

// Needs a non-empty chain. It connects to the first address and passes on the rest: for a chain A,
// B, C it connects to A and sends A the chain B, C.
bool ChunkConnection::openDownstream(const cs::WriteInitRequest& request) {
  int fd = connectTo(request.chain.front());
  if (fd < 0) return false;
  std::vector<NetworkAddress> rest(request.chain.begin() + 1, request.chain.end());
  NetworkPacket init = cltocs::writeInit::serialize(request.chunkId, request.chunkVersion, request.part, rest);
  {
    std::lock_guard lock(ackMutex_);
    // Id 0 stands for the opening itself and has no block. It is entered before the reader thread
    // starts, so a quick reply finds it.
    pendingAcks_[0] = {std::nullopt, LyrStatus::kOk};
  }
  downstream_.fd = fd;
  downstream_.reader = std::thread([this, fd] { downstreamLoop(fd); });
  // A failed send needs no handling here: the reader sees the connection end and answers id 0 with
  // kDisconnected.
  sendAll(fd, init.bytes().data(), init.size());
  return true;
}

// Does nothing when no connection is open. The shutdown wakes the reader, and the descriptor is
// closed only after the join, so the reader never uses a reused number.
void ChunkConnection::closeDownstream() {
  if (downstream_.fd < 0) return;
  ::shutdown(downstream_.fd, SHUT_RDWR);
  downstream_.reader.join();
  ::close(downstream_.fd);
  downstream_.fd = -1;
}

void ChunkConnection::downstreamLoop(int fd) {
  uint8_t bytes[64];
  for (;;) {
    if (!receiveAll(fd, bytes, PacketHeader::kSize)) break;
    PacketHeader header = deserializePacketHeader(std::span<const uint8_t>(bytes, PacketHeader::kSize));
    // A reply that does not fit the buffer is treated like a lost connection.
    if (header.length > sizeof(bytes) - PacketHeader::kSize) break;
    if (!receiveAll(fd, bytes + PacketHeader::kSize, header.length)) break;
    cstocl::writeStatus::Reply reply;
    try {
      reply = cstocl::writeStatus::deserialize(std::span<const uint8_t>(bytes, PacketHeader::kSize + header.length));
    } catch (const std::exception& e) {
      LYR_LOG_WARNING << "test chunk server " << server_.index() << ": bad status from the next server: " << e.what();
      break;
    }
    std::optional<uint32_t> block;
    LyrStatus status = reply.status;
    {
      std::lock_guard lock(ackMutex_);
      auto pending = pendingAcks_.find(reply.writeId);
      // A reply with an id that is not pending is still passed on, without a block number.
      if (pending != pendingAcks_.end()) {
        block = pending->second.first;
        if (pending->second.second != LyrStatus::kOk) status = pending->second.second;
        pendingAcks_.erase(pending);
      }
    }
    // The reply to id 0 is the chain's verdict on the opening, and checkWrite holds later blocks
    // to it.
    if (reply.writeId == 0) writeStatus_ = status;
    server_.waitWhileHung(closing_);
    acknowledge(reply.writeId, block, status);
  }
  // The next server is gone: whatever it did not acknowledge has failed.
  std::map<uint32_t, std::pair<std::optional<uint32_t>, LyrStatus>> lost;
  {
    std::lock_guard lock(ackMutex_);
    // Moved out under the lock and answered after it is released, because acknowledge() takes
    // ackMutex_ itself. After a fully acknowledged write the map is empty.
    lost.swap(pendingAcks_);
  }
  for (const auto& [writeId, pending] : lost) acknowledge(writeId, pending.first, LyrStatus::kDisconnected);
}

ChunkRequestRecord ChunkConnection::record(uint32_t type, uint64_t chunkId, uint32_t chunkVersion,
                                            ChunkPart part) const {
  ChunkRequestRecord entry;
  entry.type = type;
  entry.connection = id_;
  entry.chunkId = chunkId;
  entry.chunkVersion = chunkVersion;
  entry.part = part;
  return entry;
}

ChunkConnection::Output ChunkConnection::packetOutput(const NetworkPacket& packet) {
  Output output;
  output.head.assign(packet.bytes().begin(), packet.bytes().end());
  return output;
}

// Called by the serving thread and by the downstream reader. One fault at most is taken per
// acknowledgement; `defer` permits holding a plain one back for a shared send.
void ChunkConnection::acknowledge(uint32_t writeId, std::optional<uint32_t> block, LyrStatus status,
                                  bool defer) {
  ChunkFaultSite site{Phase::kAck, server_.index(), write_.chunkId, write_.part, block};
  auto fault = server_.faults().take(site);
  uint32_t sentId = writeId;
  std::chrono::microseconds delay{0};
  bool holdBack = false;
  if (fault) {
    switch (fault->rule.kind) {
      case ChunkFaultKind::kAckDelay: delay = fault->rule.delay; break;
      case ChunkFaultKind::kAckOutOfOrder: holdBack = true; break;
      // Write id 1 is answered as 1000001, for example.
      case ChunkFaultKind::kAckUnknownId: sentId = writeId + 1000000; break;
      case ChunkFaultKind::kAckError: status = fault->rule.status; break;
      case ChunkFaultKind::kAckErrorLate:
        status = fault->rule.status;
        holdBack = true;
        break;
      default: break;
    }
  }
  Output output = packetOutput(cs::writeStatus(write_.chunkId, sentId, status));
  // Counted from now, unlike a read's delay, which starts when the request arrived.
  output.notBefore = Clock::now() + server_.answerDelay();
  output.delay = delay;
  // Held through enqueue, so acknowledgements from two threads cannot mix up the deferred and held
  // ones. close() can be reached from there and therefore must not take this mutex.
  std::lock_guard lock(ackMutex_);
  // While one is held back, the next must go out at once, as it is what releases the held one.
  if (defer && !fault && !heldAck_ && plain(output)) {
    deferredAcks_.push_back(std::move(output));
    // The eighth deferred acknowledgement sends all eight.
    if (deferredAcks_.size() >= kMaxDeferredAcks) flushDeferredAcksLocked();
    return;
  }
  flushDeferredAcksLocked();
  if (holdBack) {
    // At most one is held: an earlier one goes out before its place is taken.
    flushHeldAck();
    heldAck_ = std::move(output);
    return;
  }
  enqueue(std::move(output));
  // Sending the held one after this one swaps their order: with id 1 held, the client sees 2 and
  // then 1.
  flushHeldAck();
}

void ChunkConnection::flushDeferredAcks() {
  std::lock_guard lock(ackMutex_);
  flushDeferredAcksLocked();
}

// The caller holds ackMutex_. Handing over the whole group at once allows a single send.
void ChunkConnection::flushDeferredAcksLocked() {
  if (deferredAcks_.empty()) return;
  std::vector<Output> acks;
  acks.swap(deferredAcks_);
  enqueueAll(acks);
}


// The caller holds ackMutex_.
void ChunkConnection::flushHeldAck() {
  if (!heldAck_) return;
  Output held = std::move(*heldAck_);
  heldAck_.reset();
  enqueue(std::move(held));
}

uint64_t ChunkConnection::sizeOf(const Output& output) {
  return output.head.size() + (output.block ? kChunkBlockSize : 0);
}

// Expects `lock` to hold queueMutex_. False leaves the lock held and the outputs untouched, so the
// caller queues them. True means they were dealt with and the lock released, and `open` then tells
// whether the connection is still usable.
template <class Outputs>
bool ChunkConnection::sendNow(std::unique_lock<std::mutex>& lock, const Outputs& outputs,
                              bool& open) {
  // Plain answers with nothing ahead of them go out at once from this thread when they carry
  // one block at most: a short answer needs no hand-off to the writer, while a long one still
  // overlaps its sending with the serving of the next request. The writer holds sendMutex_ from
  // taking an output until it is sent, so order is kept.
  uint64_t bytes = 0;
  int blocks = 0;
  for (const auto& entry : outputs) {
    const Output& output = deref(entry);
    if (!plain(output)) return false;
    bytes += sizeOf(output);
    blocks += output.block ? 1 : 0;
  }
  // This only tries the lock: if another thread is sending, the output is queued behind it.
  if (blocks > 1 || !queue_.empty() || !sendMutex_.try_lock()) return false;
  bool sent;
  {
    std::lock_guard sending(sendMutex_, std::adopt_lock);
    // The throttle and the send can block, and others must be able to queue meanwhile.
    lock.unlock();
    server_.throttle(bytes, closing_);
    // Counted before the send, as the writer counts them.
    server_.count(&ChunkServerCounters::blocksSent, static_cast<uint64_t>(blocks));
    sent = sendOutputs(fd_, outputs);
  }
  // Done after sendMutex_ is released: close() needs queueMutex_, which the writer may hold while
  // it waits for sendMutex_.
  if (!sent) close();
  open = !closing_;
  return true;
}

// Waits for room, then sends or queues the output. False means the connection is closed and the
// output dropped.
bool ChunkConnection::enqueue(Output output) {
  const uint64_t bytes = sizeOf(output);
  std::unique_lock lock(queueMutex_);
  queueChanged_.wait(lock, [&] {
    return closing_ || queue_.empty() || queuedBytes_ + bytes <= kMaxQueuedBytes;
  });
  if (closing_) return false;
  bool open;
  if (sendNow(lock, std::array<const Output*, 1>{&output}, open)) return open;
  queuedBytes_ += bytes;
  queue_.push_back(std::move(output));
  queueChanged_.notify_all();
  return true;
}

// Like enqueue for a whole answer, whose outputs may be moved from. An answer larger than the
// limit is queued piece by piece as the writer makes room.
bool ChunkConnection::enqueueAll(std::vector<Output>& outputs) {
  std::unique_lock lock(queueMutex_);
  bool open;
  if (sendNow(lock, outputs, open)) return open;
  for (Output& output : outputs) {
    const uint64_t bytes = sizeOf(output);
    auto room = [&] { return closing_ || queue_.empty() || queuedBytes_ + bytes <= kMaxQueuedBytes; };
    if (!room()) {
      queueChanged_.notify_all();  // the writer drains what is queued so far
      queueChanged_.wait(lock, room);
    }
    if (closing_) return false;
    queuedBytes_ += bytes;
    queue_.push_back(std::move(output));
  }
  queueChanged_.notify_all();
  return !closing_;
}

// Returns true after the full wait, false as soon as close() is called.
bool ChunkConnection::sleepUnlessClosed(Clock::time_point until) {
  std::unique_lock lock(closeMutex_);
  return !closeChanged_.wait_until(lock, until, [&] { return closing_.load(); });
}

// Depends on the clock: an output with a future notBefore becomes plain once that time has passed.
bool ChunkConnection::plain(const Output& output) {
  return !output.end && !output.closeAfter && output.stallRule == 0 && output.delay.count() == 0 &&
         output.notBefore <= Clock::now();
}

// Sends queued outputs in order and applies their waits and faults. It holds sendMutex_
// throughout, so a delayed or stalled output also holds back those after it.
void ChunkConnection::writeLoop() {
  std::vector<Output> batch;
  for (;;) {
    batch.clear();
    // Declared outside the inner block so that it outlives queueMutex_ and covers the send.
    std::unique_lock sending(sendMutex_, std::defer_lock);
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) break;
      // Locked before queueMutex_ is released. Otherwise sendNow could find the queue empty after
      // the removal below and overtake this batch.
      sending.lock();
      // One output, and after it every plain one that is already queued, in one send.
      do {
        // An output that is not plain travels alone, so the waits below need to look only at the
        // first.
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
        queuedBytes_ -= sizeOf(batch.back());
      } while (batch.size() < kMaxBatch && !queue_.empty() && plain(batch.back()) && plain(queue_.front()));
      queueChanged_.notify_all();
    }
    Output& first = batch.front();
    if (first.end) {
      // The client ended its sending and everything it sent is answered: the server closes
      // the connection, which tells a client that gave up a write that none of it is left.
      sending.unlock();
      // sendMutex_ is released before this, as close() takes queueMutex_.
      close();
      break;
    }
    server_.waitWhileHung(closing_);
    // Ends when the rule is removed from the fault table or the connection closes.
    while (first.stallRule != 0 && server_.faults().contains(first.stallRule) && !closing_) {
      sleepUnlessClosed(Clock::now() + kStallPoll);
    }
    if (first.notBefore > Clock::now()) sleepUnlessClosed(first.notBefore);
    // Added on top of notBefore, as it starts once that moment has passed.
    if (first.delay.count() > 0) sleepUnlessClosed(Clock::now() + first.delay);
    if (closing_) break;
    bool end = batch.back().end;
    if (end) batch.pop_back();
    uint64_t bytes = 0;
    uint64_t blocks = 0;
    for (const Output& output : batch) {
      bytes += sizeOf(output);
      blocks += output.block ? 1 : 0;
    }
    server_.throttle(bytes, closing_);
    // Counted before the send, so that a client that has received a block finds it counted.
    server_.count(&ChunkServerCounters::blocksSent, blocks);
    if (!sendOutputs(fd_, batch) || end) {
      sending.unlock();
      close();
      break;
    }
    // The marked output has been sent by now, so the client receives it before the connection
    // ends.
    if (!batch.empty() && batch.back().closeAfter) {
      sending.unlock();
      close();
      break;
    }
  }
  // Every way out of the loop leaves closing_ set, so enqueue and enqueueAll refuse further
  // outputs instead of waiting for a writer that is gone.
  writerDone_ = true;
}

}  // namespace lyr::test
