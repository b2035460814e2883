/*
 * Checks the basic wire encodings, from integers and strings to containers, against fixed bytes in
 * both directions. encode and decodeExact wrap WireWriter and WireReader and add a size check and
 * an end-of-input check; expectDecodeFails builds on decodeExact for refused input. Many cases sit
 * exactly on a limit and one past it, and they pin which error is reported when several would fit.
 * A small Colour enum, defined here, exercises the range check for enumerations.
 */
#include "protocol/serialization.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <limits>
#include <map>

#include "tests/protocol/wire_test_util.h"

namespace lyr {

enum class Colour : uint8_t { kRed = 0, kGreen = 1, kBlue = 2 };

class ColourOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};

template <>
struct WireEnum<Colour> {
  // Supplies the name in the error text, as in Bad Colour value = 3.
  static constexpr const char* kName = "Colour";
  // Highest accepted value, here kBlue. An enumerator added after it would be refused on reading
  // until this is raised.
  static constexpr uint8_t kMax = 2;
  using OutOfRangeException = ColourOutOfRangeException;
};

namespace {

using test::expectThrowWithText;
using test::hexBytes;

// Also holds serializedSize to the number of bytes really written, for whatever type a test
// passes.
template <class T>
std::vector<uint8_t> encode(const T& value) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  serialize(w, value);
  EXPECT_EQ(out.size(), serializedSize(value));
  return out;
}

// T appears only in the return type, so callers must name it. Input with bytes left over throws
// from expectEnd, so a value that decodes correctly but stops early still fails the test.
template <class T>
T decodeExact(const std::vector<uint8_t>& bytes) {
  WireReader r(bytes);
  T value{};
  deserialize(r, value);
  r.expectEnd();
  return value;
}

template <class T>
void expectDecodeFails(const std::vector<uint8_t>& bytes, const std::string& text) {
  expectThrowWithText<IncorrectDeserializationException>([&] { decodeExact<T>(bytes); }, text);
}

TEST(SerializationTest, IntegersAreBigEndian) {
  struct Case {
    uint64_t value;
    int width;
    const char* hex;
  };
  // Values such as 0x0102 have a different byte in each place, so a swapped order shows;
  // 0x100000001 has bits in both halves of a 64-bit word.
  const Case cases[] = {
      {0, 1, "00"},
      {0xFF, 1, "FF"},
      {0, 2, "00 00"},
      {0x0102, 2, "01 02"},
      {0xFFFF, 2, "FF FF"},
      {0x8001, 2, "80 01"},
      {0x01020304, 4, "01 02 03 04"},
      {0xFFFFFFFF, 4, "FF FF FF FF"},
      {0x00010001, 4, "00 01 00 01"},
      {0x0102030405060708, 8, "01 02 03 04 05 06 07 08"},
      {std::numeric_limits<uint64_t>::max(), 8, "FF FF FF FF FF FF FF FF"},
      {0x100000001, 8, "00 00 00 01 00 00 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto expected = hexBytes(c.hex);
    // The wire width follows from the static type, so each width needs its own cast and template
    // argument.
    switch (c.width) {
      case 1:
        EXPECT_EQ(encode(static_cast<uint8_t>(c.value)), expected);
        EXPECT_EQ(decodeExact<uint8_t>(expected), c.value);
        break;
      case 2:
        EXPECT_EQ(encode(static_cast<uint16_t>(c.value)), expected);
        EXPECT_EQ(decodeExact<uint16_t>(expected), c.value);
        break;
      case 4:
        EXPECT_EQ(encode(static_cast<uint32_t>(c.value)), expected);
        EXPECT_EQ(decodeExact<uint32_t>(expected), c.value);
        break;
      case 8:
        EXPECT_EQ(encode(c.value), expected);
        EXPECT_EQ(decodeExact<uint64_t>(expected), c.value);
        break;
    }
    // Every shorter prefix is an unexpected end.
    for (size_t n = 0; n < expected.size(); ++n) {
      std::vector<uint8_t> prefix(expected.begin(), expected.begin() + n);
      WireReader r(prefix);
      expectThrowWithText<IncorrectDeserializationException>(
          [&] {
            if (c.width == 2) r.u16();
            if (c.width == 4) r.u32();
            if (c.width == 8) r.u64();
            if (c.width == 1) r.u8();
          },
          "can't deserialize, unexpected end of buffer");
    }
  }
}

TEST(SerializationTest, BooleansAreZeroOrOne) {
  EXPECT_EQ(encode(true), hexBytes("01"));
  EXPECT_EQ(encode(false), hexBytes("00"));
  EXPECT_TRUE(decodeExact<bool>(hexBytes("01")));
  EXPECT_FALSE(decodeExact<bool>(hexBytes("00")));
  for (const char* bad : {"02", "80", "FF"}) {
    SCOPED_TRACE(bad);
    expectDecodeFails<bool>(hexBytes(bad), "can't deserialize, corrupted boolean value");
  }
  expectDecodeFails<bool>({}, "can't deserialize, unexpected end of buffer");
}

TEST(SerializationTest, EnumerationsAreRangeChecked) {
  EXPECT_EQ(encode(Colour::kBlue), hexBytes("02"));
  EXPECT_EQ(decodeExact<Colour>(hexBytes("00")), Colour::kRed);
  EXPECT_EQ(decodeExact<Colour>(hexBytes("02")), Colour::kBlue);
  expectThrowWithText<ColourOutOfRangeException>([] { decodeExact<Colour>(hexBytes("03")); },
                                                 "Bad Colour value = 3");
  // The subclass is an IncorrectDeserializationException too.
  expectDecodeFails<Colour>(hexBytes("FF"), "Bad Colour value = 255");
}

TEST(SerializationTest, StringsCountTheirTerminator) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "00 00 00 01 00"},
      {"abc", "00 00 00 04 61 62 63 00"},
      {std::string("a\0b", 3), "00 00 00 04 61 00 62 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(encode(c.text), hexBytes(c.hex));
    EXPECT_EQ(decodeExact<std::string>(hexBytes(c.hex)), c.text);
    // Five extra bytes: four for the length and one for the terminator.
    EXPECT_EQ(serializedSize(c.text), c.text.size() + 5);
  }
}

