/*
 * Computes, checks and rebuilds the redundancy of chunks held in a ChunkStore, both plain copies
 * and Reed-Solomon parity made with ISA-L. storeChunk spreads a chunk's bytes over the parts of
 * its layout, verifyParity compares the stored parts with each other, and rebuildPart recreates
 * one part from the rest. Encoding, checking and decoding share one generator matrix whose size
 * depends on the number of data parts alone, so their coefficients agree. A block that the store
 * does not hold counts as zeros in comparisons and in the coding. Differences in content are
 * collected in a ParityCheck, while impossible widths throw.
 */
#include "tests/cluster/chunk_parity.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "core/crc32_engine.h"

namespace lyr::test {

namespace {

// Zero parity parts pass, which lets parityCoefficients check the data width alone.
void checkWidth(uint32_t dataParts, uint32_t parityParts) {
  if (dataParts < goal_limits::kMinDataParts || dataParts > goal_limits::kMaxDataParts ||
      parityParts > goal_limits::kMaxParityParts) {
    throw std::invalid_argument("no erasure code for " + std::to_string(dataParts) + " data and " +
                                std::to_string(parityParts) + " parity parts");
  }
}

// Rows k .. k + 3 of the (k + 4) x k generator: the parity rows.
std::vector<uint8_t> parityRows(uint32_t dataParts) {
  int k = static_cast<int>(dataParts);
  // The matrix has the maximum number of parity rows whatever the layout uses, so parity part p
  // has the same coefficients in a layout with one parity part as in a wider one.
  int rows = k + static_cast<int>(goal_limits::kMaxParityParts);
  std::vector<uint8_t> generator(static_cast<size_t>(rows) * k);
  gf_gen_rs_matrix(generator.data(), rows, k);
  // The first k rows are the identity (the data parts themselves) and are skipped: for k = 3 the
  // result starts at byte 9, and parity row p at byte 3 * p of the result.
  return std::vector<uint8_t>(generator.begin() + static_cast<ptrdiff_t>(k) * k, generator.end());
}

std::string where(const ChunkPartKey& key) {
  return key.part.toString() + " on chunk server " + std::to_string(key.server);
}

// A null pointer stands for a block that is not stored, so a hole equals a stored block of zeros.
bool sameBytes(const StoredBlock* a, const StoredBlock* b) {
  const StoredBlock* zero = ChunkStore::zeroBlock().get();
  return std::memcmp((a ? a : zero)->data.data(), (b ? b : zero)->data.data(), kChunkBlockSize) == 0;
}

// Rounds up, so a part that ends inside a block counts that block: length 0 gives 0 blocks, 1
// gives 1, and kChunkBlockSize + 1 gives 2.
uint32_t storedBlocks(const ChunkStore& store, const ChunkPartKey& key) {
  return (store.length(key) + kChunkBlockSize - 1) / kChunkBlockSize;
}

void checkCrcs(const ChunkStore& store, const ChunkPartKey& key, ParityCheck& check) {
  uint32_t blocks = storedBlocks(store, key);
  for (uint32_t b = 0; b < blocks; ++b) {
    // Holes have no CRC to compare and are skipped. The CRC covers the full block even when the
    // part's length ends inside it.
    auto block = store.block(key, b);
    if (block && Crc32Engine::crc(block->data.data(), kChunkBlockSize, Crc32Engine::kCrc32cCode) != block->crc) {
      check.problems.push_back(where(key) + ": block " + std::to_string(b) + " does not match its CRC");
    }
  }
}

// Compares every copy with the first one, so a damaged first copy shows up as a problem of the
// others. With no copy or a single one there is nothing to compare.
void checkCopies(const ChunkStore& store, const std::vector<ChunkPartKey>& copies, ParityCheck& check) {
  for (size_t i = 1; i < copies.size(); ++i) {
    const ChunkPartKey& first = copies[0];
    const ChunkPartKey& other = copies[i];
    if (store.length(first) != store.length(other)) {
      check.problems.push_back(where(other) + ": length " + std::to_string(store.length(other)) +
                               " differs from " + std::to_string(store.length(first)) + " on chunk server " +
                               std::to_string(first.server));
    }
    // Runs to the end of the longer copy, so that non-zero bytes beyond the shorter one are
    // reported as well as the difference in length.
    uint32_t blocks = std::max(storedBlocks(store, first), storedBlocks(store, other));
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!sameBytes(store.block(first, b).get(), store.block(other, b).get())) {
        check.problems.push_back(where(other) + ": block " + std::to_string(b) + " differs from chunk server " +
                                 std::to_string(first.server));
      }
    }
  }
}

