// The bytes one connection has received, cut into whole packets, in plain text or inside TLS.
// The owner appends what it reads from the socket; inside TLS each whole record goes to the
// decrypting function, which appends the application data it carries, and packets are cut from
// that. A record is decrypted only when no whole packet is left, so a peer may leave TLS right
// after a packet and go on in plain text. A header announcing a payload over kMaxPayloadSize is
// refused. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "protocol/packet.h"

namespace lyr::test {

// A header announcing a payload over kMaxPayloadSize.
class OversizedPacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PacketStream {
 public:
  // Appends the application data of one whole TLS `record` to `plaintext`; may throw.
  using Decrypt =
      std::function<void(std::span<const uint8_t> record, std::vector<uint8_t>& plaintext)>;

  // Bytes read from the connection.
  void append(std::span<const uint8_t> bytes);

  // The next whole packet, or nullopt until more bytes arrive. Throws OversizedPacketError when
  // the next header announces too long a payload.
  std::optional<NetworkPacket> next();

  // From now on the bytes received are TLS records, each handed to `decrypt` once whole.
  void startTls(Decrypt decrypt);
  // Plain text again; decrypted bytes not yet taken are dropped.
  void endTls();
  bool inTls() const { return static_cast<bool>(decrypt_); }
  // Inside TLS: hands the first whole record received to the decrypting function; false when
  // none has arrived whole (or outside TLS). next() does this itself; a handshake needs it alone.
  bool decryptRecord();

 private:
  std::vector<uint8_t> raw_;    // received, not yet used
  std::vector<uint8_t> plain_;  // inside TLS: decrypted, not yet used
  Decrypt decrypt_;             // set while inside TLS
};

}  // namespace lyr::test
