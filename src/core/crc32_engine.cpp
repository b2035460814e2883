#include "core/crc32_engine.h"

#include <cstring>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <nmmintrin.h>
#include <wmmintrin.h>
#define LYR_CRC_HAVE_X86 1
#else
#define LYR_CRC_HAVE_X86 0
#endif

#include "core/exception.h"

namespace lyr {
namespace {

using RawTable = std::array<uint32_t, 256>;

// The raw register after feeding byte v into a zero register: bits least significant first,
// no inversion.
RawTable rawByteTable(uint32_t polynomial) {
  RawTable table{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t reg = v;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1) ? (reg >> 1) ^ polynomial : reg >> 1;
    }
    table[v] = reg;
  }
  return table;
}

uint32_t feedZeroBytes(const RawTable& table, uint32_t reg, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    reg = (reg >> 8) ^ table[reg & 0xFF];
  }
  return reg;
}

inline uint64_t loadWord(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));  // little-endian hosts only
  return word;
}

// x^n mod P for CRC-32C's polynomial P in plain bit order (bit m: the coefficient of x^m),
// bit-reflected into the high half of a 64-bit word, the order in which reflected data meets
// PCLMULQDQ.
uint64_t reflectedPowerOfX(uint64_t n) {
  constexpr uint32_t kPlainPolynomial = 0x1EDC6F41;  // x^32 implied
  uint32_t value = 1;
  for (uint64_t i = 0; i < n; ++i) {
    const bool carry = (value & 0x80000000u) != 0;
    value <<= 1;
    if (carry) value ^= kPlainPolynomial;
  }
  uint64_t word = 0;
  for (int m = 0; m < 32; ++m) {
    if ((value >> m) & 1) word |= uint64_t{1} << (63 - m);
  }
  return word;
}

}  // namespace

bool hasPclmul() {
#if LYR_CRC_HAVE_X86
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) {
    return false;
  }
  return (ecx & (1u << 1)) != 0;
#else
  return false;
#endif
}

bool hasSse42() {
#if LYR_CRC_HAVE_X86
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) {
    return false;
  }
  return (ecx & (1u << 20)) != 0;
#else
  return false;
#endif
}

// ---- Table engine -----------------------------------------------------------------------------

Crc32Engine::GenericImplementation::GenericImplementation(uint32_t polynomial) {
  const RawTable byteTable = rawByteTable(polynomial);
  for (uint32_t k = 0; k < 8; ++k) {
    for (uint32_t v = 0; v < 256; ++v) {
      word_[k][v] = feedZeroBytes(byteTable, byteTable[v], 7 - k);
      interleave_[k][v] = feedZeroBytes(byteTable, byteTable[v], 31 - k);
    }
  }
}

uint32_t Crc32Engine::GenericImplementation::crc(const void* data, uint32_t length) const {
  return compute(0, static_cast<const uint8_t*>(data), length);
}

inline uint32_t Crc32Engine::GenericImplementation::wordStep(uint64_t reg, uint64_t word) const {
  const uint64_t x = reg ^ word;
  return static_cast<uint32_t>(word_[0][x & 0xFF] ^ word_[1][(x >> 8) & 0xFF] ^
                               word_[2][(x >> 16) & 0xFF] ^ word_[3][(x >> 24) & 0xFF] ^
                               word_[4][(x >> 32) & 0xFF] ^ word_[5][(x >> 40) & 0xFF] ^
                               word_[6][(x >> 48) & 0xFF] ^ word_[7][x >> 56]);
}

inline uint32_t Crc32Engine::GenericImplementation::byteStep(uint32_t reg, uint8_t byte) const {
  return (reg >> 8) ^ static_cast<uint32_t>(word_[7][(reg ^ byte) & 0xFF]);
}

uint32_t Crc32Engine::GenericImplementation::compute(uint32_t start, const uint8_t* p,
                                                     uint64_t length) const {
  uint32_t reg = start ^ xorValue_;
  if (length >= 48) {
    if (length > 1024) {
      while (reinterpret_cast<uintptr_t>(p) % 8 != 0) {
        reg = byteStep(reg, *p++);
        --length;
      }
    }
    if (length >= 64) {
      // Four independent streams of words; each stream's register is carried 32 bytes ahead.
      uint64_t stream[4] = {reg, 0, 0, 0};
      for (;;) {
        for (int j = 0; j < 4; ++j) {
          const uint64_t x = stream[j] ^ loadWord(p + 8 * j);
          stream[j] = interleave_[0][x & 0xFF] ^ interleave_[1][(x >> 8) & 0xFF] ^
                      interleave_[2][(x >> 16) & 0xFF] ^ interleave_[3][(x >> 24) & 0xFF] ^
                      interleave_[4][(x >> 32) & 0xFF] ^ interleave_[5][(x >> 40) & 0xFF] ^
                      interleave_[6][(x >> 48) & 0xFF] ^ interleave_[7][x >> 56];
        }
        p += 32;
        length -= 32;
        if (length < 64) {
          break;
        }
      }
      reg = wordStep(stream[0], loadWord(p));
      reg = wordStep(reg ^ stream[1], loadWord(p + 8));
      reg = wordStep(reg ^ stream[2], loadWord(p + 16));
      reg = wordStep(reg ^ stream[3], loadWord(p + 24));
      p += 32;
      length -= 32;
    }
  }
  while (length >= 8) {
    reg = wordStep(reg, loadWord(p));
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    reg = byteStep(reg, *p++);
    --length;
  }
  return reg ^ xorValue_;
}