// Checks one stripe width k: copies of a data part against each other, then each parity part
// against parity computed afresh from the data.
void checkStripes(const ChunkStore& store, uint32_t k, const std::vector<ChunkPartKey>& keys,
                  ParityCheck& check) {
  // The first stored copy of each data part is the source; further copies must equal it.
  std::map<uint32_t, std::vector<ChunkPartKey>> data;
  std::vector<ChunkPartKey> parity;
  uint32_t stripes = 0;
  for (const ChunkPartKey& key : keys) {
    if (key.part.isErasureData()) {
      data[key.part.dataPartIndex()].push_back(key);
    } else {
      parity.push_back(key);
    }
    // Every part holds one block per stripe, so the longest part, data or parity, gives the number
    // of stripes.
    stripes = std::max(stripes, storedBlocks(store, key));
  }
  for (const auto& [index, copies] : data) checkCopies(store, copies, check);
  if (parity.empty()) return;
  for (uint32_t i = 0; i < k; ++i) {
    // Must come before the stripe loop: data[i] there would insert an empty list for a missing
    // part, and front() on it is undefined.
    if (data.count(i) == 0) {
      check.problems.push_back("data part " + ChunkPart::erasureData(k, i).toString() +
                               " is missing, parity cannot be checked");
      return;
    }
  }
  // Parity is computed for the maximum number of parts because the stored parts alone decide which
  // are compared; each picks its output by its parity index.
  std::vector<uint8_t> computed(static_cast<size_t>(goal_limits::kMaxParityParts) * kChunkBlockSize);
  std::vector<uint8_t*> outputs;
  for (uint32_t p = 0; p < goal_limits::kMaxParityParts; ++p) outputs.push_back(computed.data() + p * kChunkBlockSize);
  for (uint32_t s = 0; s < stripes; ++s) {
    // Keeps the blocks alive while the raw pointers in sources are in use.
    std::vector<std::shared_ptr<const StoredBlock>> held;
    std::vector<const uint8_t*> sources;
    for (uint32_t i = 0; i < k; ++i) {
      held.push_back(store.block(data[i].front(), s));
      sources.push_back(held.back() ? held.back()->data.data() : nullptr);
    }
    computeParity(sources, outputs);
    for (const ChunkPartKey& key : parity) {
      auto stored = store.block(key, s);
      const uint8_t* bytes = (stored ? stored : ChunkStore::zeroBlock())->data.data();
      if (std::memcmp(bytes, outputs[key.part.parityPartIndex()], kChunkBlockSize) != 0) {
        check.problems.push_back(where(key) + ": stripe " + std::to_string(s) +
                                 " does not match the data parts");
      }
    }
  }
}

}  // namespace

// The k factors, one per data part, by which parity part parityIndex is formed. For 3 data parts
// and index 1 these are bytes 3 to 5 of the parity rows.
std::vector<uint8_t> parityCoefficients(uint32_t dataParts, uint32_t parityIndex) {
  checkWidth(dataParts, 0);
  if (parityIndex >= goal_limits::kMaxParityParts) throw std::invalid_argument("no such parity part");
  std::vector<uint8_t> rows = parityRows(dataParts);
  auto begin = rows.begin() + static_cast<ptrdiff_t>(parityIndex) * dataParts;
  return std::vector<uint8_t>(begin, begin + dataParts);
}

