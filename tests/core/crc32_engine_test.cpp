/*
 * Compares the CRC engines with known check values and with a slow bitwise reference. In
 * Crc32Engine::crc, code 1 selects CRC-32 and code 2 CRC-32C; the table engine takes either
 * polynomial, and the SSE engine computes CRC-32C. The comparisons form a chain: the reference
 * vouches for the table engine, which then supplies the expected values for the SSE engine and its
 * two ways of handling long inputs. Random data comes from fixed seeds, so a failure can be
 * repeated.
 */
#include "core/crc32_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/exception.h"

namespace lyr {
namespace {

// Bit-at-a-time reference: reflected input and output, register starts at all ones, result
// inverted.
uint32_t referenceCrc(uint32_t polynomial, const uint8_t* data, size_t length) {
  uint32_t reg = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The lowest bit leaves first, so the polynomial must be given in bit-reversed form. A
      // register of binary 110 just shifts to 011; the next step shifts out a 1 and so also mixes
      // in the polynomial.
      reg = (reg & 1) ? (reg >> 1) ^ polynomial : reg >> 1;
    }
  }
  // For an empty input the loop does not run, and all ones inverted give 0.
  return reg ^ 0xFFFFFFFF;
}

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on each machine.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) {
    byte = static_cast<uint8_t>(generator());
  }
  return bytes;
}

// Lengths on both sides of every place where either engine changes its path.
const std::vector<uint32_t> kPathLengths = {
    0,    1,    7,    8,    9,    31,   32,   33,   47,    48,    49,    63,    64,
    65,   95,   96,   127,  128,  129,  503,  504,  505,   1007,  1008,  1009,  1023,
    1024, 1025, 2047, 2048, 2049, 4079, 4080, 4081, 32759, 32760, 32761, 65535, 65536};

// Tells whether the SSE engine can be tested here. Without SSE 4.2 it returns false and the caller
// leaves those checks out, but if CI is set in the environment, to whatever value, it also records
// a failure, so the checks cannot drop out there unnoticed.
bool requireSse42() {
  if (hasSse42()) {
    return true;
  }
  if (std::getenv("CI") != nullptr) {
    ADD_FAILURE() << "CI machines must offer SSE 4.2";
  }
  return false;
}

TEST(Crc32EngineTest, CheckValuesAndEmptyBuffer) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32Engine::crc(check.data(), 9, 1), 0xCBF43926u);
  EXPECT_EQ(Crc32Engine::crc(check.data(), 9, 2), 0xE3069283u);
  EXPECT_EQ(Crc32Engine::crc(check.data(), 0, 1), 0u);
  EXPECT_EQ(Crc32Engine::crc(check.data(), 0, 2), 0u);

  // The call by code does not show which engine did the work, so the engines are also called
  // directly.
  EXPECT_EQ(Crc32Engine::GenericImplementation(Crc32Engine::kCrc32Polynomial).crc(check.data(), 9),
            0xCBF43926u);
  EXPECT_EQ(Crc32Engine::GenericImplementation(Crc32Engine::kCrc32cPolynomial).crc(check.data(), 9),
            0xE3069283u);
  if (requireSse42()) {
    EXPECT_EQ(Crc32Engine::SseImplementation().crc(check.data(), 9), 0xE3069283u);
  }
}

// The iSCSI CRC-32C examples (32 bytes each), and the same patterns repeated to lengths that
// take the long-input path of the SSE engine, against the bitwise reference.
TEST(Crc32EngineTest, IscsiExamplesOnEveryEngine) {
  std::vector<uint8_t> ascending(32), descending(32);
  for (uint8_t i = 0; i < 32; ++i) {
    ascending[i] = i;
    descending[i] = static_cast<uint8_t>(31 - i);
  }
  const std::vector<std::pair<std::vector<uint8_t>, uint32_t>> examples = {
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
      {descending, 0x113FDB5Cu}};
  const Crc32Engine::GenericImplementation table(Crc32Engine::kCrc32cPolynomial);
  for (const auto& [bytes, expected] : examples) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(Crc32Engine::crc(bytes.data(), 32, 2), expected);
    EXPECT_EQ(table.crc(bytes.data(), 32), expected);
    std::vector<uint8_t> repeated;
    // 2049 copies of 32 bytes make 65568 bytes, exactly the longest length used below. A length of
    // 504 ends inside a pattern, after 15 whole copies and 24 bytes.
    for (int i = 0; i < 2049; ++i) repeated.insert(repeated.end(), bytes.begin(), bytes.end());
    for (uint32_t length : {504u, 65536u, 65568u}) {
      EXPECT_EQ(Crc32Engine::crc(repeated.data(), length, 2),
                referenceCrc(Crc32Engine::kCrc32cPolynomial, repeated.data(), length))
          << length;
    }
  }
}

