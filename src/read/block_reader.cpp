/*
 * Receives the blocks of a chunk part over one connection as a state machine: data head, block
 * bytes and, after the last block of a request, a status message. The owner queues a request and
 * arms one block; the multiplexer then sends the request and calls receiveData, which moves on
 * through setState until the block is complete or the socket runs dry. receivePosition_ and
 * bytesLeft_ describe the piece being received, and bytesLeft_ must be 0 at each setState. Replies
 * are matched against the front of pendingRequests_, so they must arrive in request order.
 */
#include "read/block_reader.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "config/configuration.h"
#include "core/crc32_engine.h"
#include "core/gauge_registry.h"
#include "core/logging.h"
#include "core/stats_registry.h"
#include "core/stopwatch.h"
#include "net/connection_release.h"
#include "protocol/chunkserver_read_messages.h"
#include "protocol/packet.h"

namespace lyr {

namespace {

constexpr uint32_t kStatusMessageSize = 21;
constexpr uint32_t kStatusPayloadLength = kStatusMessageSize - PacketHeader::kSize;
// Applies once to connecting and once to sending, so a CRC report can hold up the reading thread
// for about a second.
constexpr uint64_t kCrcReportTimeoutUs = 500'000;

// A fetched block is later counted as used when the owner takes it, or as dropped when a reconnect
// or the destructor discards it. The counters are looked up by name once, not per block.
struct BlockReaderStats {
  StatsRegistry::Counter& requested = counter("BlockReader.blocks.requested");
  StatsRegistry::Counter& fetched = counter("BlockReader.blocks.fetched");
  StatsRegistry::Counter& notFetched = counter("BlockReader.blocks.not-fetched");
  StatsRegistry::Counter& dropped = counter("BlockReader.blocks.dropped");
  StatsRegistry::Counter& used = counter("BlockReader.blocks.used");
  StatsRegistry::Counter& closedSockets = counter("BlockReader.closed-sockets");
  Gauge& pendingRequests = GaugeRegistry::instance().gauge("BlockReader.requests.pending");

