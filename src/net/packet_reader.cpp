/*
 * Collects received bytes in one buffer and cuts them into packets. readAvailable sizes the buffer
 * and makes one receive; splitFrames then moves complete frames to a queue, which takePacket
 * empties in order of arrival. Between successful calls the buffer starts at a frame boundary and
 * holds fewer than frameSize_ bytes, so there is always something left to ask for.
 */
#include "net/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/logging.h"
#include "core/deadline.h"
#include "protocol/wire_limits.h"

namespace lyr {

namespace {

constexpr uint32_t kHeaderSize = 8;

uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

PacketReader::PacketReader(Socket& socket, bool greedy) : socket_(socket), greedy_(greedy) {
  resizeBuffer(kInitialBufferSize);
}

// On failure realloc leaves the old block alone and buffer_ still owns it. On success the old
// pointer is no longer valid, so it is released first; reset alone would free it a second time.
void PacketReader::resizeBuffer(uint32_t size) {
  void* resized = std::realloc(buffer_.get(), size);
  if (resized == nullptr) {
    throw std::bad_alloc();
  }
  (void)buffer_.release();
  buffer_.reset(static_cast<uint8_t*>(resized));
  bufferSize_ = size;
}

void PacketReader::readAvailable() {
  // frameSize_ never exceeds the header plus kMaxPayloadSize, so it fits 32 bits.
  const auto frameSize = static_cast<uint32_t>(frameSize_);
  if (frameSize > bufferSize_) {
    // Grow with the bytes that actually arrive (doubling, up to exactly the frame size), so a
    // header alone never makes the reader allocate what its length field announces.
    if (bufferDataLength_ == bufferSize_) {
      // A frame of 20'000 bytes takes the buffer from 8192 to 16'384 and then to 20'000, each step
      // only once the buffer is full.
      resizeBuffer(std::min<uint64_t>(frameSize, uint64_t{bufferSize_} * 2));
    }
  } else if (bufferSize_ > kRetainedBufferMaximum && frameSize < kRetainedBufferMaximum) {
    // No data is cut off: the bytes held are fewer than frameSize, which is below the new size.
    resizeBuffer(kRetainedBufferMaximum);
  }
  const uint32_t wanted = greedy_ ? bufferSize_ - bufferDataLength_
                                  : std::min(frameSize, bufferSize_) - bufferDataLength_;
  try {
    bufferDataLength_ += socket_.receive(buffer_.get() + bufferDataLength_, wanted);
  } catch (const Exception& e) {
    throw PacketReaderException("failed to read data into packet", e);
  }
  LYR_ASSERT(bufferDataLength_ <= bufferSize_);
  if (bufferDataLength_ >= kHeaderSize) {
    splitFrames();
  }
}

// Needs at least a whole header in the buffer. A frameSize_ of 8 means "header unread"; a frame
// without payload keeps that value and completes at once.
void PacketReader::splitFrames() {
  uint8_t* data = buffer_.get();
  uint32_t position = 0;
  while (true) {
    if (frameSize_ == kHeaderSize) {
      const uint32_t payload = readBigEndian32(data + position + 4);
      if (payload > kMaxPayloadSize) {
        throw PacketReaderException(
            "failed to read data into packet",
            Exception("packet of type " + std::to_string(readBigEndian32(data + position)) +
                      " announces a payload of " + std::to_string(payload) +
                      " bytes, more than the limit of " + std::to_string(kMaxPayloadSize)));
      }
      frameSize_ = uint64_t{payload} + kHeaderSize;
    }
    if (bufferDataLength_ - position < frameSize_) {
      break;
    }
    const uint8_t* frame = data + position;
    complete_.emplace_back(std::vector<uint8_t>(frame, frame + frameSize_));
    position += static_cast<uint32_t>(frameSize_);
    frameSize_ = kHeaderSize;
    // Without this test the next round would read a header from bytes not yet received.
    if (bufferDataLength_ - position < kHeaderSize) {
      break;
    }
  }
  if (position != 0) {
    if (position < bufferDataLength_) {
      // The unfinished frame moves to the front; source and target may overlap, hence memmove.
      std::memmove(data, data + position, bufferDataLength_ - position);
    }
    bufferDataLength_ -= position;
  }
}

NetworkPacket PacketReader::takePacket() {
  LYR_ASSERT(isPacketComplete());
  NetworkPacket packet = std::move(complete_.front());
  complete_.pop_front();
  return packet;
}

// The deadline covers the whole call, not each receive. A packet already queued is returned even
// with a time-out of 0.
NetworkPacket PacketReader::receivePacket(uint64_t timeoutUs) {
  Deadline deadline{std::chrono::microseconds(timeoutUs)};
  while (!isPacketComplete()) {
    const uint64_t remaining = deadline.remainingUs();
    if (remaining == 0) {
      throw TimeoutException("timeout when receiving packet");
    }
    if (socket_.waitForRead(remaining)) {
      readAvailable();
    }
  }
  return takePacket();
}

}  // namespace lyr