TEST(SerializationTest, MalformedStringsAreRefused) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Length 0 is refused because even an empty string must count its terminator, making 1 the
  // smallest valid length. In the third row, length 5 promises five bytes and three follow. The
  // two oversized lengths have no bytes behind them at all, yet the size error is expected, so the
  // limit is checked before the bytes left.
  const Case cases[] = {
      {"00 00 00 00", "can't deserialize not null-terminated string"},
      {"00 00 00 02 61 62", "can't deserialize not null-terminated string"},
      {"00 00 00 05 61 62 00", "can't deserialize, unexpected end of buffer"},
      {"00 00 00", "can't deserialize, unexpected end of buffer"},
      {"00 0F 42 41", "can't deserialize, untrustworthy string size"},  // 1,000,001
      {"FF FF FF FF", "can't deserialize, untrustworthy string size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    expectDecodeFails<std::string>(hexBytes(c.hex), c.text);
  }
}

TEST(SerializationTest, StringLengthLimitIsOneMillionWithTheTerminator) {
  std::vector<uint8_t> bytes = hexBytes("00 0F 42 40");  // 1,000,000
  // Four length bytes precede the text; the last of the million bytes becomes the terminator,
  // which leaves 999,999 characters.
  bytes.resize(4 + 1000000, 'x');
  bytes.back() = 0;
  EXPECT_EQ(decodeExact<std::string>(bytes).size(), 999999u);

  bytes = hexBytes("00 0F 42 41");  // 1,000,001, refused although the bytes are there
  bytes.resize(4 + 1000001, 'x');
  bytes.back() = 0;
  expectDecodeFails<std::string>(bytes, "can't deserialize, untrustworthy string size");
}

TEST(SerializationTest, VectorsAndBytes) {
  std::vector<uint16_t> numbers{1, 0x0203};
  // A four-byte count comes first, then the elements in their own encoding with nothing between
  // them.
  EXPECT_EQ(encode(numbers), hexBytes("00 00 00 02 | 00 01 | 02 03"));
  EXPECT_EQ(decodeExact<std::vector<uint16_t>>(hexBytes("00 00 00 02 00 01 02 03")), numbers);

  std::vector<uint8_t> block{0xAB, 0xCD, 0xEF};
  EXPECT_EQ(encode(block), hexBytes("00 00 00 03 AB CD EF"));
  EXPECT_EQ(decodeExact<std::vector<uint8_t>>(hexBytes("00 00 00 03 AB CD EF")), block);
  EXPECT_EQ(decodeExact<std::vector<uint8_t>>(hexBytes("00 00 00 00")), std::vector<uint8_t>{});

  std::vector<std::string> texts{"a", ""};
  EXPECT_EQ(encode(texts), hexBytes("00 00 00 02 | 00 00 00 02 61 00 | 00 00 00 01 00"));
  EXPECT_EQ(decodeExact<std::vector<std::string>>(encode(texts)), texts);
}

