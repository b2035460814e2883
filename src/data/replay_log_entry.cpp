/*
 * Builds the text of one log line in pieces: caller and time, escaped arguments, then an outcome.
 * An outcome setter first claims the single outcome through markResult, then appends its text if
 * the entry is active; the destructor steps in when no setter ran. Values are escaped so that
 * separators in them cannot be taken for the line's own.
 */
#include "data/replay_log_entry.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdio>
#include <utility>

#include "core/logging.h"
#include "protocol/request_context.h"

namespace lyr {

namespace {

bool needsEscape(unsigned char byte) {
  switch (byte) {
    case ' ':
    case '%':
    case '(':
    case ')':
    case ',':
    case '=':
      return true;
    default:
      // The unsigned type matters: bytes from 0x80 up compare above 0x20 and are kept, so UTF-8
      // text passes unchanged.
      return byte < 0x20 || byte == 0x7F;
  }
}

uint64_t wallClockMicroseconds() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_usec);
}

}  // namespace

std::string escapeReplayLogValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (needsEscape(byte)) {
      escaped += '%';
      // The high half comes first: '=' is 0x3D and becomes %3D.
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

ReplayLogEntry::ReplayLogEntry(LogEntryBuilder::Writer writer) : line_(std::move(writer)) {}

// Moving the outcome flag along keeps the new entry from adding a second outcome when it is
// destroyed.
ReplayLogEntry::ReplayLogEntry(ReplayLogEntry&& other) noexcept
    : line_(std::move(other.line_)), result_(std::exchange(other.result_, false)) {}

ReplayLogEntry::~ReplayLogEntry() {
  // This body runs before line_ is destroyed, so the text still joins the line.
  if (isActive() && !result_) {
    line_ << " -> EXCEPTION";
  }
}

void ReplayLogEntry::appendCaller(std::string_view operation) {
  const RequestContext& context = RequestContext::current();
  char thread[32];
  std::snprintf(thread, sizeof(thread), "0x%lx",
                static_cast<unsigned long>(::pthread_self()));  // NOLINT(runtime/int)
  line_ << "thr=" << thread << " begts=" << wallClockMicroseconds() << " uid=" << context.uid
        << " gid=" << context.gid << " pid=" << context.pid << ": " << operation << "(";
}

void ReplayLogEntry::appendArgument(bool first, std::string_view name, const std::string& value) {
  if (!first) line_ << ", ";
  line_ << name << "=" << escapeReplayLogValue(value);
}

void ReplayLogEntry::markResult() {
  // Checked for inert entries too, so a doubled outcome shows up even while the log is idle.
  LYR_ASSERT(!result_);
  result_ = true;
}

void ReplayLogEntry::setSuccess() {
  markResult();
  if (!isActive()) return;
  line_ << " -> OK";
}

void ReplayLogEntry::setResult(std::string_view name, uint64_t value) {
  markResult();
  if (!isActive()) return;
  line_ << " -> " << name << "=" << escapeReplayLogValue(std::to_string(value));
}

void ReplayLogEntry::setError(const LyrError& error) {
  markResult();
  if (!isActive()) return;
  line_ << " -> ERROR status=" << escapeReplayLogValue(replayLogValueText(error.status()));
}

}  // namespace lyr
