// Wire enumerations of the attribute and permission requests: how setxattr treats an existing
// attribute, how a permission change clears set-user-id and set-group-id bits, and the kinds of
// entries in a permission change that local tools send through the master proxy.
// Constants only; the readers throw the enumerations' out-of-range exceptions.
#pragma once

#include <cstdint>

#include "core/exception.h"
#include "protocol/serialization.h"

namespace lyr {

// Wire values: never renumber.
enum class SetxattrMode : uint8_t {
  kCreateOrReplace = 0,  // set whether or not the attribute exists
  kCreateOnly = 1,       // XATTR_CREATE: the attribute must not exist
  kReplaceOnly = 2,      // XATTR_REPLACE: the attribute must exist
  kRemove = 3,           // remove the attribute; the value is empty
};
template <>
struct WireEnum<SetxattrMode> {
  static constexpr const char* kName = "SetxattrMode";
  static constexpr uint8_t kMax = 3;
  using OutOfRangeException = EnumClassOutOfRangeException;
};

// How set-user-id and set-group-id bits are cleared by an attribute or permission change:
// values 0 to 6, interpreted by the master; the client carries them unchanged and its own
// requests send kDefault. Wire values: never renumber.
enum class SugidClearMode : uint8_t {
  kDefault = 4,
};
inline constexpr uint8_t kMaxSugidClearMode = 6;
LYR_DEFINE_EXCEPTION(SugidClearModeOutOfRangeException, EnumClassOutOfRangeException);
template <>
struct WireEnum<SugidClearMode> {
  static constexpr const char* kName = "SugidClearMode";
  static constexpr uint8_t kMax = kMaxSugidClearMode;
  using OutOfRangeException = SugidClearModeOutOfRangeException;
};

// Kind of one entry of a permission change; values 0 to 8, interpreted by the master and the
// local tool only. Wire values: never renumber.
enum class PermissionType : uint8_t {};
inline constexpr uint8_t kMaxPermissionType = 8;
LYR_DEFINE_EXCEPTION(PermissionTypeOutOfRangeException, EnumClassOutOfRangeException);
template <>
struct WireEnum<PermissionType> {
  static constexpr const char* kName = "PermissionType";
  static constexpr uint8_t kMax = kMaxPermissionType;
  using OutOfRangeException = PermissionTypeOutOfRangeException;
};

}  // namespace lyr