// Encodes one stripe. Each non-null data pointer and each parity pointer must cover
// kChunkBlockSize bytes; a null data pointer is read as a block of zeros. The number of outputs
// chooses how many parity rows are used, starting from parity part 0.
void computeParity(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity) {
  uint32_t k = static_cast<uint32_t>(data.size());
  uint32_t m = static_cast<uint32_t>(parity.size());
  checkWidth(k, m);
  if (m == 0) return;
  std::vector<uint8_t> rows = parityRows(k);
  // ISA-L expands each coefficient into a 32-byte table. Only the first m of the parity rows are
  // read.
  std::vector<uint8_t> tables(32u * k * m);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), rows.data(), tables.data());
  const uint8_t* zero = ChunkStore::zeroBlock()->data.data();
  std::vector<unsigned char*> sources;
  // The cast is for ISA-L's non-const parameter; the encoder only reads its sources.
  for (const uint8_t* block : data) sources.push_back(const_cast<unsigned char*>(block ? block : zero));
  std::vector<unsigned char*> outputs(parity.begin(), parity.end());
  ec_encode_data(static_cast<int>(kChunkBlockSize), static_cast<int>(k), static_cast<int>(m),
                 tables.data(), sources.data(), outputs.data());
}

// Only parts at the highest version found are checked, because a server that missed a version
// change may still hold an older part with other contents. A chunk without parts gives no
// problems.
ParityCheck verifyParity(const ChunkStore& store, uint64_t chunkId) {
  ParityCheck check;
  std::vector<ChunkPartKey> copies;
  std::map<uint32_t, std::vector<ChunkPartKey>> byWidth;
  std::vector<ChunkPartKey> keys = store.partsOf(chunkId);
  uint32_t current = 0;
  for (const ChunkPartKey& key : keys) current = std::max(current, store.version(key).value_or(0));
  for (const ChunkPartKey& key : keys) {
    if (store.version(key) != current) continue;
    checkCrcs(store, key, check);
    if (key.part.isStandard()) {
      copies.push_back(key);
    } else {
      // Parts of different stripe widths use different matrices, so each width is checked on its
      // own.
      byWidth[key.part.blocksInStripe()].push_back(key);
    }
  }
  checkCopies(store, copies, check);
  for (const auto& [k, keys] : byWidth) checkStripes(store, k, keys, check);
  return check;
}

namespace {

// The coefficients that give generator row `wanted` from the rows `known` (k of them) of the
// (k + kMaxParityParts) x k generator whose first k rows are the identity.
std::vector<uint8_t> decodeRow(uint32_t k, const std::vector<size_t>& known, size_t wanted) {
  int rows = static_cast<int>(k + goal_limits::kMaxParityParts);
  std::vector<uint8_t> generator(static_cast<size_t>(rows) * k);
  gf_gen_rs_matrix(generator.data(), rows, static_cast<int>(k));
  std::vector<uint8_t> chosen;
  // Needs exactly k rows: the inversion below takes a k x k matrix. It also overwrites its input,
  // which is why the rows are copied out of the generator.
  for (size_t row : known) chosen.insert(chosen.end(), generator.begin() + row * k, generator.begin() + (row + 1) * k);
  std::vector<uint8_t> inverse(chosen.size());
  if (gf_invert_matrix(chosen.data(), inverse.data(), static_cast<int>(k)) != 0) {
    throw std::invalid_argument("the chosen erasure-coded parts cannot be decoded");
  }
  std::vector<uint8_t> result(k, 0);
  for (uint32_t j = 0; j < k; ++j) {
    // The inverse turns the known parts back into data, and the wanted row turns data into the
    // wanted part; their product does both at once. XOR is addition in this field. For k = 2,
    // known rows 1 and 2 and wanted row 0, the inverse is {1,1},{1,0} and the result {1,1}: data
    // part 0 is data part 1 XOR parity part 0.
    for (uint32_t l = 0; l < k; ++l) result[j] ^= gf_mul(generator[wanted * k + l], inverse[l * k + j]);
  }
  return result;
}

// Part index in layout.parts() order to its generator row: data parts are rows 0 .. k - 1,
// parity part p is row k + p.
size_t generatorRow(const ChunkPart& part, uint32_t k) {
  return part.isErasureData() ? part.dataPartIndex() : k + part.parityPartIndex();
}

}  // namespace

