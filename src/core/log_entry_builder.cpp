/*
 * Collects text in a string stream and passes it to the writer on destruction, where a null stream
 * marks an inert builder.
 */
#include "core/log_entry_builder.h"

#include <utility>

namespace lyr {

LogEntryBuilder::LogEntryBuilder() : stream_(std::make_unique<std::stringstream>()) {}

LogEntryBuilder::LogEntryBuilder(Writer writer) : writer_(std::move(writer)) {
  if (writer_) {
    stream_ = std::make_unique<std::stringstream>();
  }
}

LogEntryBuilder::LogEntryBuilder(LogEntryBuilder&& other) noexcept
    : stream_(std::move(other.stream_)), writer_(std::move(other.writer_)) {
  // A moved-from std::function has an unspecified value; clearing it makes sure that only the new
  // builder writes the entry.
  other.writer_ = nullptr;
}

LogEntryBuilder::~LogEntryBuilder() {
  if (writer_ && stream_) {
    writer_(stream_->str());
  }
}

std::string LogEntryBuilder::str() const {
  return stream_ ? stream_->str() : std::string();
}

}  // namespace lyr
