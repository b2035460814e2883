/*
 * Keeps the fault rules in a list and decides which one, if any, applies where a server is about
 * to act. take() walks the rules in the order add() appended them and checks the phase first, then
 * the filters, so an earlier rule hides a later one that fits the same site. An id works with
 * remove() and contains() until its rule is removed or its uses run out.
 */
#include "tests/cluster/chunk_faults.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace lyr::test {

namespace {

// Both name conversions read this table: a kind without an entry cannot be parsed and is named
// "unknown".
const std::pair<ChunkFaultKind, const char*> kNames[] = {
    {ChunkFaultKind::kDelayBlock, "delay-block"},
    {ChunkFaultKind::kStallBlock, "stall-block"},
    {ChunkFaultKind::kCloseAfterBlocks, "close-after-blocks"},
    {ChunkFaultKind::kWrongChunkId, "wrong-chunk-id"},
    {ChunkFaultKind::kWrongOffset, "wrong-offset"},
    {ChunkFaultKind::kWrongSize, "wrong-size"},
    {ChunkFaultKind::kWrongCrcCode, "wrong-crc-code"},
    {ChunkFaultKind::kWrongCrc, "wrong-crc"},
    {ChunkFaultKind::kStatusInsteadOfData, "status-instead-of-data"},
    {ChunkFaultKind::kDelayStatus, "delay-status"},
    {ChunkFaultKind::kStallStatus, "stall-status"},
    {ChunkFaultKind::kErrorStatus, "error-status"},
    {ChunkFaultKind::kAckDelay, "ack-delay"},
    {ChunkFaultKind::kAckOutOfOrder, "ack-out-of-order"},
    {ChunkFaultKind::kAckUnknownId, "ack-unknown-id"},
    {ChunkFaultKind::kAckError, "ack-error"},
    {ChunkFaultKind::kAckErrorLate, "ack-error-late"},
};

}  // namespace

ChunkFaultKind parseChunkFaultKind(const std::string& name) {
  for (const auto& [kind, text] : kNames) {
    if (name == text) return kind;
  }
  throw std::invalid_argument("unknown chunk-server fault '" + name + "'");
}

std::string chunkFaultKindName(ChunkFaultKind kind) {
  for (const auto& [k, text] : kNames) {
    if (k == kind) return text;
  }
  return "unknown";
}

ChunkFaultSite::Phase ChunkFaults::phaseOf(ChunkFaultKind kind) {
  switch (kind) {
    case ChunkFaultKind::kCloseAfterBlocks:
      return ChunkFaultSite::Phase::kReadStart;
    case ChunkFaultKind::kDelayStatus:
    case ChunkFaultKind::kStallStatus:
    case ChunkFaultKind::kErrorStatus:
      return ChunkFaultSite::Phase::kStatus;
    case ChunkFaultKind::kAckDelay:
    case ChunkFaultKind::kAckOutOfOrder:
    case ChunkFaultKind::kAckUnknownId:
    case ChunkFaultKind::kAckError:
    case ChunkFaultKind::kAckErrorLate:
      return ChunkFaultSite::Phase::kAck;
    // The kinds that act at one block of a read, and whichever kind has no case above.
    default:
      return ChunkFaultSite::Phase::kBlock;
  }
}

uint64_t ChunkFaults::add(ChunkFaultRule rule) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are not reused, which leaves 0 free to mean no rule.
  uint64_t id = nextId_++;
  rules_.push_back({id, std::move(rule)});
  return id;
}

void ChunkFaults::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(rules_, [id](const Match& m) { return m.id == id; });
}

void ChunkFaults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Also false once take() has spent the rule's last use, even while a caller still holds the match.
bool ChunkFaults::contains(uint64_t id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(rules_.begin(), rules_.end(), [id](const Match& m) { return m.id == id; });
}

std::optional<ChunkFaults::Match> ChunkFaults::take(const ChunkFaultSite& site) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const ChunkFaultRule& rule = it->rule;
    if (phaseOf(rule.kind) != site.phase) continue;
    if (rule.server >= 0 && rule.server != site.server) continue;
    if (rule.chunkId && *rule.chunkId != site.chunkId) continue;
    if (rule.part && *rule.part != site.part) continue;
    // An unset optional differs from a set one, so a rule that names a block also skips sites
    // without a block.
    if (rule.block && rule.block != site.block) continue;
    if (site.phase == ChunkFaultSite::Phase::kAck && !site.block && rule.block) continue;
    // Copied before the count drops, because erase() below destroys the element; the copy still
    // shows the uses before this one.
    Match match = *it;
    // With uses 2 the first match leaves 1 and the second erases the rule; -1 is never counted
    // down.
    if (it->rule.uses > 0 && --it->rule.uses == 0) rules_.erase(it);
    return match;
  }
  return std::nullopt;
}

}  // namespace lyr::test