TEST(Crc32EngineTest, UnknownCodesAreRefused) {
  const uint8_t byte = 0;
  // The codes lie on both sides of the valid 1 and 2 and reach up to the largest 32-bit value. The
  // message shows them in lowercase hex without padding.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "0x0"}, {3, "0x3"}, {255, "0xff"}, {0xFFFFFFFF, "0xffffffff"}};
  for (const auto& [code, hex] : cases) {
    SCOPED_TRACE(code);
    try {
      Crc32Engine::crc(&byte, 1, code);
      ADD_FAILURE() << "no exception";
    } catch (const NotImplementedException& e) {
      // The whole message is compared, so a change to its wording or spelling has to be made here
      // too.
      EXPECT_EQ(std::string(e.what()),
                "CRC for polynomial specicied as " + hex + " is not implemented by this client");
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
    }
  }
}

TEST(Crc32EngineTest, TableEngineMatchesBitwiseReferenceAtEveryPathLength) {
  // The 8 spare bytes leave room for the start offsets: the last one, 7, plus 65536 ends at 65543
  // of 65544 bytes.
  const auto bytes = randomBytes(65536 + 8, 1);
  const Crc32Engine::GenericImplementation crc32(Crc32Engine::kCrc32Polynomial);
  const Crc32Engine::GenericImplementation crc32c(Crc32Engine::kCrc32cPolynomial);
  for (uint32_t length : kPathLengths) {
    // Eight offsets in a row meet each alignment to an 8-byte word, wherever the vector's memory
    // begins.
    for (uint32_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
      const uint8_t* data = bytes.data() + offset;
      EXPECT_EQ(crc32.crc(data, length), referenceCrc(Crc32Engine::kCrc32Polynomial, data, length));
      EXPECT_EQ(crc32c.crc(data, length),
                referenceCrc(Crc32Engine::kCrc32cPolynomial, data, length));
      EXPECT_EQ(Crc32Engine::crc(data, length, 1), crc32.crc(data, length));
    }
  }
}

TEST(Crc32EngineTest, SseEngineAgreesWithTableEngineAtEveryLengthAndAlignment) {
  if (!requireSse42()) {
    // GTEST_SKIP returns only from the function it stands in, so it has to be here and not in
    // requireSse42.
    GTEST_SKIP() << "processor lacks SSE 4.2";
  }
  const auto bytes = randomBytes(65536 + 8, 2);
  const Crc32Engine::GenericImplementation table(Crc32Engine::kCrc32cPolynomial);
  using LongInputs = Crc32Engine::SseImplementation::LongInputs;
  // Each way of handling long inputs is asked for by name, so both are tested whichever one the
  // engine would use by default.
  for (LongInputs longInputs : {LongInputs::kIsal, LongInputs::kThreeChains}) {
    SCOPED_TRACE(longInputs == LongInputs::kIsal ? "ISA-L" : "three chains");
    const Crc32Engine::SseImplementation sse(longInputs);
    for (uint32_t length : kPathLengths) {
      for (uint32_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
        const uint8_t* data = bytes.data() + offset;
        EXPECT_EQ(sse.crc(data, length), table.crc(data, length));
        EXPECT_EQ(Crc32Engine::crc(data, length, 2), table.crc(data, length));
      }
    }
    // Every length up to two passes of the shortest ladder level and a bit beyond, from one
    // unaligned start: catches a wrong step count anywhere in the short paths and where the
    // long inputs begin.
    for (uint32_t length = 0; length <= 1100; ++length) {
      SCOPED_TRACE(length);
      // Stops at the first mismatch, which is the shortest failing length and the most useful one,
      // instead of reporting up to 1101 of them.
      ASSERT_EQ(sse.crc(bytes.data() + 3, length), table.crc(bytes.data() + 3, length));
    }
  }
}

TEST(Crc32EngineTest, WholeBlockKnownValuesAndSingleBitFlip) {
  // Whole 64 KiB blocks against the bit-at-a-time reference; one flipped bit anywhere shows.
  std::vector<uint8_t> block(65536, 0);
  for (uint32_t code : {1u, 2u}) {
    SCOPED_TRACE(code);
    const uint32_t polynomial =
        code == 1 ? Crc32Engine::kCrc32Polynomial : Crc32Engine::kCrc32cPolynomial;
    std::fill(block.begin(), block.end(), 0);
    // Zero bytes mix nothing into the register, but it starts at all ones, so this block tests the
    // shifting alone.
    EXPECT_EQ(Crc32Engine::crc(block.data(), 65536, code),
              referenceCrc(polynomial, block.data(), block.size()));
    const auto random = randomBytes(65536, 3);
    const uint32_t original = Crc32Engine::crc(random.data(), 65536, code);
    EXPECT_EQ(original, referenceCrc(polynomial, random.data(), random.size()));
    // These are the first and last bytes of the block and two places between them.
    for (size_t position : {size_t{0}, size_t{4095}, size_t{32760}, size_t{65535}}) {
      auto flipped = random;
      // This flips bit 4 of one byte. A CRC detects any single-bit change, so the results must
      // differ for certain, not just very probably.
      flipped[position] ^= 0x10;
      EXPECT_NE(Crc32Engine::crc(flipped.data(), 65536, code), original) << position;
    }
  }
}

}  // namespace
}  // namespace lyr