// Sources maps part indexes, in layout.parts() order, to servers; an entry for the lost part
// itself is ignored. The versions of the sources are not checked, so the caller must pass current
// parts only. Returns false, with the store unchanged, when too few sources remain.
bool rebuildPart(ChunkStore& store, uint64_t chunkId, uint32_t version, const ChunkLayout& layout,
                 const std::map<size_t, int>& sources, size_t lost, int target) {
  std::vector<ChunkPart> parts = layout.parts();
  ChunkPartKey destination{target, chunkId, parts.at(lost)};
  auto keyOf = [&](size_t index) { return ChunkPartKey{sources.at(index), chunkId, parts.at(index)}; };
  if (layout.kind == ChunkLayout::Kind::kCopies) {
    auto source = std::find_if(sources.begin(), sources.end(), [&](const auto& entry) { return entry.first != lost; });
    if (source == sources.end()) return false;
    ChunkPartKey from = keyOf(source->first);
    // The target must not be the server of the chosen source: copies carry the same part, so both
    // keys would be equal and this would erase the data about to be read.
    store.erase(destination);
    store.setVersion(destination, version);
    uint32_t length = store.length(from);
    uint32_t blocks = (length + kChunkBlockSize - 1) / kChunkBlockSize;
    for (uint32_t b = 0; b < blocks; ++b) {
      // The last argument is the number of bytes from the start of this block to the end of the
      // source; holes stay holes.
      if (auto block = store.block(from, b)) store.putBlock(destination, b, block, length - b * kChunkBlockSize);
    }
    return true;
  }
  uint32_t k = layout.stripeWidth();
  std::vector<size_t> known;
  for (const auto& [index, server] : sources) {
    // Takes the first k usable parts in index order. With 3 + 2 parts and part 1 lost, indexes 0,
    // 2 and 3 are used, which are two data parts and parity part 0.
    if (index != lost && known.size() < k) known.push_back(index);
  }
  if (known.size() < k) return false;
  std::vector<size_t> rows;
  uint32_t stripes = 0;
  for (size_t index : known) {
    rows.push_back(generatorRow(parts[index], k));
    stripes = std::max(stripes, storedBlocks(store, keyOf(index)));
  }
  // Comes before the erase, so the target keeps its old contents if these parts cannot be decoded
  // and decodeRow throws.
  std::vector<uint8_t> coefficients = decodeRow(k, rows, generatorRow(parts[lost], k));
  std::vector<uint8_t> tables(32u * k);
  ec_init_tables(static_cast<int>(k), 1, coefficients.data(), tables.data());
  store.erase(destination);
  store.setVersion(destination, version);
  const uint8_t* zero = ChunkStore::zeroBlock()->data.data();
  for (uint32_t s = 0; s < stripes; ++s) {
    std::vector<std::shared_ptr<const StoredBlock>> held;
    std::vector<unsigned char*> inputs;
    for (size_t index : known) {
      held.push_back(store.block(keyOf(index), s));
      inputs.push_back(const_cast<unsigned char*>(held.back() ? held.back()->data.data() : zero));
    }
    // Zero inputs decode to zeros, so a stripe that no source holds is left as a hole in the
    // rebuilt part too.
    if (std::all_of(held.begin(), held.end(), [](const auto& block) { return block == nullptr; })) continue;
    auto block = std::make_shared<StoredBlock>();
    unsigned char* output = block->data.data();
    ec_encode_data(static_cast<int>(kChunkBlockSize), static_cast<int>(k), 1, tables.data(), inputs.data(), &output);
    block->crc = Crc32Engine::crc(block->data.data(), kChunkBlockSize, Crc32Engine::kCrc32cCode);
    // Stored as a full block: decoding recovers the bytes of the lost part but not the length at
    // which it ended.
    store.putBlock(destination, s, std::move(block), kChunkBlockSize);
  }
  return true;
}

