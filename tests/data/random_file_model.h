// What random-operations tests check a file against. FileModel holds the bytes a file must
// contain after writes and truncations and says how a read of it must end; RandomFilePicks draws
// offsets and sizes around block and chunk boundaries, from a seed. Runs are reproducible from
// the seed, which LYR_RANDOM_SEED replaces, and LYR_RANDOM_OPERATIONS lengthens. Not
// thread-safe: one test thread uses each.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace lyr::test {

class FileModel {
 public:
  // Writes `data` at `offset`, filling any gap past the end with zeros.
  void write(uint64_t offset, std::span<const uint8_t> data);
  // Cuts the file or extends it with zeros.
  void truncate(uint64_t length);
  uint64_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Empty when `got` is what a read of `size` bytes at `offset` must return (the bytes up to the
  // end of the file); otherwise what differs.
  std::string checkRead(uint64_t offset, uint64_t size, std::span<const uint8_t> got) const;

 private:
  std::vector<uint8_t> bytes_;
};

// The unsigned number in the environment variable `name`, or `fallback` when it is not set.
uint64_t fromEnvironment(const char* name, uint64_t fallback);

class RandomFilePicks {
 public:
  // `chunkSize`: the chunk size of the files, a multiple of the 64 KiB block.
  RandomFilePicks(uint64_t seed, uint64_t chunkSize) : chunkSize_(chunkSize), rng_(seed) {}

  // An offset near a block or chunk boundary, near `end`, or anywhere up to a little past it.
  uint64_t offset(uint64_t end);
  // A length from 1 byte to about 400 KB, often exactly a block or one byte off.
  uint64_t size();
  // A number below `bound`.
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(rng_() % bound); }
  // `size` random bytes.
  std::vector<uint8_t> bytes(uint64_t size);

 private:
  uint64_t chunkSize_;
  std::mt19937_64 rng_;
};

}  // namespace lyr::test
