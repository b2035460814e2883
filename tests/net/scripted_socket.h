// A Socket for unit tests whose receive side serves scripted chunks and whose send side accepts
// a set number of bytes per call; every call is recorded. One thread.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/exception.h"
#include "net/socket.h"

namespace lyr::test {

class ScriptedSocket : public Socket {
 public:
  // Bytes that arrive together; each receive takes at most one queued chunk (or part of it).
  void arrive(std::vector<uint8_t> chunk) { incoming_.push_back(std::move(chunk)); }
  void arrive(const std::vector<uint8_t>& bytes, size_t pieceSize) {
    for (size_t i = 0; i < bytes.size(); i += pieceSize) {
      arrive(std::vector<uint8_t>(bytes.begin() + i,
                                  bytes.begin() + std::min(bytes.size(), i + pieceSize)));
    }
  }
  size_t bytesWaiting() const {
    size_t total = 0;
    for (const auto& chunk : incoming_) {
      total += chunk.size();
    }
    return total;
  }
  void failNextReceive() { failReceive_ = true; }
  // How many bytes the following send calls accept in total (default: all).
  void setSendBudget(size_t bytes) { sendBudget_ = bytes; }

  uint32_t receive(uint8_t* buffer, uint32_t capacity) override {
    ++receiveCalls;
    receiveCapacities.push_back(capacity);
    if (failReceive_) {
      throw Exception("scripted receive failure");
    }
    if (incoming_.empty()) {
      return 0;
    }
    auto& chunk = incoming_.front();
    const size_t n = std::min<size_t>(capacity, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(chunk.begin(), chunk.begin() + n);
    if (chunk.empty()) {
      incoming_.pop_front();
    }
    return static_cast<uint32_t>(n);
  }

  uint32_t send(const uint8_t* bytes, uint32_t length) override {
    ++sendCalls;
    return take(bytes, length);
  }

  uint32_t sendv(std::span<const IoBuffer> buffers) override {
    ++sendvCalls;
    sendvBufferCounts.push_back(buffers.size());
    uint32_t total = 0;
    for (const auto& b : buffers) {
      const uint32_t n = take(b.data, b.length);
      total += n;
      if (n < b.length) {
        break;
      }
    }
    return total;
  }

  bool waitForRead(uint64_t) override {
    ++waitCalls;
    return !incoming_.empty();
  }
  bool waitForWrite(uint64_t) override {
    ++waitCalls;
    return sendBudget_ > 0;
  }

  std::vector<uint8_t> sent;
  int receiveCalls = 0;
  int sendCalls = 0;
  int sendvCalls = 0;
  int waitCalls = 0;
  std::vector<uint32_t> receiveCapacities;
  std::vector<size_t> sendvBufferCounts;

 private:
  uint32_t take(const uint8_t* bytes, uint32_t length) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(length, sendBudget_));
    sent.insert(sent.end(), bytes, bytes + n);
    sendBudget_ -= n;
    return n;
  }

  std::deque<std::vector<uint8_t>> incoming_;
  bool failReceive_ = false;
  size_t sendBudget_ = std::numeric_limits<size_t>::max();
};

// The frame of a packet: big-endian type and payload length, then the payload.
inline std::vector<uint8_t> frameOf(uint32_t type, std::vector<uint8_t> payload) {
  std::vector<uint8_t> frame = {
      uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type),
      uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16),
      uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace lyr::test
