/*
 * Holds a file's expected bytes in one vector and draws test input from one random generator. Each
 * draw advances that generator, so adding, dropping or reordering a draw changes everything picked
 * after it for the same seed.
 */
#include "tests/data/random_file_model.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "core/block_buffer.h"

namespace lyr::test {

void FileModel::write(uint64_t offset, std::span<const uint8_t> data) {
  // Taking the larger size keeps a write inside the file from cutting its tail. Five bytes at 20
  // in a file of 10 give size 25, with zeros in 10 to 19.
  bytes_.resize(std::max<uint64_t>(bytes_.size(), offset + data.size()), 0);
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
}

void FileModel::truncate(uint64_t length) { bytes_.resize(length, 0); }

std::string FileModel::checkRead(uint64_t offset, uint64_t size,
                                 std::span<const uint8_t> got) const {
  // Clamping the start keeps the subtraction below from wrapping. In a file of 100, 50 bytes at 80
  // expect 20, and a read at 200 expects 0.
  const uint64_t from = std::min<uint64_t>(offset, bytes_.size());
  const uint64_t expected = std::min<uint64_t>(size, bytes_.size() - from);
  if (got.size() != expected) {
    return "read " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected) +
           " of a file of " + std::to_string(bytes_.size());
  }
  const auto model = bytes_.begin() + static_cast<ptrdiff_t>(from);
  // The length check above ensures the model has as many bytes left as were read.
  const auto [differs, _] = std::mismatch(got.begin(), got.end(), model);
  if (differs == got.end()) {
    return "";
  }
  const uint64_t at = offset + static_cast<uint64_t>(differs - got.begin());
  return "first wrong byte at " + std::to_string(at) + " (block " +
         std::to_string(at / kLyrBlockSize) + "): " + std::to_string(*differs) + ", expected " +
         std::to_string(bytes_[at]);
}

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

uint64_t RandomFilePicks::offset(uint64_t end) {
  switch (rng_() % 3) {
    case 0: {
      const uint64_t boundary = (rng_() % 2 == 0 ? chunkSize_ : kLyrBlockSize) * (rng_() % 4);
      const uint64_t shift = rng_() % 200;
      // A shift larger than the boundary gives 0 instead of wrapping below zero.
      return rng_() % 2 == 0 ? boundary + shift : (boundary > shift ? boundary - shift : 0);
    }
    case 1:
      return end > 1000 ? end - rng_() % 1000 : 0;  // around the end: appends and tails
    default:
      // The added quarter chunk reaches past the end and keeps the divisor above zero for an empty
      // file.
      return rng_() % (end + chunkSize_ / 4);
  }
}

uint64_t RandomFilePicks::size() {
  static constexpr uint64_t kSizes[] = {1, 4095, 65'536, 65'537, 131'072, 300'000};
  return rng_() % 2 == 0 ? kSizes[rng_() % std::size(kSizes)] : 1 + rng_() % 400'000;
}

std::vector<uint8_t> RandomFilePicks::bytes(uint64_t size) {
  std::vector<uint8_t> data(size);
  for (uint8_t& byte : data) {
    byte = static_cast<uint8_t>(rng_());
  }
  return data;
}

}  // namespace lyr::test