// Servers are given one per part, in layout.parts() order. Old contents of each part are replaced,
// and empty data leaves the parts with a version but no blocks.
void storeChunk(ChunkStore& store, uint64_t chunkId, uint32_t version, const ChunkLayout& layout,
                const std::vector<int>& servers, std::span<const uint8_t> data) {
  std::vector<ChunkPart> parts = layout.parts();
  if (servers.size() != parts.size()) {
    throw std::invalid_argument("layout " + layout.toString() + " needs " + std::to_string(parts.size()) +
                                " chunk servers, got " + std::to_string(servers.size()));
  }
  uint32_t k = layout.stripeWidth();
  uint32_t blocks = static_cast<uint32_t>((data.size() + kChunkBlockSize - 1) / kChunkBlockSize);
  // Both divisions round up: 8 blocks and 5 bytes at a width of 3 make 9 blocks in 3 stripes.
  uint32_t stripes = (blocks + k - 1) / k;
  auto chunkBlock = [&](uint32_t b) { return data.subspan(uint64_t{b} * kChunkBlockSize,
                                                          std::min<uint64_t>(kChunkBlockSize, data.size() - uint64_t{b} * kChunkBlockSize)); };
  std::vector<uint8_t> parityBytes(static_cast<size_t>(layout.parityParts) * kChunkBlockSize);
  for (size_t i = 0; i < parts.size(); ++i) {
    ChunkPartKey key{servers[i], chunkId, parts[i]};
    // Without the erase, a shorter chunk would leave old blocks behind its new end.
    store.erase(key);
    store.setVersion(key, version);
  }
  for (uint32_t s = 0; s < stripes; ++s) {
    std::vector<std::vector<uint8_t>> padded(k);
    // Positions past the end of the data stay null, which computeParity takes as zeros.
    std::vector<const uint8_t*> sources(k, nullptr);
    for (uint32_t i = 0; i < k && s * k + i < blocks; ++i) {
      auto bytes = chunkBlock(s * k + i);
      // The encoder reads whole blocks, so a short last block is padded here; the data parts below
      // are written from the unpadded bytes.
      padded[i].assign(kChunkBlockSize, 0);
      std::memcpy(padded[i].data(), bytes.data(), bytes.size());
      sources[i] = padded[i].data();
    }
    std::vector<uint8_t*> outputs;
    for (uint32_t p = 0; p < layout.parityParts; ++p) outputs.push_back(parityBytes.data() + p * kChunkBlockSize);
    if (layout.kind == ChunkLayout::Kind::kErasure) computeParity(sources, outputs);
    for (size_t i = 0; i < parts.size(); ++i) {
      ChunkPartKey key{servers[i], chunkId, parts[i]};
      const ChunkPart& part = parts[i];
      if (part.isStandard()) {
        store.writeBlock(key, s, 0, chunkBlock(s));
      } else if (part.isErasureData()) {
        uint32_t b = s * k + part.dataPartIndex();
        if (b < blocks) store.writeBlock(key, s, 0, chunkBlock(b));
      } else {
        // A parity block is as long as the longest data block of its stripe.
        uint32_t first = s * k;
        // Only the chunk's last block can be short, so the first block of a stripe is its longest.
        // At a width of 3, data of 3 blocks and 10 bytes gives stripe 1 first = 3 and parity
        // blocks of 10 bytes.
        uint64_t longest = std::min<uint64_t>(kChunkBlockSize, data.size() - uint64_t{first} * kChunkBlockSize);
        store.writeBlock(key, s, 0, std::span<const uint8_t>(outputs[part.parityPartIndex()], longest));
      }
    }
  }
}

}  // namespace lyr::test
