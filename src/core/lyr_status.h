// The one-byte status code that metadata and chunk servers put in their replies, with its
// message text, its errno and whether callers may retry it.
// Reentrant: every lookup reads tables that are constant from static initialisation on.
// Nothing here throws or locks.
#pragma once

#include <cstdint>
#include <string>

namespace lyr {

// Wire values: never renumber. A byte read from the network may hold any value 0..255; values
// from kLyrStatusCount on are unknown codes and print "Unknown LYR Status".
enum class LyrStatus : uint8_t {
  kOk = 0,
  kOperationNotPermitted = 1,
  kNotADirectory = 2,
  kNoSuchFileOrDirectory = 3,
  kPermissionDenied = 4,
  kFileExists = 5,
  kInvalidArgument = 6,
  kDirectoryNotEmpty = 7,
  kChunkLost = 8,
  kOutOfMemory = 9,
  kIndexTooBig = 10,
  kChunkLocked = 11,
  kNotEnoughChunkServers = 12,
  kNoSuchChunk = 13,
  kChunkBusy = 14,
  kIncorrectRegisterBlob = 15,
  kNotDone = 16,
  kFileNotOpened = 17,
  kWriteNotStarted = 18,
  kWrongChunkVersion = 19,
  kChunkAlreadyExists = 20,
  kNoSpace = 21,
  kIoError = 22,
  kIncorrectBlockNumber = 23,
  kIncorrectSize = 24,
  kIncorrectOffset = 25,
  kCantConnect = 26,
  kIncorrectChunkId = 27,
  kDisconnected = 28,
  kCrcError = 29,
  kOperationDelayed = 30,
  kCantCreatePath = 31,
  kDataMismatch = 32,
  kReadOnlyFileSystem = 33,
  kQuotaExceeded = 34,
  kBadSessionId = 35,
  kPasswordNeeded = 36,
  kIncorrectPassword = 37,
  kAttributeNotFound = 38,
  kOperationNotSupported = 39,
  kResultTooLarge = 40,
  kTimeout = 41,
  kMetadataChecksumNotMatching = 42,
  kChangelogInconsistent = 43,
  kParsingUnsuccessful = 44,
  kMetadataVersionMismatch = 45,
  kNoSuchLock = 46,
  kWrongLockId = 47,
  kOperationNotPossible = 48,
  kTemporarilyNotPossible = 49,
  kExternalAuthenticationError = 50,
  kTooManySymbolicLinks = 51,
  kValueTooBig = 52,
  kNameTooLong = 53,
  kUnknownGoal = 54,
  kIsADirectory = 55,
  kNotMaster = 56,
  kNotShadowMaster = 57,
  kNoMetadataLoaded = 58,
  kNoCorrectMetadataLoaded = 59,
  kAlreadyLocked = 60,
  kWouldBlock = 61,
  kNotImplemented = 62,
  kSharingViolation = 63,
  kBadFileDescriptor = 64,
  kMetadataChangesMissing = 65,
  kMandatoryLockViolation = 66,
  kFileTooLarge = 67,
  kCrossDeviceLink = 68,
  kTooManyOpenFiles = 69,
  kChunkChangedWhileCopied = 70,
  kStaleFileHandle = 71,
  kNoDisksForChunk = 72,
};

// Number of known codes (0..72). Readers of status bytes map anything above this to it.
inline constexpr uint8_t kLyrStatusCount = 73;

// The message of the code, or "Unknown LYR Status"; the reference lives until process exit.
const std::string& statusMessage(LyrStatus status);

// The Linux errno of the code, or -1 when the code has none (and for every unknown code).
int statusToErrno(LyrStatus status);

// True for the codes a caller may retry: chunk lost, chunk locked, not enough chunk servers,
// chunk busy and operation temporarily not possible.
bool isTemporaryStatus(LyrStatus status);

// The constant text "_" that the open-with-sharing result carries in its text field.
const std::string& underscoreText();

}  // namespace lyr
