/*
 * Computes reflected 32-bit CRCs with one of two engines chosen at run time, one built on lookup
 * tables and one on the SSE 4.2 instruction. Crc32Engine::crc maps a protocol code to an engine
 * and keeps that engine for later calls. In both, compute turns its start value into the raw
 * register, feeds the bytes and inverts at the end. Long inputs can be split into streams, which
 * are joined again because advancing a register over zero bytes is linear under XOR.
 */
#include "core/crc32_engine.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <nmmintrin.h>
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
      // The bit shifted out decides whether the polynomial is folded in. For v = 128, seven plain
      // shifts leave 1 and the eighth yields the polynomial itself.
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

}  // namespace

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
      // Byte k of a word has 7 - k bytes after it, so its table entry is pushed over that many
      // zeros. word_[7] gets none and is the plain byte table byteStep needs.
      word_[k][v] = feedZeroBytes(byteTable, byteTable[v], 7 - k);
      // A stream meets its next word 32 bytes on, so even byte 7 is pushed over 24 zeros, the
      // width of the other three streams.
      interleave_[k][v] = feedZeroBytes(byteTable, byteTable[v], 31 - k);
    }
  }
}

uint32_t Crc32Engine::GenericImplementation::crc(const void* data, uint32_t length) const {
  return compute(0, static_cast<const uint8_t*>(data), length);
}

// The register overlaps the first four bytes of the word. Once it is XOR-ed in, eight independent
// lookups replace eight steps that would each wait for the one before.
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
  // A start of 0 gives the all-ones register; with no bytes to feed, the two inversions cancel and
  // the result is 0.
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
        // Stops with 32 to 63 bytes left, since the join below consumes one more block of 32. A
        // length of 100 takes two passes (68, then 36 left), the join takes 32 and 4 bytes go
        // singly.
        if (length < 64) {
          break;
        }
      }
      // Each stream's register already stands at its own word of this last block, so it is XOR-ed
      // in just before that word is fed. Changing the order would misplace the streams.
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

Crc32Engine::SseImplementation::SseImplementation(LongInputs longInputs)
    : longInputs_(longInputs) {
  const RawTable byteTable = rawByteTable(kCrc32cPolynomial);
  for (size_t g = 0; g < kStreamLengths.size(); ++g) {
    // Advancing over zero bytes is linear in the register: advance each single bit once and
    // combine the entries of the other values from their bits.
    std::array<uint32_t, 32> bitImage{};
    // Only 32 registers per stream length are advanced byte by byte, 409088 steps over the four
    // lengths; doing so for all 1024 entries would take 13090816.
    for (uint32_t bit = 0; bit < 32; ++bit) {
      bitImage[bit] = feedZeroBytes(byteTable, 1u << bit, kStreamLengths[g]);
    }
    for (uint32_t k = 0; k < 4; ++k) {
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t entry = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
          if (v & (1u << bit)) {
            // For k = 1 and v = 5 the entry is bitImage[8] ^ bitImage[10].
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

// ISA-L takes and returns the raw register (no inversion) and counts in int.
uint32_t isalRegister(uint32_t reg, const uint8_t* p, uint64_t length) {
  while (length > 0) {
    // The cap is 2147483640, the largest multiple of 8 an int holds, so later pieces keep the
    // alignment of the first. A length of 4294967295 goes as 2147483640, 2147483640 and 15.
    const uint64_t piece = std::min<uint64_t>(length, INT_MAX & ~uint64_t{7});
    reg = crc32_iscsi(const_cast<uint8_t*>(p), static_cast<int>(piece), reg);
    p += piece;
    length -= piece;
  }
  return reg;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t Crc32Engine::SseImplementation::compute(
    uint32_t start, const uint8_t* p, uint64_t length) const {
  uint64_t reg = start ^ xorValue_;
  if (length >= kLongLength && longInputs_ == LongInputs::kIsal) {
    return isalRegister(static_cast<uint32_t>(reg), p, length) ^ xorValue_;
  }
  if (length >= kLongLength) {
    if (length >= 2048) {
      while (reinterpret_cast<uintptr_t>(p) % 8 != 0) {
        reg = _mm_crc32_u8(static_cast<uint32_t>(reg), *p++);
        --length;
      }
    }
    // Each level leaves less than three of its streams to the next. Of 5000 aligned bytes, the
    // 1360 level takes 4080, the 168 level takes 504 and 416 go to the loops below.
    for (size_t level = 0; level < kStreamLengths.size(); ++level) {
      const uint64_t streamLength = kStreamLengths[level];
      while (length >= 3 * streamLength) {
        const uint8_t* first = p;
        const uint8_t* second = p + streamLength;
        const uint8_t* third = p + 2 * streamLength;
        // Only the first chain carries the running register; the other two start at 0 so that they
        // can be added by XOR afterwards.
        uint64_t r0 = reg, r1 = 0, r2 = 0;
        for (uint64_t i = 0; i < streamLength; i += 8) {
          r0 = _mm_crc32_u64(r0, loadWord(first + i));
          r1 = _mm_crc32_u64(r1, loadWord(second + i));
          r2 = _mm_crc32_u64(r2, loadWord(third + i));
        }
        const MergeTables& tables = merge_[level];
        // r0 must pass over the second and third streams, r1 over the third only and r2 over
        // nothing. The nesting gives r0 its two advances with a single set of tables.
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

// Defines the member for builds without the instruction. hasSse42() returns false there, so
// createImplementation does not pick this engine.
uint32_t Crc32Engine::SseImplementation::compute(uint32_t, const uint8_t*, uint64_t) const {
  throw NotImplementedException("SSE 4.2 CRC engine is not available on this processor");
}

#endif

// ---- Dispatch ---------------------------------------------------------------------------------

std::unique_ptr<Crc32Engine::Implementation> Crc32Engine::createImplementation(
    uint32_t polynomial) {
  // The CRC32 instruction has the CRC-32C polynomial wired in, so any other polynomial needs the
  // tables even where SSE 4.2 is present.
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
