// Feeds arbitrary packets to the master proxy as a local tool would send them. The proxy's own
// tool messages go through MasterProxy::handlePacket for a peer the kernel could not name: each
// is read whole and answered (refused) before any service is asked, and only the decoder's own
// exceptions may leave. Every other type goes through the identity rules of forwarded requests
// for an unprivileged peer: it is refused, or it is exactly in its form and claims the peer.
// Input: one selector byte, then the payload; the packet is framed with the selected type so that
// the fuzzer reaches the fields. The whole input is also handled as a packet as it is.
#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/unix_configuration_provider.h"
#include "control/forwarded_identity.h"
#include "control/master_proxy.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"
#include "fuse/lyr_client.h"
#include "fuzz/protocol_fuzz_support.h"

namespace {

// Tool messages, then the forwarded types an unprivileged tool may send, then some it may not.
constexpr uint32_t kTypes[] = {0,    10468, 14484, 14570, 14572, 14574, 14576, 14578, 14580,
                               14582, 14584, 14586, 14588, 14590, 14592, 402,   404,   410,
                               428,  1541,  4484,  4596,  4598,  4638,  4640,  4624,  4626,
                               4628, 4630,  4632,  412,   430,   1000};
constexpr size_t kToolTypes = 15;
constexpr uint32_t kStranger = 65534;

bool isToolMessage(uint32_t type) {
  for (size_t i = 0; i < kToolTypes; ++i) {
    if (kTypes[i] == type) return true;
  }
  return false;
}

// A client that never reaches a master (its first session is left to the background) and its
// proxy, made once for the whole run and stopped at exit, before the configuration goes.
lyr::LyrClient* gClientForProxy = nullptr;
lyr::MasterProxy* gProxy = nullptr;

lyr::MasterProxy& proxy() {
  if (gProxy != nullptr) return *gProxy;
  if (apr_initialize() != APR_SUCCESS) std::abort();
  std::atexit(apr_terminate);
  lyr::LoggerProvider::setLogger(
      std::make_unique<lyr::LevelAwareLogger>(std::cerr, lyr::kLogCritical, 0));
  const char* argv[] = {"lyr-client", "-H", "127.0.0.1", "-P", "1", "--delayed-init=yes",
                        "/mnt/lyr"};
  lyr::UnixConfigurationProvider provider;
  lyr::gConfiguration = provider.parse(static_cast<int>(std::size(argv)), argv);
  gClientForProxy = new lyr::LyrClient([] {});
  gProxy = new lyr::MasterProxy(gClientForProxy->metadataService(),
                                gClientForProxy->dataService(), gClientForProxy->masterClient());
  std::atexit([] {
    delete gProxy;
    delete gClientForProxy;
  });
  return *gProxy;
}

void handle(std::span<const uint8_t> bytes) {
  if (bytes.size() < lyr::PacketHeader::kSize) return;
  lyr::NetworkPacket packet(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  lyr::fuzz::expectOnlyDecoderErrors([&] {
    const uint32_t type = packet.header().type;  // a length that does not fit throws here
    if (packet.size() != lyr::PacketHeader::kSize + packet.header().length) return;
    if (isToolMessage(type)) {
      lyr::MasterProxy::ProxyContext unnamed;
      const lyr::NetworkPacket reply = proxy().handlePacket(packet, unnamed);
      if (reply.header().type != (type == 0 ? 0 : type + 1)) std::abort();
      return;
    }
    lyr::PeerIdentity stranger{kStranger, {kStranger}};
    try {
      lyr::checkForwardedIdentity(packet, stranger, /*privileged=*/false);
    } catch (const lyr::ForwardRefusedException&) {
      return;
    }
    const std::optional<lyr::ForwardedIdentity> claimed = lyr::readForwardedRequest(packet);
    if (claimed && (claimed->uid != kStranger || claimed->gid != kStranger)) std::abort();
  });
}

}  // namespace

// The client's master connection keeps trying to reach its absent master on its own threads,
// creating and dropping sockets while inputs run; the leak checker would charge that work to
// whichever input it overlaps, so it stays off for this target.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (input.empty()) return 0;
  const uint32_t type = kTypes[input[0] % std::size(kTypes)];
  handle(lyr::fuzz::framed(type, input.subspan(1)));
  handle(input);
  return 0;
}
