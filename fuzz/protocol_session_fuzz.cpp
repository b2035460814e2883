// Feeds arbitrary bytes to every reader of the session, topology and registration replies.
// Input: one selector byte, then the payload; the packet is framed with the selected reader's
// type so that the fuzzer reaches the fields. The whole input is also read as a packet as it is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "fuzz/protocol_fuzz_support.h"
#include "protocol/session_messages.h"

namespace {

using lyr::fuzz::expectOnlyDecoderErrors;
using Reader = std::function<void(std::span<const uint8_t>)>;

struct Target {
  uint32_t type;
  Reader read;
};

const Target kTargets[] = {
    {lyr::matocl::info::kType, [](auto p) { lyr::matocl::info::deserialize(p); }},
    {lyr::matoan::haClusterTopology::kType,
     [](auto p) { lyr::matoan::haClusterTopology::deserialize(p); }},
    {lyr::matoan::error::kType,
     [](auto p) { lyr::errorReplyText(lyr::matoan::error::deserialize(p)); }},
    {lyr::matocl::registerClient::kType,
     [](auto p) { lyr::matocl::registerClient::deserializeRefusal(p); }},
    {lyr::matocl::registerClient::kType,
     [](auto p) { lyr::matocl::registerClient::deserializeSession(p, 1); }},
    {lyr::matocl::registerClient::kType,
     [](auto p) { lyr::matocl::registerClient::deserializeSession(p, 2); }},
    {lyr::matocl::registerClient::kType,
     [](auto p) { lyr::matocl::registerClient::deserializeSession(p, 3); }},
    {lyr::matocl::registerClient::kType,
     [](auto p) { lyr::matocl::registerClient::deserializeAfterPassword(p); }},
    {lyr::matocl::registerClient::kType,
     [](auto p) { lyr::matocl::registerClient::deserializeAfterKerberos(p); }},
    {lyr::matocl::registerClientToShadow::kType,
     [](auto p) { lyr::matocl::registerClientToShadow::deserialize(p); }},
    {lyr::matocl::chunkSizeBits::kType, [](auto p) { lyr::matocl::chunkSizeBits::deserialize(p); }},
    {lyr::matocl::listChunkservers::kType,
     [](auto p) { lyr::matocl::listChunkservers::deserialize(p); }},
};
constexpr size_t kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (input.empty()) return 0;
  const Target& target = kTargets[input[0] % kTargetCount];
  auto packet = lyr::fuzz::framed(target.type, input.subspan(1));
  expectOnlyDecoderErrors([&] { target.read(packet); });
  expectOnlyDecoderErrors([&] { target.read(input); });
  return 0;
}
