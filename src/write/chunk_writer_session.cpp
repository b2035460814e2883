#include <algorithm>
#include <condition_variable>
#include <map>

#include "core/exception.h"
#include "core/logging.h"
#include "core/thread_annotations.h"
#include "write/chunk_writer.h"
#include "write/located_parts.h"
#include "write/task_splitter.h"

namespace lyr {

// Kept at a stable address for the session's life: the stripe writers' callbacks refer to it.
struct ChunkWriter::Session::State {
  explicit State(ChunkWriter& writer) : chunkWriter(writer) {}

  ChunkWriter& chunkWriter;
  std::vector<std::unique_ptr<StripeWriter>> stripeWriters;  // ascending stripe width
  bool progressMade = false;
  // Completed, but an older stripe with the same index is not accounted yet (driving thread).
  std::vector<StripeList::iterator> completedAwaitingOlder;

  Mutex mutex LYR_ACQUIRED_BEFORE(chunkWriter.mutex_);  // guards error and writtenStripes
  // With mutex: a stripe was written, or an error came. Of the _any kind so that a clock can
  // carry out the step's timed wait on a MutexLock.
  std::condition_variable_any condition;
  std::exception_ptr error LYR_GUARDED_BY(mutex);
  // Completion order, not yet accounted.
  std::vector<StripeList::iterator> writtenStripes LYR_GUARDED_BY(mutex);
};

ChunkWriter::Session::Session(ChunkWriter& chunkWriter)
    : state_(std::make_unique<State>(chunkWriter)) {
  const uint32_t combined = chunkWriter.combinedStripeSize_;
  std::map<uint32_t, std::vector<ChunkPartWithAddress>> groups;
  for (const ChunkPartWithAddress& location : chunkWriter.locations_) {
    const uint32_t width = location.chunkPart.blocksInStripe();
    if (combined % width != 0) {
      throw Exception("unexpected new chunk part " + location.chunkPart.toString() +
                      " appeared when retrying writing chunk with combined stripe size " +
                      std::to_string(combined));
    }
    groups[width].push_back(location);
  }
  checkLocatedParts(chunkWriter.chunkId_, groups);

  State* state = state_.get();
  auto onError = [state](std::exception_ptr error) {
    {
      MutexLock lock(state->mutex);
      state->error = std::move(error);
    }
    state->condition.notify_all();
  };
  for (auto& [width, locations] : groups) {
    StripeWriter::Target target{chunkWriter.chunkId_, chunkWriter.chunkVersion_,
                                std::move(locations)};
    state_->stripeWriters.push_back(std::make_unique<StripeWriter>(target, onError));
  }
  for (auto it = chunkWriter.stripesBeingWritten_.begin();
       it != chunkWriter.stripesBeingWritten_.end(); ++it) {
    startWritingStripe(it);
  }
}

ChunkWriter::Session::~Session() {
  // The stripe writers go first: their workers may still call into the state.
  state_->stripeWriters.clear();
}

bool ChunkWriter::Session::isFinished() const {
  return state_->stripeWriters.empty();
}

bool ChunkWriter::Session::madeProgress() const {
  return state_->progressMade;
}

void ChunkWriter::Session::startWritingStripe(StripeList::iterator stripe) {
  State* state = state_.get();
  // The driving thread is woken after the mutex is released, so it does not wake only to wait
  // for it; the state outlives every callback (the stripe writers go first).
  TaskSplitter splitter([state, stripe] {
    {
      MutexLock lock(state->mutex);
      state->writtenStripes.push_back(stripe);
    }
    state->condition.notify_all();
  });
  const uint32_t combined = stripe->blockCount();
  for (const auto& stripeWriter : state_->stripeWriters) {
    const uint32_t width = stripeWriter->blocksInStripe();
    LYR_ASSERT(combined % width == 0);
    const uint32_t count = combined / width;
    for (uint32_t i = 0; i < count; ++i) {
      StripeWriter::Stripe part;
      part.stripeIndex = stripe->stripeIndex * count + i;
      part.blocks.assign(stripe->blocks.begin() + i * width,
                         stripe->blocks.begin() + (i + 1) * width);
      if (!part.isEmpty()) {
        stripeWriter->enqueueStripe(std::move(part), splitter.createSubtaskCallback());
      }
    }
  }
}

void ChunkWriter::Session::makeProgress(uint64_t timeoutUs, const Deadline& deadline) {
  State& state = *state_;
  ChunkWriter& writer = state.chunkWriter;
  state.progressMade = false;
  if (writer.stripesBeingWritten_.empty() && !writer.currentStripe_.has_value() &&
      !writer.assemblerOffersStripe()) {
    for (const auto& stripeWriter : state.stripeWriters) {
      stripeWriter->finish();
    }
    state.stripeWriters.clear();
    return;
  }
  bool started = false;
  for (auto it = writer.takeNextStripe(deadline); it != writer.stripesBeingWritten_.end();
       it = writer.takeNextStripe(deadline)) {
    startWritingStripe(it);
    started = true;
  }

  std::exception_ptr error;
  std::vector<StripeList::iterator> written;
  {
    MutexLock lock(state.mutex);
    if (!started) {
      Clock& clock = deadline.clock();
      const int64_t until = clock.now() + timeoutUs * 1'000;
      while (state.writtenStripes.empty() && state.error == nullptr &&
             clock.waitUntil(state.condition, lock, until) == std::cv_status::no_timeout) {
      }
    }
    written.swap(state.writtenStripes);
    error = state.error;
  }
  // Accounted without the mutex, which the send workers need for every acknowledgement: only
  // this thread touches the writer's stripes, and a completed stripe's callback has run.
  state.progressMade = !written.empty();
  accountWrittenStripes(written);
  if (error != nullptr) {
    std::rethrow_exception(error);
  }
}

// A completed stripe is accounted only when no older stripe with its index is still in flight:
// should the older one fail, both are sent again, in order.
void ChunkWriter::Session::accountWrittenStripes(
    const std::vector<StripeList::iterator>& written) {
  State& state = *state_;
  ChunkWriter& writer = state.chunkWriter;
  std::vector<StripeList::iterator>& waiting = state.completedAwaitingOlder;
  waiting.insert(waiting.end(), written.begin(), written.end());
  auto hasOlderTwin = [&](StripeList::iterator stripe) {
    for (auto it = writer.stripesBeingWritten_.begin(); it != stripe; ++it) {
      if (it->stripeIndex == stripe->stripeIndex) {
        return true;
      }
    }
    return false;
  };
  for (bool accounted = true; accounted;) {
    accounted = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (hasOlderTwin(*it)) {
        ++it;
        continue;
      }
      writer.markStripeWritten(*it);
      it = waiting.erase(it);
      accounted = true;
    }
  }
}

}  // namespace lyr
