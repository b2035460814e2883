// Golden packets of the session messages, written by hand from the message tables: the
// client's requests and the servers' replies. Shared by the client-side codec tests and the
// test cluster's server-side codec tests, so that both directions are pinned by the same bytes.
#pragma once

namespace lyr::test::session_golden {

// ---- requests (client to server) ----

inline constexpr const char* kKeepAliveHex =
    "00 00 00 00 00 00 00 00";
// A frame is four bytes of type, four bytes of payload length, then the payload, with integers
// big-endian. This request has type 0x1FE and length 0, so it is nothing but the header.
inline constexpr const char* kInfoRequestHex =
    "00 00 01 FE 00 00 00 00";
// The length of 8 covers a packet version of 0 and the program version 5.13.1, packed as 00 05 0D
// 01. The bars only group fields for the reader; hexBytes skips them.
inline constexpr const char* kTopologyRequestHex =
    "00 00 0F A8 00 00 00 08 | 00 00 00 00 | 00 05 0D 01";
inline constexpr const char* kMarkNotMasterHex =
    "00 00 0F AE 00 00 00 04 00 00 00 00";
// Strings carry a four-byte size that counts the terminating zero, so "u" becomes 00 00 00 02 75
// 00. The payload is 4 + 4 + 6 + 6 + 9 + 6 = 35 bytes, or 0x23.
inline constexpr const char* kRegisterV0Hex =
    "00 00 11 30 00 00 00 23 | 00 00 00 00 | 00 05 0D 01 | 00 00 00 02 75 00 |"
    " 00 00 00 02 70 00 | 00 00 00 05 2F 6D 6E 74 00 | 00 00 00 02 2F 00";
inline constexpr const char* kRegisterV2Hex =
    "00 00 11 30 00 00 00 08 | 00 00 00 02 | 01 02 03 04";
inline constexpr const char* kRegisterV3Hex =
    "00 00 11 30 00 00 00 1A | 00 00 00 03 | 00 05 0D 01 | 00 00 00 07 | 00 00 00 02 75 00 |"
    " 00 00 00 04 74 6F 6B 00";
// The token is raw bytes: its size of 2 counts no terminator, unlike the sizes of the two strings
// before it.
inline constexpr const char* kRegisterV4Hex =
    "00 00 11 30 00 00 00 1B | 00 00 00 04 | 00 05 0D 01 | 00 00 00 03 2F 6D 00 |"
    " 00 00 00 02 2F 00 | 00 00 00 02 AA BB";
inline constexpr const char* kRegisterV5Hex =
    "00 00 11 30 00 00 00 2B | 00 00 00 05 | 00 05 0D 01 | 00 00 00 02 75 00 |"
    " 00 00 00 02 70 00 | 00 00 00 05 2F 6D 6E 74 00 | 00 00 00 02 2F 00 |"
    " 00 00 00 00 00 00 00 36";
// The flags go between the mount and the token, so the 27 payload bytes of v4 grow by 8 to 35, or
// 0x23.
inline constexpr const char* kRegisterV6Hex =
    "00 00 11 30 00 00 00 23 | 00 00 00 06 | 00 05 0D 01 | 00 00 00 03 2F 6D 00 |"
    " 00 00 00 02 2F 00 | 00 00 00 00 00 00 00 36 | 00 00 00 02 AA BB";
inline constexpr const char* kRegisterV7Hex =
    "00 00 11 30 00 00 00 10 | 00 00 00 07 | 00 00 00 05 | 00 00 00 00 00 00 00 10";
inline constexpr const char* kRegisterV8Hex =
    "00 00 11 30 00 00 00 31 | 00 00 00 08 | 00 05 0D 01 | 00 00 00 02 75 00 |"
    " 00 00 00 02 70 00 | 00 00 00 05 2F 6D 6E 74 00 | 00 00 00 02 2F 00 |"
    " 00 00 00 00 00 00 00 36 | 00 00 00 02 68 00";
// The hostname goes in ahead of the token, which stays last: 35 + 6 = 41 payload bytes, or 0x29.
// In v8 the hostname itself comes last.
inline constexpr const char* kRegisterV9Hex =
    "00 00 11 30 00 00 00 29 | 00 00 00 09 | 00 05 0D 01 | 00 00 00 03 2F 6D 00 |"
    " 00 00 00 02 2F 00 | 00 00 00 00 00 00 00 36 | 00 00 00 02 68 00 | 00 00 00 02 AA BB";
inline constexpr const char* kStartTlsHex =
    "00 00 11 32 00 00 00 04 00 00 00 00";
inline constexpr const char* kEndTlsHex =
    "00 00 11 33 00 00 00 04 00 00 00 00";
// The payload equals that of kRegisterV3Hex except for the version word, which is 0 here.
inline constexpr const char* kRegisterToShadowHex =
    "00 00 11 56 00 00 00 1A | 00 00 00 00 | 00 05 0D 01 | 00 00 00 07 | 00 00 00 02 75 00 |"
    " 00 00 00 04 74 6F 6B 00";
inline constexpr const char* kChunkSizeBitsRequestHex =
    "00 00 0F A5 00 00 00 04 00 00 00 00";
inline constexpr const char* kListChunkserversRequestHex =
    "00 00 06 0D 00 00 00 05 00 00 00 00 00";

// ---- replies and pushed messages (server to client) ----

inline constexpr const char* kInfoHex =
    "00 00 01 FF 00 00 00 4C | 00 05 0D 01 |"
    " 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03"
    " 00 00 00 00 00 00 00 04 | 00 00 00 05 | 00 00 00 00 00 00 00 06 |"
    " 00 00 00 07 00 00 00 08 00 00 00 09 00 00 00 0A 00 00 00 0B 00 00 00 0C 00 00 00 0D";
// The entry takes 7 bytes of uuid, 1 of role, 4 of version and three 6-byte addresses, 30 in
// total; the 16 bytes before it bring the payload to 46, or 0x2E.
inline constexpr const char* kTopologyHex =
    "00 00 0F A9 00 00 00 2E | 00 00 00 00 | 00 00 00 00 00 00 00 09 | 00 00 00 01 |"
    " 00 00 00 03 61 62 00 | 01 | 00 05 0D 01 | 0A 00 00 01 24 CD | 0A 00 00 02 00 01 |"
    " 0A 00 00 03 00 02";
inline constexpr const char* kEmptyTopologyHex =
    "00 00 0F A9 00 00 00 10 | 00 00 00 00 | 00 00 00 00 00 00 00 0A | 00 00 00 00";
inline constexpr const char* kErrorHex = "00 00 0F AC 00 00 00 0F | 00 00 00 01 | 00 00 00 2A | 03 | 00 00 00 02 78 00";
// Refusals and sessions share type 0x1131, so the version word tells them apart: 0 is a refusal, 1
// to 3 are sessions.
inline constexpr const char* kRefusalHex = "00 00 11 31 00 00 00 0B | 00 00 00 00 | 32 | 00 00 00 02 6E 00";
inline constexpr const char* kSessionV1Hex = "00 00 11 31 00 00 00 0D | 00 00 00 01 | 00 05 0D 01 | 00 00 00 07 | 09";
inline constexpr const char* kSessionV2Hex =
    "00 00 11 31 00 00 00 14 | 00 00 00 02 | 00 05 0D 01 | 00 00 00 07 | 09 | 00 00 00 03 74 6B 00";
// Each session version appends to the one before: 13 payload bytes in v1, a 7-byte string more in
// v2, and a 6-byte counted token more in v3, giving 26, or 0x1A.
inline constexpr const char* kSessionV3Hex =
    "00 00 11 31 00 00 00 1A | 00 00 00 03 | 00 05 0D 01 | 00 00 00 07 | 09 |"
    " 00 00 00 03 74 6B 00 | 00 00 00 02 CC DD";
inline constexpr const char* kShadowHex = "00 00 11 57 00 00 00 05 | 00 00 00 00 | 00";
inline constexpr const char* kChunkSizeHex = "00 00 0F A6 00 00 00 05 | 00 00 00 00 | 1A";
// The numbers 1 to 7 all differ, so a reader that swaps two fields of the entry cannot pass.
inline constexpr const char* kChunkserversHex =
    "00 00 06 0E 00 00 00 44 | 00 00 00 00 | 00 00 00 01 |"
    " 00 05 0D 01 | C0 A8 00 01 25 8E | 00 00 00 00 00 00 00 01 | 00 00 00 00 00 00 00 02 |"
    " 00 00 00 03 | 00 00 00 00 00 00 00 04 | 00 00 00 00 00 00 00 05 | 00 00 00 06 |"
    " 00 00 00 07 | 00 00 00 02 4C 00";

}  // namespace lyr::test::session_golden