TEST(SerializationTest, VectorCountLimit) {
  std::vector<uint8_t> bytes = hexBytes("00 0F 42 40");  // 1,000,000 one-byte elements
  bytes.resize(4 + 1000000, 7);
  EXPECT_EQ(decodeExact<std::vector<uint8_t>>(bytes).size(), 1000000u);
  auto elements = decodeExact<std::vector<uint8_t>>(bytes);
  EXPECT_EQ(elements.back(), 7);

  std::vector<uint8_t> words = hexBytes("00 0F 42 40");
  // The limit applies to elements, not bytes: a million four-byte values take 4,000,000 bytes and
  // are still accepted.
  words.resize(4 + 4000000, 0);
  EXPECT_EQ(decodeExact<std::vector<uint32_t>>(words).size(), 1000000u);

  bytes = hexBytes("00 0F 42 41");  // 1,000,001, refused before any element is read
  bytes.resize(4 + 1000001, 7);
  expectDecodeFails<std::vector<uint8_t>>(bytes, "can't deserialize, untrustworthy vector size");
  expectDecodeFails<std::vector<std::string>>(hexBytes("00 0F 42 41"),
                                              "can't deserialize, untrustworthy vector size");
}

// A count that the bytes left cannot hold is refused before the container is sized: a 12-byte
// message announcing 999,999 u64 values must not allocate 8 MB.
TEST(SerializationTest, CountsAreCheckedAgainstTheBytesLeftFirst) {
  struct Case {
    const char* name;
    std::function<void(WireReader&)> read;
    const char* hex;
  };
  // Hex 0F 42 3F is 999,999, just inside the count limit, so these rows get past that check and
  // must fail on the bytes left. In the nested row, three inner vectors need at least a four-byte
  // count each, 12 bytes, and only 8 follow. The map row holds a single 12-byte entry out of the
  // 999,999 announced.
  const Case cases[] = {
      {"u64 vector", [](WireReader& r) { deserializeValue<std::vector<uint64_t>>(r); },
       "00 0F 42 3F 00 00 00 00 00 00 00 00"},
      {"one element short", [](WireReader& r) { deserializeValue<std::vector<uint32_t>>(r); },
       "00 00 00 03 00 00 00 01 00 00 00 02"},
      {"string vector", [](WireReader& r) { deserializeValue<std::vector<std::string>>(r); },
       "00 0F 42 3F 00 00 00 01 00 00 00 00"},
      {"bytes", [](WireReader& r) { deserializeValue<std::vector<uint8_t>>(r); },
       "00 0F 42 3F 01 02 03 04"},
      {"nested vectors",
       [](WireReader& r) { deserializeValue<std::vector<std::vector<uint32_t>>>(r); },
       "00 00 00 03 00 00 00 00 00 00 00 00"},
      {"map", [](WireReader& r) { deserializeValue<std::map<uint32_t, uint64_t>>(r); },
       "00 0F 42 3F 00 00 00 01 00 00 00 00 00 00 00 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hexBytes(c.hex);
    WireReader r(bytes);
    expectThrowWithText<IncorrectDeserializationException>(
        [&] { c.read(r); }, "can't deserialize, unexpected end of buffer");
  }
}

TEST(SerializationTest, MapsKeepTheFirstOfRepeatedKeys) {
  std::map<uint32_t, uint16_t> map{{1, 2}, {5, 6}};
  EXPECT_EQ(encode(map), hexBytes("00 00 00 02 | 00 00 00 01 00 02 | 00 00 00 05 00 06"));
  // Key 5 comes twice, with 0A and then 0B. The first value, 10, stays and the second is dropped
  // without an error, so three entries decode to two. The keys need not arrive in order.
  auto decoded = decodeExact<std::map<uint32_t, uint16_t>>(
      hexBytes("00 00 00 03 | 00 00 00 05 00 0A | 00 00 00 01 00 02 | 00 00 00 05 00 0B"));
  EXPECT_EQ(decoded, (std::map<uint32_t, uint16_t>{{1, 2}, {5, 10}}));

  expectDecodeFails<std::map<uint8_t, uint8_t>>(hexBytes("00 0F 42 41"), "untrustworthy map size");
  std::vector<uint8_t> full = hexBytes("00 0F 42 40");
  // Writes each key in big-endian order followed by a one-byte value. The keys must differ,
  // because repeated ones would collapse and the size would fall below a million.
  for (uint32_t i = 0; i < 1000000; ++i) {
    full.push_back(static_cast<uint8_t>(i >> 24));
    full.push_back(static_cast<uint8_t>(i >> 16));
    full.push_back(static_cast<uint8_t>(i >> 8));
    full.push_back(static_cast<uint8_t>(i));
    full.push_back(0);
  }
  EXPECT_EQ((decodeExact<std::map<uint32_t, uint8_t>>(full).size()), 1000000u);
}

TEST(SerializationTest, PelmoraStrings) {
  PelmoraName longest(std::string(255, 'n'));
  auto wire = encode(longest);
  // One length byte plus 255 characters. Unlike std::string, this form has no terminator and its
  // length does not count one.
  ASSERT_EQ(wire.size(), 256u);
  EXPECT_EQ(wire[0], 0xFF);
  EXPECT_EQ(decodeExact<PelmoraName>(wire), longest);
  EXPECT_EQ(PelmoraName::maxLength(), 255u);
  EXPECT_EQ(PelmoraString<uint32_t>::maxLength(), 4294967295u);

  EXPECT_EQ(encode(PelmoraName("ab")), hexBytes("02 61 62"));
  EXPECT_EQ(encode(PelmoraString<uint32_t>("ab")), hexBytes("00 00 00 02 61 62"));
  // A zero byte is ordinary content here and must survive decoding.
  EXPECT_EQ(decodeExact<PelmoraString<uint32_t>>(hexBytes("00 00 00 02 00 62")),
            std::string("\0b", 2));
  EXPECT_EQ(decodeExact<PelmoraName>(hexBytes("00")), "");

  std::vector<uint8_t> short_by_one = hexBytes("0A");
  // The length byte says 10, but resizing to 10 includes that byte, so only nine characters
  // follow. Missing content has its own error text, whereas a missing or incomplete length field,
  // as in the last two checks, gives the general end-of-buffer error.
  short_by_one.resize(10, 'x');
  expectDecodeFails<PelmoraName>(short_by_one, "Buffer too short to deserialize string");
  expectDecodeFails<PelmoraString<uint32_t>>(hexBytes("FF FF FF FF 00"),
                                             "Buffer too short to deserialize string");
  expectDecodeFails<PelmoraName>({}, "can't deserialize, unexpected end of buffer");
  expectDecodeFails<PelmoraString<uint32_t>>(hexBytes("00 00 01"),
                                             "can't deserialize, unexpected end of buffer");
}

TEST(SerializationTest, PelmoraStringLongerThanItsLengthFieldStopsTheProcess) {
  // Building the overlong name is allowed; the process stops only when it is written, since 256
  // does not fit the one-byte length.
  PelmoraName tooLong(std::string(256, 'n'));
  // The expected text is a regular expression, so its parentheses need escaping.
  EXPECT_DEATH(encode(tooLong), "assertion failed: length\\(\\) <= maxLength\\(\\)");
}

TEST(SerializationTest, PelmoraVectorReadsUntilTheEnd) {
  // No count is written, so the reader takes elements until the input ends. Empty input is
  // therefore a valid empty vector, and a field placed after such a vector could not be told apart
  // from its elements.
  PelmoraVector<uint16_t> values{1, 2, 3};
  EXPECT_EQ(encode(values), hexBytes("00 01 00 02 00 03"));
  EXPECT_EQ(decodeExact<PelmoraVector<uint16_t>>(hexBytes("00 01 00 02 00 03")), values);
  EXPECT_TRUE(decodeExact<PelmoraVector<uint16_t>>({}).empty());
  // Three bytes give one whole element and half of another, which is an error and not a silent
  // stop.
  expectDecodeFails<PelmoraVector<uint16_t>>(hexBytes("00 01 00"),
                                             "can't deserialize, unexpected end of buffer");
}

TEST(SerializationTest, ExpectEndRefusesTrailingBytes) {
  auto bytes = hexBytes("00 01 02");
  WireReader r(bytes);
  EXPECT_EQ(r.u16(), 1);
  expectThrowWithText<IncorrectDeserializationException>([&] { r.expectEnd(); },
                                                         "buffer longer than expected");
  // The failed check consumes nothing: the remaining byte can still be read, and then the same
  // check passes.
  EXPECT_EQ(r.u8(), 2);
  r.expectEnd();
}

// The payload limit is checked on the size alone, so the big buffers are mapped, not filled.
TEST(SerializationTest, PayloadLimitIs512MiB) {
  const size_t size = kMaxPayloadSize + 1;
  // An anonymous mapping reads as zeros, so the u32 below is 0 without the buffer being written.
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  std::span<const uint8_t> all(static_cast<const uint8_t*>(mapping), size);
  // A payload of exactly the limit is accepted; the whole mapping is one byte longer and is
  // refused.
  WireReader exact = WireReader::forPayload(all.first(kMaxPayloadSize));
  EXPECT_EQ(exact.u32(), 0u);
  expectThrowWithText<IncorrectDeserializationException>([&] { WireReader::forPayload(all); },
                                                         "can't deserialize, too much data");
  munmap(mapping, size);
}

}  // namespace
}  // namespace lyr
