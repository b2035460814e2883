/*
 * Answers questions about a status byte by using its numeric value as an index: into the message
 * table, into the errno table, or as a bit position in the retry mask. Each lookup checks its own
 * bound first, because the byte may hold any value up to 255. The bounds differ: 73 messages, 72
 * errno entries and 50 for the mask. The strings are allocated on first use and kept for the life
 * of the process, so returned references stay valid.
 */
#include "core/lyr_status.h"

#include <array>
#include <cstdint>

namespace lyr {
namespace {

using MessageTable = std::array<std::string, kLyrStatusCount>;

// Built on first use and never destroyed, so status texts stay valid for code that runs during
// static initialisation or destruction (loggers, exception texts of static objects).
const MessageTable& statusMessages() {
  // The position of a string is its code, so the order must match LyrStatus. Too many strings fail
  // to compile, but too few would leave empty messages at the end without any error.
  static const auto* messages = new MessageTable{
      "OK",
      "Operation not permitted",
      "Not a directory",
      "No such file or directory",
      "Permission denied",
      "File exists",
      "Invalid argument",
      "Directory not empty",
      "Chunk lost",
      "Out of memory",
      "Index too big",
      "Chunk locked",
      "Not enough chunk servers",
      "No such chunk",
      "Chunk is busy",
      "Incorrect register blob",
      "None of chunk servers performed requested operation",
      "File not opened",
      "Write not started",
      "Wrong chunk version",
      "Chunk already exists",
      "No space left",
      "IO error",
      "Incorrect block number",
      "Incorrect size",
      "Incorrect offset",
      "Can't connect",
      "Incorrect chunk id",
      "Disconnected",
      "CRC error",
      "Operation delayed",
      "Can't create path",
      "Data mismatch",
      "Read-only file system",
      "Quota exceeded",
      "Bad session id",
      "Password is needed",
      "Incorrect password",
      "Attribute not found",
      "Operation not supported",
      "Result too large",
      "Timeout",
      "Metadata checksum not matching",
      "Changelog inconsistent",
      "Parsing unsuccessful",
      "Metadata version mismatch",
      "No such lock",
      "Wrong lock id",
      "Operation not possible",
      "Operation temporarily not possible",
      "external authentication error",
      "Too many symbolic links",
      "Value or size too big",
      "Name too long",
      "Unknown goal definition",
      "Is a directory",
      "Server is not the master",
      "Server is not a shadow master",
      "No metadata loaded",
      "No correct metadata loaded",
      "The resource is already locked",
      "Operation would block",
      "Function not implemented",
      "File sharing violation",
      "Invalid file descriptor",
      "Some metadata changes are missing",
      "Mandatory lock violation",
      "File too large",
      "Invalid cross-device link",
      "Too many open files",
      "Chunk was changed while it was copied",
      "Stale file handle",
      "No disks are available for the chunk",
  };
  return *messages;
}

const std::string& unknownStatusMessage() {
  static const auto* text = new std::string("Unknown LYR Status");
  return *text;
}

// errno per code 0..71; -1: the code has no errno of its own. Code 72 lies past the table.
constexpr std::array<int8_t, 72> kStatusErrno = {
    0,  1,   20, 2,  13,  17, 22, 39, -1, 12,  // 0..9
    27, -1,  28, -1, -1,  -1, -1, -1, -1, -1,  // 10..19
    -1, 28,  -1, -1, -1,  -1, -1, -1, -1, -1,  // 20..29
    -1, 14,  -1, 30, 122, -1, -1, -1, 61, 95,  // 30..39
    34, 110, -1, -1, -1,  -1, -1, -1, -1, -1,  // 40..49
    -1, 40,  7,  36, -1,  21, -1, -1, -1, -1,  // 50..59
    -1, 11,  38, 11, 9,   -1, 13, 27, 18, 24,  // 60..69
    -1, 116,                                   // 70..71
};

// Bits 8, 11, 12, 14 and 49.
constexpr uint64_t kTemporaryStatusMask = 0x0002000000005900ULL;

}  // namespace

// Code 72 is the last with its own text; 73 to 255 share the unknown message.
const std::string& statusMessage(LyrStatus status) {
  auto code = static_cast<size_t>(status);
  const MessageTable& messages = statusMessages();
  return code < messages.size() ? messages[code] : unknownStatusMessage();
}

// Returns 0 for kOk, so -1 is the only sign that there is no errno. Code 72 is known but past the
// table and gives -1 like an unknown code. Table entries are int8_t, so an errno above 127 would
// need a wider element type.
int statusToErrno(LyrStatus status) {
  auto code = static_cast<size_t>(status);
  return code < kStatusErrno.size() ? kStatusErrno[code] : -1;
}

// Shifts the code's bit down to bit 0: for code 14, 0x5900 >> 14 is 1, so it is temporary; for
// code 13 the shift gives 2, whose low bit is 0. The bound also keeps the shift below 64, since a
// larger one is undefined. A new temporary code of 50 or more needs the bound raised, and from 64
// on a wider mask.
bool isTemporaryStatus(LyrStatus status) {
  auto code = static_cast<unsigned>(status);
  return code < 50 && ((kTemporaryStatusMask >> code) & 1) != 0;
}

// Allocated once and never freed, like the tables above, so the reference also holds during static
// destruction.
const std::string& underscoreText() {
  static const auto* text = new std::string("_");
  return *text;
}

}  // namespace lyr
