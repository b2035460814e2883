// Feeds arbitrary bytes to the readers of the wire types, the shared records and reply forms,
// chunk parts and the packet-level readers. Input: one selector byte, then the bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "fuzz/protocol_fuzz_support.h"
#include "protocol/chunk_part.h"
#include "protocol/common_replies.h"
#include "protocol/serialization.h"

namespace {

using lyr::WireReader;
using lyr::fuzz::expectOnlyDecoderErrors;

// Reads values of T until the bytes end, as a payload reader would.
template <class T>
void readAll(std::span<const uint8_t> bytes) {
  // The loop ends when the bytes run out or a read throws, which leaves the exception to the
  // wrapper in the entry point. It relies on each successful read consuming at least one byte: a T
  // that can be read from nothing would spin here forever.
  WireReader r = WireReader::forPayload(bytes);
  while (!r.atEnd()) lyr::deserializeValue<T>(r);
}

void readChunkPart(std::span<const uint8_t> bytes) {
  WireReader r(bytes);
  while (!r.atEnd()) {
    lyr::ChunkPart part = lyr::deserializeValue<lyr::ChunkPart>(r);
    // Whatever the reader accepts must be safe to use.
    part.toString();
    // Results are dropped, as only a crash or a foreign exception matters. The length passed next
    // is 64u << 20 = 67108864 bytes.
    part.getNumberOfBlocks(1024);
    part.getLength(64u << 20);
    lyr::serializedSize(part);
  }
}

// Each call has its own wrapper, so a refusal by one still lets the next run on the same bytes.
void readPacketLevel(std::span<const uint8_t> bytes) {
  expectOnlyDecoderErrors([&] { lyr::deserializePacketHeader(bytes); });
  expectOnlyDecoderErrors([&] { lyr::deserializePacketVersion(bytes); });
  expectOnlyDecoderErrors([&] { lyr::verifyPacketType(bytes, 511, "matocl::info"); });
  // The packet gets its own copy of the bytes, so setMessageId below cannot alter the fuzzer's
  // input, which must stay unmodified.
  lyr::NetworkPacket packet(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  expectOnlyDecoderErrors([&] { packet.getMessageId(); });
  expectOnlyDecoderErrors([&] { packet.setMessageId(lyr::kMessageIdPlaceholder, 1); });
}

void readReplyForms(std::span<const uint8_t> bytes) {
  expectOnlyDecoderErrors([&] { lyr::deserializeMessageIdAndStatus(bytes); });
  expectOnlyDecoderErrors([&] { lyr::deserializeStatusReply(bytes); });
  expectOnlyDecoderErrors([&] { lyr::deserializeMessageIdAndAttributes(bytes); });
  expectOnlyDecoderErrors([&] { lyr::deserializeMessageIdInodeAndAttributes(bytes); });
  expectOnlyDecoderErrors([&] { lyr::isLegacyStatusForm(bytes); });
}

// The selector byte indexes this table modulo its size: with 18 entries, 20 picks index 2, the
// uint64_t vector. Inserting or reordering entries changes which reader a saved input reaches.
const std::function<void(std::span<const uint8_t>)> kReaders[] = {
    readAll<std::string>,
    readAll<std::vector<uint8_t>>,
    readAll<std::vector<uint64_t>>,
    readAll<std::vector<std::string>>,
    readAll<std::vector<std::vector<uint32_t>>>,
    readAll<std::map<uint32_t, std::string>>,
    readAll<lyr::PelmoraName>,
    readAll<lyr::PelmoraString<uint32_t>>,
    readAll<lyr::PelmoraVector<uint32_t>>,
    readAll<bool>,
    readAll<lyr::FileAttributes>,
    readAll<lyr::LyrVersion>,
    readAll<lyr::NetworkAddress>,
    readAll<lyr::DetailedStatus>,
    readAll<std::vector<lyr::FileAttributes>>,
    readChunkPart,
    readPacketLevel,
    readReplyForms,
};
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  // Without a first byte there is no selector to read. A one-byte input goes on and hands the
  // reader an empty span.
  if (input.empty()) return 0;
  const auto& reader = kReaders[input[0] % kReaderCount];
  // This wrapper catches refusals from readAll and readChunkPart, which have none of their own.
  expectOnlyDecoderErrors([&] { reader(input.subspan(1)); });
  return 0;
}
