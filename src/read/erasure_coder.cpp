/*
 * Computes parity blocks or lost data blocks of a stripe by multiplying source blocks with a
 * matrix over GF(2^8), using ISA-L. Callers register source and destination buffers by part, then
 * call encode() for parity or recover() for data parts. Both pick the matrix rows that match the
 * registered parts and let multiply() do the work. They compact the pointer tables in place, so
 * one object serves a single encode() or recover().
 */
#include "read/erasure_coder.h"

#include <isa-l/erasure_code.h>

#include <cstring>
#include <string>

#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

// A rows x columns matrix over GF(2^8), row after row; built as the generator of the code.
class ErasureCoder::Matrix {
 public:
  Matrix(int rows, int columns) : rows_(rows), columns_(columns), entries_(rows * columns) {
    LYR_ASSERT(rows > columns);
    // The top `columns` rows form the identity, so row n yields data part n itself; the parity
    // rows follow, the first of them all ones.
    gf_gen_rs_matrix(entries_.data(), rows, columns);
  }

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  const uint8_t* row(size_t index) const { return entries_.data() + index * columns_; }

  void copyRow(size_t dest, size_t src) {
    LYR_ASSERT(dest < static_cast<size_t>(rows_));
    LYR_ASSERT(src < static_cast<size_t>(rows_));
    if (dest != src) {
      std::memcpy(entries_.data() + dest * columns_, row(src), columns_);
    }
  }

  void truncate(size_t rows) {
    LYR_ASSERT(rows <= static_cast<size_t>(rows_));
    rows_ = static_cast<int>(rows);
  }

  void invert() {
    LYR_ASSERT(rows_ == columns_);
    std::vector<uint8_t> inverse(rows_ * columns_);
    int result = gf_invert_matrix(entries_.data(), inverse.data(), rows_);
    LYR_ASSERT(result == 0);
    entries_ = std::move(inverse);
  }

  bool isAllOnes() const {
    if (rows_ != 1) return false;
    for (int j = 0; j < columns_; ++j) {
      if (entries_[j] != 1) return false;
    }
    return true;
  }

 private:
  int rows_;
  int columns_;
  std::vector<uint8_t> entries_;
};

ErasureCoder::ErasureCoder(uint32_t dataParts)
    : dataParts_(dataParts),
      sourceBuffers_(dataParts + goal_limits::kMaxParityParts, nullptr),
      destinationBuffers_(dataParts + goal_limits::kMaxParityParts, nullptr) {}

// Data part n takes slot n and parity part n slot dataParts_ + n, the same order as the
// generator's rows; with 3 data parts, parity 1 sits in slot 4.
size_t ErasureCoder::tableIndex(ChunkPart part) const {
  // Parts decoded from the wire are checked there too; this keeps a part that slipped through
  // from reaching past the tables.
  if (part.isErasureData() && part.dataPartIndex() < dataParts_) {
    return part.dataPartIndex();
  }
  if (part.isErasureParity() && part.parityPartIndex() < goal_limits::kMaxParityParts) {
    return dataParts_ + part.parityPartIndex();
  }
  throw Exception("chunk part " + part.toString() + " does not fit a stripe of " +
                  std::to_string(dataParts_) + " data parts");
}

// Only the pointer is kept: the buffer must outlive the encode() or recover() call that follows.
void ErasureCoder::setSource(ChunkPart part, const BlockBuffer& buffer) {
  LYR_ASSERT(part.isErasure());
  LYR_ASSERT(part.blocksInStripe() == dataParts_);
  sourceBuffers_[tableIndex(part)] = &buffer;
}

void ErasureCoder::setDestination(ChunkPart part, BlockBuffer& buffer) {
  LYR_ASSERT(part.isErasure());
  LYR_ASSERT(part.blocksInStripe() == dataParts_);
  destinationBuffers_[tableIndex(part)] = &buffer;
}

void ErasureCoder::setZeroSource(ChunkPart part) {
  LYR_ASSERT(part.isErasureData());
  LYR_ASSERT(part.blocksInStripe() == dataParts_);
  sourceBuffers_[tableIndex(part)] = &zeroBlock;
}

