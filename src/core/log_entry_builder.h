// One log entry or message being composed. Values streamed in are formatted only when the
// builder has a stream; an inert builder (below the log threshold) drops them unformatted.
// When destroyed, a builder with a writer hands the whole text to it once (a writer that
// throws ends the process). Movable; used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

namespace lyr {

class LogEntryBuilder {
 public:
  using Writer = std::function<void(std::string)>;

  // Collects text for str(); writes nowhere.
  LogEntryBuilder();
  // Has a stream exactly when the writer is not empty; an empty writer gives an inert builder.
  explicit LogEntryBuilder(Writer writer);
  LogEntryBuilder(LogEntryBuilder&& other) noexcept;
  LogEntryBuilder& operator=(LogEntryBuilder&&) = delete;
  LogEntryBuilder(const LogEntryBuilder&) = delete;
  LogEntryBuilder& operator=(const LogEntryBuilder&) = delete;
  ~LogEntryBuilder();

  template <typename T>
  LogEntryBuilder& operator<<(const T& value) {
    if (stream_) {
      if constexpr (std::is_pointer_v<T> &&
                    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
        if (value == nullptr) {
          *stream_ << "(null)";
          return *this;
        }
      }
      *stream_ << value;
    }
    return *this;
  }
  // Manipulators such as std::hex.
  LogEntryBuilder& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    if (stream_) {
      *stream_ << manipulator;
    }
    return *this;
  }

  LogEntryBuilder& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (stream_) {
      *stream_ << manipulator;
    }
    return *this;
  }

  // The text collected so far; empty for an inert builder.
  std::string str() const;
  bool isActive() const { return stream_ != nullptr; }

 private:
  std::unique_ptr<std::stringstream> stream_;
  Writer writer_;
};

}  // namespace lyr