  static StatsRegistry::Counter& counter(const char* name) {
    return StatsRegistry::instance().getCounter(name);
  }
  static BlockReaderStats& instance() {
    static BlockReaderStats stats;
    return stats;
  }
};

[[maybe_unused]] const BlockReaderStats& kBindStatsEarly = BlockReaderStats::instance();

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Without a configuration, checksums are verified. The option is read again for each block, so a
// change applies from the next one.
bool checkReadCrc() {
  return gConfiguration == nullptr || gConfiguration->checkReadCrc.load();
}

// A pooled or new connection to the server; a failure marks the server failed. Taken straight
// into the reader's socket: a default-constructed socket would make and free a memory pool of its
// own for nothing, on every stream a random reader opens.
AprSocket takeConnection(const ChunkserverAccess& access, const NetworkAddress& address) {
  try {
    return access.pool.get(address);
  } catch (const Exception&) {
    access.markFailed(address);
    throw;
  }
}

}  // namespace

BlockBufferPool& BlockReader::getBlockBufferPool() {
  static BlockBufferPool pool;
  return pool;
}

BlockReader::BlockReader(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part,
                         NetworkAddress address, ChunkserverAccess access)
    : chunkId_(chunkId),
      chunkVersion_(chunkVersion),
      chunkPart_(part),
      address_(address),
      access_(access),
      socket_(takeConnection(access_, address_)),
      lastReadTime_(steadyNowNs()),
      lastWriteTime_(lastReadTime_) {
  packetWriter_ = std::make_unique<PacketWriter>(socket_);
}

BlockReader::~BlockReader() {
  BlockReaderStats& stats = BlockReaderStats::instance();
  stats.dropped.fetch_add(completeBlocks_.size());
  for (const PendingRequest& request : pendingRequests_) {
    stats.notFetched.fetch_add(request.blocksRemaining);
  }
  if (socket_.isConnected()) {
    stats.closedSockets.fetch_add(1);
  }
}

// Only queues: the packet leaves when the multiplexer calls sendData, and nothing is received
// until startReceivingBlock. The request is in bytes, so firstBlock 3 with blockCount 2 becomes
// offset 196608 and size 131072. The gauge increment lives in the queue entry and ends with it.
void BlockReader::addRequest(uint32_t firstBlock, uint32_t blockCount) {
  LYR_ASSERT(state_ == State::kFinished);
  LYR_ASSERT(blockCount > 0);
  packetWriter_->enqueuePacket(cltocs::read::serialize(
      chunkId_, chunkVersion_, chunkPart_, firstBlock * kLyrBlockSize, blockCount * kLyrBlockSize));
  pendingRequests_.push_back(
      {firstBlock, blockCount, ScopedGaugeIncrement(BlockReaderStats::instance().pendingRequests)});
  BlockReaderStats::instance().requested.fetch_add(blockCount);
}

// One call covers one block. A request for two blocks needs two calls, and the second also takes
// in the closing status.
void BlockReader::startReceivingBlock() {
  LYR_ASSERT(hasPendingBlock());
  setState(State::kReceivingReadDataMessage);
}

uint32_t BlockReader::nextPendingBlockIndex() const {
  LYR_ASSERT(!pendingRequests_.empty());
  LYR_ASSERT(pendingRequests_.front().blocksRemaining > 0);
  return pendingRequests_.front().nextBlockIndex;
}

DataCacheBlock BlockReader::takeCompleteBlock() {
  LYR_ASSERT(!completeBlocks_.empty());
  DataCacheBlock block = std::move(completeBlocks_.front());
  completeBlocks_.pop_front();
  BlockReaderStats::instance().used.fetch_add(1);
  return block;
}

void BlockReader::reconnect() {
  // Comes first because a throw here must leave the requests, the blocks and the old socket
  // untouched.
  AprSocket fresh = takeConnection(access_, address_);
  std::swap(socket_, fresh);  // the old connection closes with `fresh`
  // A new writer drops whatever was still queued for the old connection; the owner has to add its
  // requests again.
  packetWriter_ = std::make_unique<PacketWriter>(socket_);
  BlockReaderStats& stats = BlockReaderStats::instance();
  for (const PendingRequest& request : pendingRequests_) {
    stats.notFetched.fetch_add(request.blocksRemaining);
  }
  pendingRequests_.clear();
  // The old connection may have stopped in the middle of a message, and setState asserts that
  // nothing is left to receive.
  bytesLeft_ = 0;
  stats.dropped.fetch_add(completeBlocks_.size());
  completeBlocks_.clear();
  lastReadTime_ = lastWriteTime_ = steadyNowNs();
  setState(State::kFinished);
}

void BlockReader::releaseConnection() {
  // A reply still due would reach the next user of a pooled connection, so an unanswered request
  // or an armed block counts as receiving.
  const bool receiving = !pendingRequests_.empty() || state_ != State::kFinished;
  lyr::releaseConnection(access_.pool, socket_, *packetWriter_, receiving, usSinceLastActivity(),
                         3'000'000);
}

void BlockReader::onConnected() {
  socket_.markConnected();
  access_.clearFailed(address_);
}

// While the reader is finished, arriving data stays in the socket until the owner arms the next
// block. Sending does not depend on the state.
bool BlockReader::wantsToRead() {
  return socket_.isConnected() && state_ != State::kFinished;
}

bool BlockReader::wantsToWrite() {
  return packetWriter_->hasPendingData();
}

void BlockReader::sendData() {
  packetWriter_->writeSome();
  lastWriteTime_ = steadyNowNs();
}

uint64_t BlockReader::usSinceLastRead() {
  return (steadyNowNs() - lastReadTime_) / 1000;
}

uint64_t BlockReader::usSinceLastWrite() {
  return (steadyNowNs() - lastWriteTime_) / 1000;
}

void BlockReader::setState(State state) {
  LYR_ASSERT(bytesLeft_ == 0);
  switch (state) {
    case State::kReceivingReadDataMessage:
      LYR_ASSERT(!pendingRequests_.empty());
      LYR_ASSERT(pendingRequests_.front().blocksRemaining > 0);
      buffer_.resize(cstocl::readData::kHeadSize);
      receivePosition_ = buffer_.data();
      bytesLeft_ = cstocl::readData::kHeadSize;
      break;
    case State::kReceivingReadStatusMessage:
      LYR_ASSERT(!pendingRequests_.empty());
      LYR_ASSERT(pendingRequests_.front().blocksRemaining == 0);
      buffer_.resize(kStatusMessageSize);
      receivePosition_ = buffer_.data();
      bytesLeft_ = kStatusMessageSize;
      break;
    case State::kReceivingDataBlock:
      LYR_ASSERT(state_ == State::kReceivingReadDataMessage);
      // Frees a block left over from before a reconnect. With emplace alone, createBlock would run
      // first and two buffers would be held for a moment.
      currentBlock_.reset();
      currentBlock_.emplace(createBlock());
      receivePosition_ = currentBlock_->buffer.data();
      bytesLeft_ = kLyrBlockSize;
      break;
    case State::kFinished:
      break;
    default:
      assertionFailed(__FILE__, __LINE__, "Unknown state in BlockReader::setState");
  }
  state_ = state;
}

// Keeps reading as long as the socket delivers all that was asked for. A short read means it is
// drained for now: if 20000 of a block's 65536 bytes arrive, bytesLeft_ stays at 45536 and the
// next call continues from there.
void BlockReader::receiveData() {
  LYR_ASSERT(state_ != State::kFinished);
  while (true) {
    const uint32_t asked = bytesLeft_;
    const uint32_t received = socket_.receive(receivePosition_, bytesLeft_);
    receivePosition_ += received;
    bytesLeft_ -= received;
    lastReadTime_ = steadyNowNs();

    // The header is checked before the message is whole. A status has only 21 bytes, so waiting
    // for the 36 of a data head could stall when the server sends a status instead.
    if ((state_ == State::kReceivingReadStatusMessage ||
         state_ == State::kReceivingReadDataMessage) &&
        buffer_.size() - bytesLeft_ >= PacketHeader::kSize) {
      checkMessageHeader();
    }
    if (bytesLeft_ == 0) {
      switch (state_) {
        case State::kReceivingReadDataMessage:
          processReadDataHeader();
          break;
        case State::kReceivingReadStatusMessage:
          processReadStatus();
          break;
        case State::kReceivingDataBlock:
          processDataBlock();
          break;
        default:
          assertionFailed(__FILE__, __LINE__, "Unknown state in BlockReader::receiveData");
      }
    }
    if (state_ == State::kFinished || received < asked) {
      return;
    }
  }
}

void BlockReader::checkMessageHeader() {
  LYR_ASSERT(!pendingRequests_.empty());
  const PacketHeader header = deserializePacketHeader(buffer_);
  if (header.type == cstocl::readData::kType) {
    if (header.length != cstocl::readData::kPayloadLength) {
      throw ConnectionException(
          "wrong length of cstocl::readData message from chunkserver, (length: " +
          std::to_string(header.length) +
          ", expected: " + std::to_string(cstocl::readData::kPayloadLength) + ")");
    }
    if (state_ == State::kReceivingReadStatusMessage) {
      throw ConnectionException(
          "Unexpected cstocl::readData message received from chunkserver while waiting for "
          "cstocl::readStatus");
    }
  } else if (header.type == cstocl::readStatus::kType) {
    if (header.length != kStatusPayloadLength) {
      throw ConnectionException(
          "wrong length of cstocl::readStatus message from chunkserver, (length: " +
          std::to_string(header.length) + ", expected: " + std::to_string(kStatusPayloadLength) +
          ")");
    }
    if (state_ == State::kReceivingReadDataMessage) {
      // The server answered with a status where a block was due: receive that status instead.
      const uint32_t have = std::min<uint32_t>(static_cast<uint32_t>(buffer_.size()) - bytesLeft_,
                                               kStatusMessageSize);
      // Shrinking keeps the bytes already received. With 12 of them, 9 remain to be read; with 30,
      // have is capped at 21, bytesLeft_ becomes 0 and receiveData handles the status at once. The
      // surplus bytes are not needed, since a status at this point makes processReadStatus throw.
      buffer_.resize(kStatusMessageSize);
      receivePosition_ = buffer_.data() + have;
      bytesLeft_ = kStatusMessageSize - have;
      // Set directly: setState would start the buffer over, and it asserts that the request has no
      // blocks remaining, which is not the case here.
      state_ = State::kReceivingReadStatusMessage;
    }
  } else {
    throw ConnectionException("unknown message 0x" + hex(header.type) + " sent by chunkserver");
  }
}

void BlockReader::processReadDataHeader() {
  const cstocl::readData::Head head = cstocl::readData::deserializeHead(buffer_);
  crcCode_ = head.crcCode;
  receivedCrc_ = head.crc;
  // An offset in bytes within the part: block 5 must arrive with 5 * 65536 = 327680.
  const uint32_t expectedOffset = pendingRequests_.front().nextBlockIndex * kLyrBlockSize;
  auto malformed = [](const std::string& what, const std::string& got,
                      const std::string& expected) {
    return ConnectionException("Malformed cstocl::readData message from chunkserver, incorrect " +
                               what + " (got: " + got + ", expected" + expected + ")");
  };
  if (head.chunkId != chunkId_) {
    throw malformed("chunk ID", std::to_string(head.chunkId), ": " + std::to_string(chunkId_));
  }
  if (head.readSize != kLyrBlockSize) {
    throw malformed("size", std::to_string(head.readSize), ": " + std::to_string(kLyrBlockSize));
  }
  if (head.readOffset != expectedOffset) {
    throw malformed("readOffset", std::to_string(head.readOffset),
                    ": " + std::to_string(expectedOffset));
  }
  if (head.crcCode != kCrcCodeNone && head.crcCode != kCrcCodeCrc32c) {
    throw malformed("CRC polynomial", "0x" + hex(head.crcCode),
                    " to match: 0x" + hex(kCrcCodeCrc32c));
  }
  setState(State::kReceivingDataBlock);
}

// For a request of blocks 3 and 4, the first leaves nextBlockIndex at 4 with one remaining, so it
// is delivered and the reader stops. The second leaves none remaining and stays in currentBlock_
// until the status arrives. A CRC mismatch throws before the request is advanced.
void BlockReader::processDataBlock() {
  if (checkReadCrc() &&
      Crc32Engine::crc(currentBlock_->buffer.data(), kLyrBlockSize, crcCode_) != receivedCrc_) {
    reportCrcError();
    throw ConnectionException("CRC mismatch when reading block of chunk #" +
                              std::to_string(chunkId_) + " version " +
                              std::to_string(chunkVersion_) + " part " + chunkPart_.toString());
  }
  PendingRequest& request = pendingRequests_.front();
  ++request.nextBlockIndex;
  --request.blocksRemaining;
  if (request.blocksRemaining == 0) {
    // The last block of a request counts once its status confirms the request.
    setState(State::kReceivingReadStatusMessage);
  } else {
    completeBlocks_.push_back(std::move(*currentBlock_));
    currentBlock_.reset();
    BlockReaderStats::instance().fetched.fetch_add(1);
    setState(State::kFinished);
  }
}

void BlockReader::processReadStatus() {
  const cstocl::readStatus::Reply reply = cstocl::readStatus::deserialize(buffer_);
  if (reply.chunkId != chunkId_) {
    throw ConnectionException(
        "Malformed cstocl::readStatus message from chunkserver, incorrect chunk ID (got: " +
        std::to_string(reply.chunkId) + ", expected: " + std::to_string(chunkId_) + ")");
  }
  if (reply.status != LyrStatus::kOk) {
    throw ConnectionException("Status '" + statusMessage(reply.status) + "' sent by chunkserver");
  }
  // Reached when checkMessageHeader accepted a status in place of a block. Even an OK status is a
  // fault then, because blocks are still owed.
  if (pendingRequests_.front().blocksRemaining > 0) {
    throw ConnectionException("cstocl::readStatus from chunkserver received too early");
  }
  completeBlocks_.push_back(std::move(*currentBlock_));
  currentBlock_.reset();
  BlockReaderStats::instance().fetched.fetch_add(1);
  // Removed only now, so hasPendingBlock stays true while the status is due.
  pendingRequests_.pop_front();
  setState(State::kFinished);
}

// Uses a separate connection, since the reader's own may still have replies on the way. A failed
// report is only logged, so the caller still goes on to throw the mismatch itself.
void BlockReader::reportCrcError() {
  try {
    AprSocket connection = access_.pool.get(address_);
    if (!connection.waitForWrite(kCrcReportTimeoutUs)) {
      throw ConnectionException("cannot connect with " + address_.toString());
    }
    if (!connection.isConnected()) {
      connection.markConnected();
    }
    PacketWriter writer(connection);
    writer.sendPacket(cltocs::reportCrcError::serialize(chunkId_, chunkVersion_, chunkPart_),
                      kCrcReportTimeoutUs);
    access_.pool.put(connection);
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Failed to notify chunkserver " << address_.toString() << " about "
                    << "CRC mismatch in chunk #" << chunkId_ << ": " << e.what();
  }
}

// Converts the block's index within the part to its index within the chunk; for a standard part
// they are equal. With 3 blocks in a stripe, block 4 of data part 1 becomes 1 + 3 * 4 = 13, while
// block 4 of an erasure parity part becomes 12, the first index of that stripe.
DataCacheBlock BlockReader::createBlock() const {
  const uint32_t partBlock = pendingRequests_.front().nextBlockIndex;
  uint32_t blockIndex = partBlock;
  if (!chunkPart_.isStandard()) {
    const uint32_t position = chunkPart_.isErasureParity() ? 0 : chunkPart_.dataPartIndex();
    blockIndex = position + chunkPart_.blocksInStripe() * partBlock;
  }
  // Every byte is received into the buffer before the block is checked or used.
  DataCacheBlock block(0, blockIndex);
  block.allocateForOverwrite(getBlockBufferPool());
  block.sizeInBlock = kLyrBlockSize;
  return block;
}

}  // namespace lyr
