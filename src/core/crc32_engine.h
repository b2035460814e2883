// CRC32 of data blocks under the polynomial codes of the chunk-server protocol (1 CRC-32,
// 2 CRC-32C). Thread-safe: each engine is built once, on first use, and is immutable afterwards;
// computing takes no lock and allocates nothing. Crc32Engine::crc throws NotImplementedException
// for an unknown polynomial code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace lyr {

// True when the processor offers the SSE 4.2 CRC32 instruction (CPUID leaf 1, ECX bit 20).
bool hasSse42();

class Crc32Engine {
 public:
  static constexpr uint32_t kCrc32Code = 1;
  static constexpr uint32_t kCrc32cCode = 2;
  static constexpr uint32_t kCrc32Polynomial = 0xEDB88320;   // reflected form
  static constexpr uint32_t kCrc32cPolynomial = 0x82F63B78;  // reflected form

  Crc32Engine() = delete;

  // CRC of `length` bytes at `data` under the given polynomial code.
  static uint32_t crc(const void* data, uint32_t length, uint32_t polynomialCode);

  class Implementation {
   public:
    virtual ~Implementation() = default;
    // CRC of one whole buffer: register starts at all ones, result is inverted.
    virtual uint32_t crc(const void* data, uint32_t length) const = 0;
  };

  // Slicing-by-8 table engine for any reflected 32-bit polynomial.
  class GenericImplementation : public Implementation {
   public:
    explicit GenericImplementation(uint32_t polynomial);  // reflected form, degree 32
    uint32_t crc(const void* data, uint32_t length) const override;

   private:
    using Table = std::array<uint64_t, 256>;

    uint32_t compute(uint32_t start, const uint8_t* data, uint64_t length) const;
    uint32_t wordStep(uint64_t reg, uint64_t word) const;
    uint32_t byteStep(uint32_t reg, uint8_t byte) const;

    uint32_t xorValue_ = 0xFFFFFFFF;
    std::array<Table, 8> word_;        // byte k of a word, then 7 - k zero bytes
    std::array<Table, 8> interleave_;  // byte k of a word, then 31 - k zero bytes
  };

  // CRC-32C engine on the SSE 4.2 CRC32 instruction. Inputs of kLongLength bytes and more go,
  // by default, to ISA-L's crc32_iscsi, which picks the fastest code the processor allows at run
  // time; with LongInputs::kThreeChains they run three CRC32 chains in flight instead. Build it
  // only where hasSse42() holds.
  class SseImplementation : public Implementation {
   public:
    enum class LongInputs { kIsal, kThreeChains };
    static constexpr uint64_t kLongLength = 504;

    explicit SseImplementation(LongInputs longInputs = LongInputs::kIsal);
    uint32_t crc(const void* data, uint32_t length) const override;

    // Stream lengths of the three-stream ladder, longest first.
    static constexpr std::array<uint64_t, 4> kStreamLengths = {10920, 1360, 336, 168};

   private:
    using MergeTables = std::array<std::array<uint32_t, 256>, 4>;

    uint32_t compute(uint32_t start, const uint8_t* data, uint64_t length) const;
    uint32_t advance(const MergeTables& tables, uint32_t reg) const;

    uint32_t xorValue_ = 0xFFFFFFFF;
    LongInputs longInputs_;
    // merge_[g][k][v]: register (v << 8k) advanced over kStreamLengths[g] zero bytes.
    std::array<MergeTables, 4> merge_;
  };

  // The SSE engine for CRC-32C on a processor that has SSE 4.2, the table engine otherwise.
  static std::unique_ptr<Implementation> createImplementation(uint32_t polynomial);
};

}  // namespace lyr
