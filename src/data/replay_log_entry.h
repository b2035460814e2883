// ReplayLogEntry: one replay-log line being built for one operation. The recorder opens it with
// the caller, the start time and the named arguments; the operation appends exactly one outcome
// (success, a result value or a server status); destruction appends " -> EXCEPTION" when none
// was set and hands the finished line to the writer. An inert entry (made while the log is idle)
// formats nothing and writes nothing. Movable; used by one thread at a time. The writer must
// stay valid for the entry's life. A second outcome is a broken invariant (abort).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/exception.h"
#include "core/log_entry_builder.h"

namespace lyr {

// Per-cent escaping of one value: control characters (0x00-0x1F, 0x7F), blank, '%', '(', ')',
// ',' and '=' become '%' and two upper-case hex digits; every other byte stays as it is.
std::string escapeReplayLogValue(std::string_view value);

// The text of one argument value, before escaping: numbers in decimal (bytes and enumerations
// as their integer value), bools as "true"/"false", strings as they are.
inline std::string replayLogValueText(bool value) {
  return value ? "true" : "false";
}
inline std::string replayLogValueText(std::string_view value) {
  return std::string(value);
}
inline std::string replayLogValueText(const std::string& value) {
  return value;
}
inline std::string replayLogValueText(const char* value) {
  return value;
}
template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) std::string replayLogValueText(T value) {
  if constexpr (sizeof(T) < sizeof(int)) {
    return std::to_string(static_cast<int>(value));
  } else {
    return std::to_string(value);
  }
}
template <typename T>
requires std::is_enum_v<T> std::string replayLogValueText(T value) {
  return std::to_string(static_cast<int>(value));
}

class ReplayLogEntry {
 public:
  // An inert entry.
  ReplayLogEntry() = default;
  // An entry whose line goes to `writer` when finished; an empty writer gives an inert entry.
  explicit ReplayLogEntry(LogEntryBuilder::Writer writer);
  ReplayLogEntry(ReplayLogEntry&& other) noexcept;
  ReplayLogEntry& operator=(ReplayLogEntry&&) = delete;
  ReplayLogEntry(const ReplayLogEntry&) = delete;
  ReplayLogEntry& operator=(const ReplayLogEntry&) = delete;
  ~ReplayLogEntry();

  // Writes "thr=0x<thread> begts=<us> uid=<uid> gid=<gid> pid=<pid>: <name>(<arguments>)",
  // taking the caller from this thread's request context and the time from the wall clock.
  // `arguments` alternate names and values.
  template <typename... Arguments>
  void begin(std::string_view operation, const Arguments&... arguments) {
    static_assert(sizeof...(Arguments) % 2 == 0, "arguments come as name, value pairs");
    if (!isActive()) return;
    appendCaller(operation);
    appendArguments(true, arguments...);
    line_ << ")";
  }

  // " -> OK".
  void setSuccess();
  // " -> <name>=<value>".
  void setResult(std::string_view name, uint64_t value);
  // " -> ERROR status=<status>".
  void setError(const LyrError& error);

  bool isActive() const { return line_.isActive(); }
  // The line so far; empty for an inert entry.
  std::string text() const { return line_.str(); }

 private:
  void appendCaller(std::string_view operation);
  void appendArgument(bool first, std::string_view name, const std::string& value);
  void markResult();

  void appendArguments(bool) {}
  template <typename Value, typename... Rest>
  void appendArguments(bool first, std::string_view name, const Value& value, const Rest&... rest) {
    appendArgument(first, name, replayLogValueText(value));
    appendArguments(false, rest...);
  }

  LogEntryBuilder line_{LogEntryBuilder::Writer()};
  bool result_ = false;
};

}  // namespace lyr
