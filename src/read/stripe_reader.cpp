/*
 * Reads one stripe per read() call by racing block readers on one multiplexer. The constructor
 * connects k readers, requestStripes queues block ranges on them, and a ReadCall polls until k
 * parts have their blocks. Slow or failed servers bring in readers of the spare locations first
 * and duplicate connections after that. At the end the readers that delivered are kept for the
 * next stripe, the others return their locations to the spares, and missing data parts are
 * computed from what came. blockReaders_, spareLocations_ and the requested range carry over
 * between calls.
 */
#include "read/stripe_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "config/configuration.h"
#include "core/duration.h"
#include "core/latency_histogram.h"
#include "core/logging.h"
#include "core/stats_registry.h"
#include "core/stopwatch.h"
#include "read/chunk_read_plan.h"
#include "read/erasure_coder.h"

namespace lyr {

namespace {

// The counters of stripe reads, one set for the first stripe of a chunk and one for the others.
struct StripeReadCounters {
  explicit StripeReadCounters(const std::string& set)
      : total(counter(set, "total")),
        fromParity(counter(set, "from-parity")),
        rushFetchAttempt(counter(set, "rush-fetch.attempt")),
        rushFetchDone(counter(set, "rush-fetch.done")),
        immediate(counter(set, "immediate")),
        reconnectAttempt(counter(set, "reconnect.attempt")),
        reconnectDone(counter(set, "reconnect.done")),
        connectTimeoutRecoveryAttempt(counter(set, "connect-timeout-recovery.attempt")),
        connectTimeoutRecoveryDone(counter(set, "connect-timeout-recovery.done")) {}

  static StatsRegistry::Counter& counter(const std::string& set, const char* name) {
    return StatsRegistry::instance().getCounter("StripeReader." + set + "." + name);
  }
  static StripeReadCounters& of(uint32_t stripe) {
    static StripeReadCounters first("first");
    static StripeReadCounters next("next");
    return stripe == 0 ? first : next;
  }

