/*
 * Turns a chunk layout into text and back, and into the list of parts a cluster must place. Text
 * goes through parse() to one of the two factories, so the range checks sit in the factories alone
 * and a parsed layout obeys the same limits as one built in code.
 */
#include "tests/cluster/chunk_layout.h"

#include <stdexcept>

namespace lyr::test {

ChunkLayout ChunkLayout::plainCopies(uint32_t copies) {
  if (copies == 0) throw std::invalid_argument("a chunk needs at least one copy");
  ChunkLayout layout;
  layout.copies = copies;
  return layout;
}

ChunkLayout ChunkLayout::erasure(uint32_t dataParts, uint32_t parityParts) {
  if (dataParts < goal_limits::kMinDataParts || dataParts > goal_limits::kMaxDataParts) {
    throw std::invalid_argument("erasure coding takes " +
                                std::to_string(goal_limits::kMinDataParts) + " to " +
                                std::to_string(goal_limits::kMaxDataParts) + " data parts, not " +
                                std::to_string(dataParts));
  }
  if (parityParts < 1 || parityParts > goal_limits::kMaxParityParts) {
    throw std::invalid_argument("erasure coding takes 1 to " +
                                std::to_string(goal_limits::kMaxParityParts) +
                                " parity parts, not " + std::to_string(parityParts));
  }
  ChunkLayout layout;
  layout.kind = Kind::kErasure;
  // operator== compares every field, so the unused copy count gets one fixed value here instead of
  // its default of 1.
  layout.copies = 0;
  layout.dataParts = dataParts;
  layout.parityParts = parityParts;
  return layout;
}

namespace {

uint32_t parseCount(const std::string& text, const std::string& whole) {
  // Three digits at most keep std::stoul from overflowing; the empty text left by "copies:" is
  // refused here too.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("bad chunk layout '" + whole + "'");
  }
  return static_cast<uint32_t>(std::stoul(text));
}

}  // namespace

ChunkLayout ChunkLayout::parse(const std::string& text) {
  if (text.rfind("copies:", 0) == 0) return plainCopies(parseCount(text.substr(7), text));
  if (text.rfind("ec:", 0) == 0) {
    // For "ec:3+2" the plus is at index 4, so k is the one character from index 3 and m is what
    // follows from index 5.
    auto plus = text.find('+', 3);
    if (plus == std::string::npos) throw std::invalid_argument("bad chunk layout '" + text + "'");
    return erasure(parseCount(text.substr(3, plus - 3), text), parseCount(text.substr(plus + 1), text));
  }
  throw std::invalid_argument("bad chunk layout '" + text + "' (copies:<n> or ec:<k>+<m>)");
}

std::string ChunkLayout::toString() const {
  if (kind == Kind::kCopies) return "copies:" + std::to_string(copies);
  return "ec:" + std::to_string(dataParts) + "+" + std::to_string(parityParts);
}

std::vector<ChunkPart> ChunkLayout::parts() const {
  std::vector<ChunkPart> result;
  if (kind == Kind::kCopies) {
    result.assign(copies, ChunkPart::standard());
    return result;
  }
  // Parity parts are built with the data part count as well as their own index; ec:3+2 gives five
  // entries, data 0 to 2 and then parity 0 and 1.
  for (uint32_t i = 0; i < dataParts; ++i) result.push_back(ChunkPart::erasureData(dataParts, i));
  for (uint32_t i = 0; i < parityParts; ++i) result.push_back(ChunkPart::erasureParity(dataParts, i));
  return result;
}

}  // namespace lyr::test
