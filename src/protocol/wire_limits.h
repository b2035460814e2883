// Limits that protocol readers enforce and the texts of their failures. Constants only.
#pragma once

#include <cstdint>

namespace lyr {

// The largest message body a reader accepts (512 MiB).
inline constexpr uint64_t kMaxPayloadSize = 0x20000000;
// A string's length field counts its terminating NUL.
inline constexpr uint32_t kMaxStringLength = 1000000;
inline constexpr uint32_t kMaxVectorCount = 1000000;
inline constexpr uint32_t kMaxMapCount = 1000000;

namespace wire_text {
inline constexpr const char* kUnexpectedEnd = "can't deserialize, unexpected end of buffer";
inline constexpr const char* kTooMuchData = "can't deserialize, too much data";
inline constexpr const char* kBufferTooLong = "buffer longer than expected";
inline constexpr const char* kUntrustworthyString = "can't deserialize, untrustworthy string size";
inline constexpr const char* kNotNullTerminated = "can't deserialize not null-terminated string";
inline constexpr const char* kPelmoraStringTooShort = "Buffer too short to deserialize string";
inline constexpr const char* kUntrustworthyVector = "can't deserialize, untrustworthy vector size";
inline constexpr const char* kUntrustworthyMap = "untrustworthy map size";
inline constexpr const char* kCorruptedBool = "can't deserialize, corrupted boolean value";
}  // namespace wire_text

}  // namespace lyr