  StatsRegistry::Counter& total;
  StatsRegistry::Counter& fromParity;
  StatsRegistry::Counter& rushFetchAttempt;
  StatsRegistry::Counter& rushFetchDone;
  StatsRegistry::Counter& immediate;
  StatsRegistry::Counter& reconnectAttempt;
  StatsRegistry::Counter& reconnectDone;
  StatsRegistry::Counter& connectTimeoutRecoveryAttempt;
  StatsRegistry::Counter& connectTimeoutRecoveryDone;
};

[[maybe_unused]] const StripeReadCounters& kBindCountersEarly = StripeReadCounters::of(0);
[[maybe_unused]] const StripeReadCounters& kBindNextCountersEarly = StripeReadCounters::of(1);

}  // namespace

StripeReader::StripeReader(uint64_t chunkId, uint32_t chunkVersion,
                           std::vector<ChunkPartWithAddress> locations, uint32_t blocksInChunk,
                           ChunkserverAccess access)
    : chunkId_(chunkId),
      chunkVersion_(chunkVersion),
      locations_(std::move(locations)),
      blocksInChunk_(blocksInChunk),
      access_(access),
      multiplexer_(kMaxReaders) {
  ChunkReadPlan plan(locations_);
  if (!plan.isReadable()) {
    throw StripeReaderException("cannot read chunk - not enough parts available");
  }
  ChunkPartLocationChooser::Choice choice =
      ChunkPartLocationChooser(plan.parts(), access_.registry, access_.clock).chooseLocations();
  spareLocations_ = std::move(choice.spareLocations);
  blockReaders_.reserve(choice.chosenLocations.size());
  try {
    for (const ChunkPartWithAddress& location : choice.chosenLocations) {
      auto reader = std::make_unique<BlockReader>(chunkId_, chunkVersion_, location.chunkPart,
                                                  location.address, access_);
      multiplexer_.add(*reader);
      blockReaders_.push_back({location, std::move(reader)});
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the readers are taken out of the
    // multiplexer here, before the unwinding destroys them.
    multiplexer_.removeAll();
    throw;
  }
  // One reader per stripe position, so the count is k, with 1 for a plain copy. Extra readers
  // added later do not change it.
  blocksInStripe_ = static_cast<uint32_t>(blockReaders_.size());
}

StripeReader::~StripeReader() {
  try {
    multiplexer_.removeAll();
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "StripeReader: " << e.what();
  }
}

void StripeReader::requestStripes(uint32_t firstStripeIndex, uint32_t count) {
  if (requestedStripeIndexEnd_ == requestedStripeIndexBegin_) {
    requestedStripeIndexBegin_ = firstStripeIndex;
  } else {
    // A non-empty range grows only at its end: after [0, 4), a call with (4, 2) makes it [0, 6)
    // and queues just stripes 4 and 5 on the readers.
    LYR_ASSERT(firstStripeIndex == requestedStripeIndexEnd_);
  }
  requestedStripeIndexEnd_ = firstStripeIndex + count;
  LYR_ASSERT(requestedStripeIndexBegin_ <= requestedStripeIndexEnd_);
  for (BlockReaderEntry& entry : blockReaders_) {
    requestRange(*entry.reader, firstStripeIndex, requestedStripeIndexEnd_);
  }
}

void StripeReader::requestRange(BlockReader& reader, uint32_t first, uint32_t end) const {
  // The last stripe of a chunk may lack blocks of the higher data parts.
  end = std::min(end, reader.chunkPart().getNumberOfBlocks(blocksInChunk_));
  // With 1024 blocks and 3 data parts, stripe 341 has only block 341 * 3 + 0 = 1023. For data
  // parts 1 and 2 a range starting at 341 is empty and nothing is queued.
  if (first < end) reader.addRequest(first, end - first);
}

void StripeReader::releaseConnections() {
  multiplexer_.removeAll();
  for (BlockReaderEntry& entry : blockReaders_) {
    entry.reader->releaseConnection();
  }
  blockReaders_.clear();
}

void StripeReader::sendRequests(const Deadline& deadline) {
  auto allSent = [this] {
    return std::all_of(blockReaders_.begin(), blockReaders_.end(), [](BlockReaderEntry& entry) {
      return entry.reader->socket().isConnected() && !entry.reader->wantsToWrite();
    });
  };
  multiplexer_.performIoWithoutPolling();
  while (!deadline.expired()) {
    if (allSent()) return;
    multiplexer_.poll(deadline.remainingUs());
  }
  if (!allSent()) {
    throw Exception("failed to prefetch data for chunk #" + std::to_string(chunkId_));
  }
}

bool StripeReader::anyReaderIdleOver1s() {
  return std::any_of(blockReaders_.begin(), blockReaders_.end(),
                     [](BlockReaderEntry& entry) { return entry.reader->idleOver1s(); });
}

bool StripeReader::anyReaderIdleOver3s() {
  return std::any_of(blockReaders_.begin(), blockReaders_.end(),
                     [](BlockReaderEntry& entry) { return entry.reader->idleOver3s(); });
}

std::vector<ChunkPartWithAddress> StripeReader::currentLocations() const {
  std::vector<ChunkPartWithAddress> result;
  for (const BlockReaderEntry& entry : blockReaders_) result.push_back(entry.location);
  return result;
}

StripeReader::BlockReaderEntry* StripeReader::addReader(const ChunkPartWithAddress& location,
                                                        uint32_t stripe) {
  if (readerRoom() == 0) return nullptr;
  auto reader = std::make_unique<BlockReader>(chunkId_, chunkVersion_, location.chunkPart,
                                              location.address, access_);
  // The new reader joins in the middle of the range: with [5, 9) requested and stripe 5 being
  // read, it is asked for stripes 5 to 8, so it can replace a slow reader for the later ones too.
  requestRange(*reader, stripe, requestedStripeIndexEnd_);
  if (holdsBlock(location.chunkPart, stripe)) reader->startReceivingBlock();
  // Added to the multiplexer first: if add() throws, blockReaders_ does not contain the reader.
  // The push_back may reallocate, so earlier references into blockReaders_ must not be used after
  // this call.
  multiplexer_.add(*reader);
  blockReaders_.push_back({location, std::move(reader)});
  return &blockReaders_.back();
}

StripeReader::BlockReaderEntry& StripeReader::entryOf(const Multiplexable* reader) {
  auto it = std::find_if(blockReaders_.begin(), blockReaders_.end(), [&](BlockReaderEntry& e) {
    return static_cast<const Multiplexable*>(e.reader.get()) == reader;
  });
  LYR_ASSERT(it != blockReaders_.end());
  return *it;
}

// One call of read(): the per-part state, the timers and the flags, discarded at the end.
class StripeReader::ReadCall {
 public:
  // The reconnect period is the larger of the read time-out and 1.2 times csTcpRto: 100 ms and 200
  // ms give max(100, 240) = 240 ms. reconnectPeriodUs_ must stay declared before reconnectTimer_,
  // which is initialised from it.
  ReadCall(StripeReader& owner, const Deadline& deadline)
      : owner_(owner),
        config_(*gConfiguration),
        stripe_(owner.requestedStripeIndexBegin_),
        counters_(StripeReadCounters::of(stripe_)),
        deadline_(deadline),
        rushFetchTimer_(config_.csReadTimeout),
        hardTimer_(config_.csHardReadTimeout),
        reconnectPeriodUs_(std::max<double>(static_cast<double>(config_.csReadTimeout.count()),
                                            1.2 * static_cast<double>(config_.csTcpRto.count()))),
        reconnectTimer_(periodNs(reconnectPeriodUs_)) {}

  Stripe run();

 private:
  // kNotRequested covers parts that no reader has worked on in this call. A part goes back from
  // kFailed to kFetching when a new or reconnected reader takes it up; kFetched is final for the
  // call.
  enum class BlockState : uint32_t { kNotRequested = 0, kFetching = 1, kFetched = 2, kFailed = 3 };
  struct BlockInfo {
    BlockState state = BlockState::kNotRequested;
    // Readers working on the part now; several may race for the same block.
    int32_t readerCount = 0;
    std::optional<DataCacheBlock> block;
  };

  static std::chrono::nanoseconds periodNs(double us) {
    return std::chrono::nanoseconds(static_cast<int64_t>(us * 1000.0));
  }

  bool takeBlocks();
  void recoverConnect(size_t index);
  void onReaderFailure(const MultiplexableException& failure);
  // One reader of the part no longer works on it; its part fails with its last reader.
  void dropFromPart(BlockReaderEntry& entry);
  // Goes on with a warning while the parts still fetching or fetched can make up the stripe;
  // else throws StripeReaderException with `failure` as cause.
  void checkEnoughParts(const Exception& failure);
  // An extra reader of `location` working on its part; false when there is no room for it or
  // the multiplexer refused it (logged as a failure of that server).
  bool startReader(const ChunkPartWithAddress& location);
  void rushFetch();
  void reconnectStep();
  uint64_t waitUs();
  size_t usableParts() const;
  std::string unresponsiveServers() const;
  Stripe complete();
  Stripe assemble();

  StripeReader& owner_;
  const Configuration& config_;
  const uint32_t stripe_;
  StripeReadCounters& counters_;
  const Deadline& deadline_;
  std::map<ChunkPart, BlockInfo> blocks_;
  uint32_t remaining_ = 0;
  Deadline rushFetchTimer_;
  Deadline hardTimer_;
  double reconnectPeriodUs_;
  Deadline reconnectTimer_;
  bool rushFetchDone_ = false;
  bool rushFetchAttemptCounted_ = false;
  bool reconnectAttemptCounted_ = false;
  uint32_t passes_ = 0;
};

Stripe StripeReader::read(const Deadline& deadline) {
  LYR_ASSERT(requestedStripeIndexEnd_ > requestedStripeIndexBegin_);
  Stopwatch elapsed;
  ReadCall call(*this, deadline);
  try {
    Stripe stripe = call.run();
    latencyHistograms().readStripe.record(elapsed.elapsedUs());
    return stripe;
  } catch (...) {
    latencyHistograms().readStripe.record(elapsed.elapsedUs());
    throw;
  }
}

Stripe StripeReader::ReadCall::run() {
  counters_.total.fetch_add(1);
  remaining_ = owner_.blocksInStripe_;
  for (BlockReaderEntry& entry : owner_.blockReaders_) {
    BlockInfo& info = blocks_[entry.location.chunkPart];
    if (!owner_.holdsBlock(entry.location.chunkPart, stripe_)) {
      // Past the part's last block: the part's share of this stripe is zeros.
      info.block.emplace(
          0, stripe_ * owner_.blocksInStripe_ + entry.location.chunkPart.dataPartIndex(),
          BlockReader::getBlockBufferPool());
      std::memset(info.block->buffer.data(), 0, kLyrBlockSize);
      info.block->sizeInBlock = kLyrBlockSize;
      info.state = BlockState::kFetched;
      // Marks the reader as having delivered, so that complete() keeps it although it was asked
      // for nothing.
      entry.blockUsed = true;
      --remaining_;
      continue;
    }
    // The next block a kept reader owes must be the one at the start of the range; a mismatch
    // would mix blocks of different stripes.
    LYR_ASSERT(entry.reader->hasPendingBlock());
    LYR_ASSERT(entry.reader->nextPendingBlockIndex() == owner_.requestedStripeIndexBegin_);
    entry.reader->startReceivingBlock();
    info.state = BlockState::kFetching;
    ++info.readerCount;
  }
  for (const auto& [part, list] : owner_.spareLocations_) {
    blocks_.try_emplace(part);
  }
  // passes_ is still 0 here, so a stripe made of zero blocks alone is not counted as immediate.
  if (remaining_ == 0) return complete();

  while (true) {
    ++passes_;
    if (hardTimer_.expired()) {
      throw ChunkserversUnresponsiveException(
          "reading aborted because the following servers did not respond within the hard read "
          "timeout of " +
          formatDuration(std::chrono::microseconds(config_.csHardReadTimeout), true) + ": " +
          unresponsiveServers());
    }
    if (deadline_.expired()) {
      throw TimeoutException(
          "timeout while reading stripe; the following servers did not respond: " +
          unresponsiveServers());
    }
    try {
      // The first pass takes what has already arrived from requests sent ahead, without waiting; a
      // stripe completed in it counts as immediate.
      if (passes_ == 1) {
        owner_.multiplexer_.performIoWithoutPolling();
      } else {
        owner_.multiplexer_.poll(waitUs());
      }
    } catch (const MultiplexableException& failure) {
      onReaderFailure(failure);
    }
    if (takeBlocks()) {
      return complete();
    }
    // Extra connections to the same servers come after the spare locations have been tried. If the
    // limiter refused the rush fetch, the loop goes round again with the shortened timer.
    if (!rushFetchDone_) {
      if (rushFetchTimer_.expired()) rushFetch();
      if (!rushFetchDone_) continue;
    }
    if (reconnectTimer_.expired()) reconnectStep();
  }
}

uint64_t StripeReader::ReadCall::waitUs() {
  int64_t wait = std::min(deadline_.remainingUs(), hardTimer_.remainingUs());
  wait = std::min(wait,
                  rushFetchDone_ ? reconnectTimer_.remainingUs() : rushFetchTimer_.remainingUs());
  const int64_t connectTimeoutUs = config_.csConnectTimeout.count();
  for (BlockReaderEntry& entry : owner_.blockReaders_) {
    if (!entry.reader->socket().isConnected() &&
        entry.connectRecovery != ConnectRecovery::kGivenUp) {
      // Wakes up when this reader's connect time-out is due: with a time-out of 500,000 us and
      // 420,000 us idle, in 80,000 us at the latest. Readers given up are left out, as their
      // expired time-out would make the wait zero.
      const int64_t idle = static_cast<int64_t>(entry.reader->usSinceLastActivity());
      wait = std::min(wait, std::max<int64_t>(connectTimeoutUs - idle, 0));
    }
  }
  return static_cast<uint64_t>(std::max<int64_t>(wait, 0));
}

// Takes every block that arrived for a part still being fetched and runs the connect time-out
// recovery; true once every stripe position has its block.
bool StripeReader::ReadCall::takeBlocks() {
  const uint64_t connectTimeoutUs = static_cast<uint64_t>(config_.csConnectTimeout.count());
  // Indexes, not references: recovery may add readers.
  for (size_t i = 0; i < owner_.blockReaders_.size(); ++i) {
    BlockReaderEntry& entry = owner_.blockReaders_[i];
    BlockInfo& info = blocks_[entry.location.chunkPart];
    // The first complete block wins: when several readers race for a part, a later one finds it
    // kFetched, so blockUsed ends up on one reader per part.
    if (entry.registered && entry.reader->hasCompleteBlock() &&
        info.state == BlockState::kFetching) {
      info.block.emplace(entry.reader->takeCompleteBlock());
      info.state = BlockState::kFetched;
      entry.blockUsed = true;
      // The hard time-out measures silence, so an arriving block starts it anew; the caller's
      // deadline is not extended.
      hardTimer_.reset();
      // Reaches zero after k blocks, whichever parts they belong to, because k parts suffice to
      // rebuild the stripe.
      if (--remaining_ == 0) return true;
    }
    if (entry.reader->socket().isConnected() || info.state == BlockState::kFetched ||
        entry.reader->usSinceLastActivity() <= connectTimeoutUs) {
      continue;
    }
    recoverConnect(i);
  }
  return false;
}

void StripeReader::ReadCall::recoverConnect(size_t index) {
  BlockReaderEntry& entry = owner_.blockReaders_[index];
  switch (entry.connectRecovery) {
    case ConnectRecovery::kNotAttempted: {
      counters_.connectTimeoutRecoveryAttempt.fetch_add(1);
      if (owner_.access_.limiter.tryAcquire(1)) {
        // A reader that failed earlier was already uncounted from its part; once reconnected it
        // works on that part again.
        const bool hadFailed = !entry.registered;
        owner_.multiplexer_.remove(*entry.reader);
        entry.registered = false;
        entry.reader->reconnect();
        try {
          owner_.multiplexer_.add(*entry.reader);
        } catch (const MultiplexerException& failure) {
          // As if the server had failed: the reader leaves its part.
          if (!hadFailed) dropFromPart(entry);
          entry.connectRecovery = ConnectRecovery::kGivenUp;
          // The reference entry must not be used from here on: rushFetch may add readers and
          // reallocate blockReaders_.
          rushFetch();
          checkEnoughParts(failure);
          break;
        }
        entry.registered = true;
        owner_.requestRange(*entry.reader, stripe_, owner_.requestedStripeIndexEnd_);
        entry.reader->startReceivingBlock();
        entry.connectRecovery = ConnectRecovery::kReconnected;
        // A failed part returns to the race: if this was its last reader it was kFailed with a
        // count of 0, and is now kFetching with 1.
        if (hadFailed) {
          BlockInfo& info = blocks_[entry.location.chunkPart];
          info.state = BlockState::kFetching;
          ++info.readerCount;
        }
        counters_.connectTimeoutRecoveryDone.fetch_add(1);
      } else {
        // Without a token from the limiter the connection attempt is left as it is and not
        // restarted during this stripe.
        entry.connectRecovery = ConnectRecovery::kGivenUp;
      }
      rushFetch();
      break;
    }
    case ConnectRecovery::kReconnected:
      // Second time-out on the same reader: the server is marked, but the reader is not removed
      // and may still deliver.
      owner_.access_.markFailed(entry.location.address);
      entry.connectRecovery = ConnectRecovery::kGivenUp;
      break;
    case ConnectRecovery::kGivenUp:
      break;
  }
}

void StripeReader::ReadCall::onReaderFailure(const MultiplexableException& failure) {
  BlockReaderEntry& entry = owner_.entryOf(failure.multiplexable());
  owner_.multiplexer_.remove(*entry.reader);
  // The registered flag guards against uncounting a reader twice. It is cleared before rushFetch,
  // which may reallocate blockReaders_ and so invalidate entry.
  if (entry.registered) dropFromPart(entry);
  entry.registered = false;
  // Spares go first so that parts started here count as usable in the check that follows.
  rushFetch();
  checkEnoughParts(failure);
}

void StripeReader::ReadCall::dropFromPart(BlockReaderEntry& entry) {
  BlockInfo& info = blocks_[entry.reader->chunkPart()];
  // With two readers on a part, losing one leaves the count at 1 and the part fetching; losing the
  // second makes it kFailed. A part already fetched keeps its block.
  if (info.state == BlockState::kFetching && --info.readerCount == 0) {
    info.state = BlockState::kFailed;
  }
}

void StripeReader::ReadCall::checkEnoughParts(const Exception& failure) {
  // With k = 4, four parts fetching or fetched let the read continue; with three it throws. Parts
  // not requested yet do not count.
  if (usableParts() >= owner_.blocksInStripe_) {
    LYR_LOG_WARNING << "Exception while reading stripe: " << failure.message();
  } else {
    throw StripeReaderException("cannot read stripe - too many errors to complete", failure);
  }
}

bool StripeReader::ReadCall::startReader(const ChunkPartWithAddress& location) {
  try {
    return owner_.addReader(location, stripe_) != nullptr;
  } catch (const MultiplexerException& failure) {
    LYR_LOG_WARNING << "Exception while reading stripe: cannot read from "
                    << location.address.toString() << ": " << failure.message();
    return false;
  }
}

size_t StripeReader::ReadCall::usableParts() const {
  return std::count_if(blocks_.begin(), blocks_.end(), [](const auto& item) {
    return item.second.state == BlockState::kFetching || item.second.state == BlockState::kFetched;
  });
}

// Starts readers for the spare locations of parts still missing, once per stripe. The read
// time-out, a connect time-out or a failed reader triggers it, whichever comes first; a refusal by
// the limiter leaves it to be tried again.
void StripeReader::ReadCall::rushFetch() {
  if (rushFetchDone_) return;
  uint64_t spares = 0;
  for (const auto& [part, list] : owner_.spareLocations_) {
    if (blocks_[part].state != BlockState::kFetched) spares += list.size();
  }
  // Having nothing to start counts as done, which lets reconnectStep begin; the reconnect timer is
  // not restarted in this case.
  if (spares == 0) {
    rushFetchDone_ = true;
    return;
  }
  if (!rushFetchAttemptCounted_) {
    counters_.rushFetchAttempt.fetch_add(1);
    rushFetchAttemptCounted_ = true;
  }
  // Locations for which there is no room stay in the spare pool.
  spares = std::min<uint64_t>(spares, owner_.readerRoom());
  // Tokens are asked for the whole batch at once. After a refusal the next try comes in a tenth of
  // the read time-out: 100 ms for 1 s.
  if (!owner_.access_.limiter.tryAcquire(spares)) {
    rushFetchTimer_ = Deadline(config_.csReadTimeout / 10);
    return;
  }
  for (auto& [part, list] : owner_.spareLocations_) {
    BlockInfo& info = blocks_[part];
    if (info.state == BlockState::kFetched) continue;
    // The list is emptied and refilled with what exceeds the budget: five spares and room for
    // three give three start attempts and put two back. The clear() matters because a moved-from
    // vector has no guaranteed contents.
    std::vector<ChunkPartWithAddress> taken = std::move(list);
    list.clear();
    for (const ChunkPartWithAddress& location : taken) {
      if (spares == 0) {
        list.push_back(location);
        continue;
      }
      // The budget shrinks even if the reader cannot be started, and that location does not go
      // back to the list.
      --spares;
      if (startReader(location)) {
        info.state = BlockState::kFetching;
        ++info.readerCount;
      }
    }
  }
  rushFetchDone_ = true;
  counters_.rushFetchDone.fetch_add(1);
  // Gives the new readers a full reconnect period before connections are duplicated.
  reconnectTimer_.reset();
}

void StripeReader::ReadCall::reconnectStep() {
  if (!reconnectAttemptCounted_) {
    counters_.reconnectAttempt.fetch_add(1);
    reconnectAttemptCounted_ = true;
  }
  // Locations are copied since startReader appends to blockReaders_ below. The search drops
  // duplicates, so a location with two readers gets one more connection in this step, not two.
  std::vector<ChunkPartWithAddress> slow;
  for (const BlockReaderEntry& entry : owner_.blockReaders_) {
    if (blocks_[entry.location.chunkPart].state == BlockState::kFetching &&
        std::find(slow.begin(), slow.end(), entry.location) == slow.end()) {
      slow.push_back(entry.location);
    }
  }
  // Only as many extra connections as there is room for: every server silent on a wide layout
  // would otherwise outgrow the multiplexer within a few steps.
  slow.resize(std::min<size_t>(slow.size(), owner_.readerRoom()));
  // A refusal retries after a tenth of the period without doubling it. From a period of 240 ms the
  // retry comes after 24 ms; a granted step sets the next one 480 ms later, then 960 ms.
  if (!owner_.access_.limiter.tryAcquire(slow.size())) {
    reconnectTimer_ = Deadline(periodNs(reconnectPeriodUs_ / 10));
    return;
  }
  reconnectPeriodUs_ *= 2;
  reconnectTimer_ = Deadline(periodNs(reconnectPeriodUs_));
  for (const ChunkPartWithAddress& location : slow) {
    BlockInfo& info = blocks_[location.chunkPart];
    LYR_ASSERT(info.state == BlockState::kFetching);
    if (startReader(location)) ++info.readerCount;
  }
  counters_.reconnectDone.fetch_add(1);
}

std::string StripeReader::ReadCall::unresponsiveServers() const {
  std::set<NetworkAddress> servers;
  for (const BlockReaderEntry& entry : owner_.blockReaders_) {
    auto it = blocks_.find(entry.location.chunkPart);
    if (it != blocks_.end() && it->second.state == BlockState::kFetching) {
      servers.insert(entry.location.address);
    }
  }
  std::string text;
  for (const NetworkAddress& server : servers) {
    if (!text.empty()) text += ", ";
    text += server.toString();
  }
  return text;
}

Stripe StripeReader::ReadCall::complete() {
  if (passes_ == 1) counters_.immediate.fetch_add(1);
  // The k readers whose blocks were used go on to the next stripe with their connections and
  // queued requests, so a faster spare takes the place of the slow reader it overtook. The others
  // become spare locations again.
  std::vector<BlockReaderEntry> kept;
  kept.reserve(owner_.blocksInStripe_);
  for (BlockReaderEntry& entry : owner_.blockReaders_) {
    if (entry.blockUsed) {
      entry.connectRecovery = ConnectRecovery::kNotAttempted;
      entry.blockUsed = false;
      kept.push_back(std::move(entry));
      continue;
    }
    std::vector<ChunkPartWithAddress>& spares = owner_.spareLocations_[entry.location.chunkPart];
    if (std::find(spares.begin(), spares.end(), entry.location) == spares.end()) {
      spares.push_back(entry.location);
    }
    owner_.multiplexer_.remove(*entry.reader);
  }
  owner_.blockReaders_ = std::move(kept);
  LYR_ASSERT(owner_.blockReaders_.size() == owner_.blocksInStripe_);
  owner_.requestedStripeIndexBegin_ = stripe_ + 1;
  return assemble();
}

Stripe StripeReader::ReadCall::assemble() {
  Stripe stripe;
  stripe.reserve(goal_limits::kMaxDataParts);
  const uint32_t k = owner_.blocksInStripe_;
  if (k == 1) {
    stripe.addBlock(std::move(*blocks_[ChunkPart::standard()].block));
    return stripe;
  }
  ErasureCoder coder(k);
  bool decoding = false;
  for (uint32_t n = 0; n < k; ++n) {
    BlockInfo& info = blocks_[ChunkPart::erasureData(k, n)];
    if (info.state != BlockState::kFetched) {
      // The state is left alone so that this unfilled buffer is a destination and is not picked up
      // as a source below. With k = 3, stripe 5 and n = 1, the block index is 5 * 3 + 1 = 16.
      info.block.emplace(0, stripe_ * k + n, BlockReader::getBlockBufferPool());
      info.block->sizeInBlock = kLyrBlockSize;
      coder.setDestination(ChunkPart::erasureData(k, n), info.block->buffer);
      decoding = true;
    }
  }
  if (decoding) {
    counters_.fromParity.fetch_add(1);
    // The sources are the k fetched parts, zero blocks and parity included. If data parts 0 and 2
    // and one parity part arrived for k = 3, these three rebuild data part 1.
    for (auto& [part, info] : blocks_) {
      if (info.state == BlockState::kFetched) coder.setSource(part, info.block->buffer);
    }
    coder.recover();
  }
  for (uint32_t n = 0; n < k; ++n) {
    stripe.addBlock(std::move(*blocks_[ChunkPart::erasureData(k, n)].block));
  }
  return stripe;
}

}  // namespace lyr