// ---- SSE 4.2 engine ---------------------------------------------------------------------------

Crc32Engine::SseImplementation::SseImplementation(bool carrylessFolding)
    : carrylessFolding_(carrylessFolding) {
  // A 128-bit lane (high-order half H, low-order half L) lies d bits before the lane it is
  // folded into: H x^(d+64) + L x^d keeps the message's value mod P. PCLMULQDQ on reflected
  // operands yields the product times x, hence the exponents one lower.
  foldConstants_ = {reflectedPowerOfX(575), reflectedPowerOfX(511), reflectedPowerOfX(191),
                    reflectedPowerOfX(127)};
  const RawTable byteTable = rawByteTable(kCrc32cPolynomial);
  for (size_t g = 0; g < kStreamLengths.size(); ++g) {
    // Advancing over zero bytes is linear in the register: advance each single bit once and
    // combine the entries of the other values from their bits.
    std::array<uint32_t, 32> bitImage{};
    for (uint32_t bit = 0; bit < 32; ++bit) {
      bitImage[bit] = feedZeroBytes(byteTable, 1u << bit, kStreamLengths[g]);
    }
    for (uint32_t k = 0; k < 4; ++k) {
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t entry = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
          if (v & (1u << bit)) {
            entry ^= bitImage[8 * k + bit];
          }
        }
        merge_[g][k][v] = entry;
      }
    }
  }
}

uint32_t Crc32Engine::SseImplementation::crc(const void* data, uint32_t length) const {
  return compute(0, static_cast<const uint8_t*>(data), length);
}

inline uint32_t Crc32Engine::SseImplementation::advance(const MergeTables& tables,
                                                        uint32_t reg) const {
  return tables[0][reg & 0xFF] ^ tables[1][(reg >> 8) & 0xFF] ^ tables[2][(reg >> 16) & 0xFF] ^
         tables[3][reg >> 24];
}

#if LYR_CRC_HAVE_X86

namespace {

template <int kWords>
__attribute__((target("sse4.2"), always_inline)) inline uint64_t sseWords(uint64_t reg,
                                                                          const uint8_t* p) {
  for (int i = 0; i < kWords; ++i) {
    reg = _mm_crc32_u64(reg, loadWord(p + 8 * i));
  }
  return reg;
}

}  // namespace

namespace {

// The lane folded over the distance whose multipliers `k` holds (low half: the one for the
// lane's high-order half), as a 128-bit value to add to the lane that distance later.
__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i foldLane(__m128i lane,
                                                                               __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

// Four lanes of 16 bytes are folded forward over 64 bytes per step, then into one another; the
// last lane and the bytes after it go through the CRC32 instruction from a zero register, which
// gives the CRC of the whole input since the starting register was added to its first bytes.
__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32Engine::SseImplementation::fold(
    uint32_t reg, const uint8_t* p, uint64_t length) const {
  const __m128i k512 = _mm_set_epi64x(static_cast<int64_t>(foldConstants_[1]),
                                      static_cast<int64_t>(foldConstants_[0]));
  const __m128i k128 = _mm_set_epi64x(static_cast<int64_t>(foldConstants_[3]),
                                      static_cast<int64_t>(foldConstants_[2]));
  __m128i l0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i l1 = load(p + 16), l2 = load(p + 32), l3 = load(p + 48);
  p += 64;
  length -= 64;
  while (length >= 64) {
    l0 = _mm_xor_si128(foldLane(l0, k512), load(p));
    l1 = _mm_xor_si128(foldLane(l1, k512), load(p + 16));
    l2 = _mm_xor_si128(foldLane(l2, k512), load(p + 32));
    l3 = _mm_xor_si128(foldLane(l3, k512), load(p + 48));
    p += 64;
    length -= 64;
  }
  __m128i lane = _mm_xor_si128(foldLane(l0, k128), l1);
  lane = _mm_xor_si128(foldLane(lane, k128), l2);
  lane = _mm_xor_si128(foldLane(lane, k128), l3);
  while (length >= 16) {
    lane = _mm_xor_si128(foldLane(lane, k128), load(p));
    p += 16;
    length -= 16;
  }
  uint64_t result = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(lane)));
  result = _mm_crc32_u64(result, static_cast<uint64_t>(_mm_extract_epi64(lane, 1)));
  while (length >= 8) {
    result = _mm_crc32_u64(result, loadWord(p));
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    result = _mm_crc32_u8(static_cast<uint32_t>(result), *p++);
    --length;
  }
  return static_cast<uint32_t>(result);
}

