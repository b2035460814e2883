// The server side of TLS 1.2 over an already connected descriptor, fed one TLS record at a
// time so that the connection can leave TLS between two records (after the end-of-TLS request)
// and read the plain bytes that follow. Not thread-safe: the owning connection serialises every
// call under its I/O lock. Throws std::runtime_error (and Botan's exceptions) on TLS failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lyr::test {

class TlsServerChannel {
 public:
  // Certificate chain (PEM, leaf first) and PKCS#8 key of the server; `emit` writes raw bytes
  // to the peer and returns false when the peer has gone.
  TlsServerChannel(const std::string& certFile, const std::string& keyFile,
                   std::function<bool(std::span<const uint8_t>)> emit);
  ~TlsServerChannel();
  TlsServerChannel(const TlsServerChannel&) = delete;
  TlsServerChannel& operator=(const TlsServerChannel&) = delete;

  // Length of the first complete TLS record in `raw`, or 0 when more bytes are needed.
  static size_t completeRecordLength(std::span<const uint8_t> raw);

  // Processes one whole record; application data is appended to `plaintext`.
  void receiveRecord(std::span<const uint8_t> record, std::vector<uint8_t>& plaintext);
  // Encrypts and emits application data. Requires an established session.
  void send(std::span<const uint8_t> data);
  bool isActive() const;
  bool isClosed() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lyr::test