// Needs every data part as a source and at least one parity destination. With 3 data parts and
// parity 0 and 2 wanted, rows 3 and 5 move to rows 0 and 1, and their buffers likewise. Moving in
// ascending order never overwrites a row still to be read.
void ErasureCoder::encode() {
  for (size_t i = 0; i < dataParts_; ++i) {
    LYR_ASSERT(sourceBuffers_[i] != nullptr);
  }
  sourceBuffers_.resize(dataParts_);

  const int k = static_cast<int>(dataParts_);
  Matrix matrix(k + goal_limits::kMaxParityParts, k);
  size_t i = 0;
  for (size_t p = 0; p < goal_limits::kMaxParityParts; ++p) {
    if (destinationBuffers_[k + p] != nullptr) {
      matrix.copyRow(i, k + p);
      destinationBuffers_[i] = destinationBuffers_[k + p];
      ++i;
    }
  }
  LYR_ASSERT(i > 0);
  matrix.truncate(i);
  destinationBuffers_.resize(i);
  multiply(matrix, sourceBuffers_, destinationBuffers_);
}

void ErasureCoder::recover() {
  const int k = static_cast<int>(dataParts_);
  Matrix matrix(k + goal_limits::kMaxParityParts, k);
  size_t i = 0;
  for (size_t index = 0; index < sourceBuffers_.size(); ++index) {
    if (sourceBuffers_[index] != nullptr) {
      matrix.copyRow(i, index);
      sourceBuffers_[i] = sourceBuffers_[index];
      ++i;
    }
  }
  LYR_ASSERT(i >= dataParts_);
  // Surplus sources are dropped from the high end, so data parts are kept ahead of parity.
  matrix.truncate(dataParts_);
  sourceBuffers_.resize(dataParts_);
  // The kept rows map data to the sources; the inverse maps the sources back to data. From data 0,
  // data 2 and parity 0 of width 3, its row 1 is all ones, so data 1 is the XOR of the three.
  matrix.invert();

  size_t rows = 0;
  for (size_t index = 0; index < destinationBuffers_.size(); ++index) {
    if (destinationBuffers_[index] != nullptr) {
      // The inverse has only dataParts_ rows, so copyRow() asserts on a parity destination.
      matrix.copyRow(rows, index);
      destinationBuffers_[rows] = destinationBuffers_[index];
      ++rows;
    }
  }
  if (rows == 0) {
    return;
  }
  matrix.truncate(rows);
  destinationBuffers_.resize(rows);
  multiply(matrix, sourceBuffers_, destinationBuffers_);
}

void ErasureCoder::multiply(const Matrix& matrix, const std::vector<const BlockBuffer*>& sources,
                            const std::vector<BlockBuffer*>& destinations) {
  LYR_ASSERT(sources.size() == static_cast<size_t>(matrix.columns()));
  LYR_ASSERT(destinations.size() == static_cast<size_t>(matrix.rows()));

  if (matrix.isAllOnes()) {
    // Plain XOR: no tables to build. 32 bytes a step, which the compiler does in vector
    // registers: a byte a step takes several times longer than the table-driven path.
    uint8_t* out = destinations[0]->data();
    // The output is overwritten first, so the destination must not be one of the sources.
    std::memcpy(out, sources[0]->data(), kLyrBlockSize);
    for (size_t s = 1; s < sources.size(); ++s) {
      const uint8_t* in = sources[s]->data();
      // The block size must be a multiple of 32, or the last step would run past the buffers.
      for (uint32_t b = 0; b < kLyrBlockSize; b += 32) {
        uint64_t words[4];
        uint64_t others[4];
        std::memcpy(words, out + b, sizeof words);
        std::memcpy(others, in + b, sizeof others);
        for (int i = 0; i < 4; ++i) words[i] ^= others[i];
        std::memcpy(out + b, words, sizeof words);
      }
    }
    return;
  }

  const int rows = matrix.rows();
  const int columns = matrix.columns();
  std::vector<uint8_t> coefficients(matrix.row(0), matrix.row(0) + rows * columns);
  // ISA-L expands each coefficient into a 32-byte lookup table.
  std::vector<uint8_t> tables(32 * static_cast<size_t>(rows) * columns);
  ec_init_tables(columns, rows, coefficients.data(), tables.data());
  std::vector<uint8_t*> in(columns);
  std::vector<uint8_t*> out(rows);
  for (int j = 0; j < columns; ++j) {
    // ISA-L takes non-const pointers but only reads its inputs.
    in[j] = const_cast<uint8_t*>(sources[j]->data());
  }
  for (int r = 0; r < rows; ++r) {
    out[r] = destinations[r]->data();
  }
  ec_encode_data(kLyrBlockSize, columns, rows, tables.data(), in.data(), out.data());
}

}  // namespace lyr