__attribute__((target("sse4.2"))) uint32_t Crc32Engine::SseImplementation::compute(
    uint32_t start, const uint8_t* p, uint64_t length) const {
  uint64_t reg = start ^ xorValue_;
  if (carrylessFolding_ && length >= kFoldingMinLength) {
    return fold(static_cast<uint32_t>(reg), p, length) ^ xorValue_;
  }
  if (length >= 504) {
    if (length >= 2048) {
      while (reinterpret_cast<uintptr_t>(p) % 8 != 0) {
        reg = _mm_crc32_u8(static_cast<uint32_t>(reg), *p++);
        --length;
      }
    }
    for (size_t level = 0; level < kStreamLengths.size(); ++level) {
      const uint64_t streamLength = kStreamLengths[level];
      while (length >= 3 * streamLength) {
        const uint8_t* first = p;
        const uint8_t* second = p + streamLength;
        const uint8_t* third = p + 2 * streamLength;
        uint64_t r0 = reg, r1 = 0, r2 = 0;
        for (uint64_t i = 0; i < streamLength; i += 8) {
          r0 = _mm_crc32_u64(r0, loadWord(first + i));
          r1 = _mm_crc32_u64(r1, loadWord(second + i));
          r2 = _mm_crc32_u64(r2, loadWord(third + i));
        }
        const MergeTables& tables = merge_[level];
        reg = advance(tables,
                      advance(tables, static_cast<uint32_t>(r0)) ^ static_cast<uint32_t>(r1)) ^
              static_cast<uint32_t>(r2);
        p += 3 * streamLength;
        length -= 3 * streamLength;
      }
    }
  }
  while (length >= 128) {
    reg = sseWords<16>(reg, p);
    p += 128;
    length -= 128;
  }
  if (length >= 64) {
    reg = sseWords<8>(reg, p);
    p += 64;
    length -= 64;
  }
  if (length >= 32) {
    reg = sseWords<4>(reg, p);
    p += 32;
    length -= 32;
  }
  while (length >= 8) {
    reg = _mm_crc32_u64(reg, loadWord(p));
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    reg = _mm_crc32_u8(static_cast<uint32_t>(reg), *p++);
    --length;
  }
  return static_cast<uint32_t>(reg) ^ xorValue_;
}

#else

uint32_t Crc32Engine::SseImplementation::compute(uint32_t, const uint8_t*, uint64_t) const {
  throw NotImplementedException("SSE 4.2 CRC engine is not available on this processor");
}

uint32_t Crc32Engine::SseImplementation::fold(uint32_t, const uint8_t*, uint64_t) const {
  throw NotImplementedException("SSE 4.2 CRC engine is not available on this processor");
}

#endif

// ---- Dispatch ---------------------------------------------------------------------------------

std::unique_ptr<Crc32Engine::Implementation> Crc32Engine::createImplementation(
    uint32_t polynomial) {
  if (polynomial == kCrc32cPolynomial && hasSse42()) {
    return std::make_unique<SseImplementation>();
  }
  return std::make_unique<GenericImplementation>(polynomial);
}

uint32_t Crc32Engine::crc(const void* data, uint32_t length, uint32_t polynomialCode) {
  // Function-local statics: built once by the first caller (others wait), retried after a
  // failed construction, destroyed at exit in reverse order of creation.
  switch (polynomialCode) {
    case kCrc32Code: {
      static const std::unique_ptr<Implementation> engine = createImplementation(kCrc32Polynomial);
      return engine->crc(data, length);
    }
    case kCrc32cCode: {
      static const std::unique_ptr<Implementation> engine = createImplementation(kCrc32cPolynomial);
      return engine->crc(data, length);
    }
    default: {
      std::ostringstream message;
      message << "CRC for polynomial specicied as 0x" << std::hex << polynomialCode
              << " is not implemented by this client";
      throw NotImplementedException(message.str());
    }
  }
}

}  // namespace lyr
