/*
 * Serves small text files whose descriptors forward reads and writes to the shared file, so the
 * state lives in the file, not in the open. Listings keep their generated text under a mutex; the
 * reported length and the bytes read both come from that cache, and destroying a descriptor
 * empties it. Command files trim what was written and pass it to a virtual handler. The read-write
 * kind runs the command first, then drops the cached text.
 */
#include "core/special_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/exception.h"

namespace lyr {

namespace {
constexpr auto kRefreshInterval = std::chrono::seconds(1);
}  // namespace

// ---- StatelessIoSpecialFile -------------------------------------------------------------------

StatelessIoSpecialFile::Descriptor::~Descriptor() { file_.release(); }

uint64_t StatelessIoSpecialFile::Descriptor::read(char* buffer, uint64_t offset, uint64_t size) {
  return file_.read(buffer, offset, size);
}

uint64_t StatelessIoSpecialFile::Descriptor::write(const char* buffer, uint64_t offset,
                                                   uint64_t size) {
  return file_.write(buffer, offset, size);
}

std::unique_ptr<SpecialFile::Descriptor> StatelessIoSpecialFile::open() {
  return std::make_unique<Descriptor>(*this);
}

FileAttributes StatelessIoSpecialFile::regularFile(uint16_t mode, uint64_t length) {
  FileAttributes attributes;
  attributes.type = FileAttributes::kTypeFile;
  attributes.mode = mode;
  attributes.nlink = 1;
  attributes.length = length;
  return attributes;
}

FileAttributes StatelessIoSpecialFile::getattr() { return regularFile(0444, 0); }

uint64_t StatelessIoSpecialFile::read(char*, uint64_t, uint64_t) {
  throw LyrError(LyrStatus::kOperationNotSupported);
}

uint64_t StatelessIoSpecialFile::write(const char*, uint64_t, uint64_t) {
  throw LyrError(LyrStatus::kOperationNotSupported);
}

// ---- CachedReadSpecialFile --------------------------------------------------------------------

CachedReadSpecialFile::CachedReadSpecialFile(Clock& clock)
    : refreshDeadline_(kRefreshInterval, clock) {}

std::string CachedReadSpecialFile::currentContent() {
  MutexLock lock(mutex_);
  if (content_.empty() || refreshDeadline_.expired()) {
    // Generation comes before the reset: if it throws, the deadline is not renewed and the next
    // access tries again.
    content_ = generateContent();
    refreshDeadline_.reset();
  }
  return content_;
}

void CachedReadSpecialFile::dropContent() noexcept {
  MutexLock lock(mutex_);
  content_.clear();
}

FileAttributes CachedReadSpecialFile::getattr() {
  return regularFile(0444, currentContent().size());
}

uint64_t CachedReadSpecialFile::read(char* buffer, uint64_t offset, uint64_t size) {
  // Works on a private copy, so the mutex is not held during the memcpy and another thread may
  // refresh the cache meanwhile.
  const std::string content = currentContent();
  // Must precede the subtraction below, which would wrap for an offset past the end. With 10 bytes
  // of text, offset 8 yields 2 bytes and offset 10 yields 0.
  if (offset >= content.size()) {
    return 0;
  }
  const uint64_t count = std::min<uint64_t>(size, content.size() - offset);
  std::memcpy(buffer, content.data() + offset, count);
  return count;
}

void CachedReadSpecialFile::release() noexcept { dropContent(); }

// ---- WritableSpecialFile ----------------------------------------------------------------------

FileAttributes WritableSpecialFile::getattr() { return regularFile(0666, 0); }

uint64_t WritableSpecialFile::write(const char* buffer, uint64_t offset, uint64_t size) {
  if (offset != 0) {
    throw LyrError(LyrStatus::kInvalidArgument);
  }
  std::string command(buffer, size);
  // For "clear \n" the last kept character is at index 4, so erasing from 5 leaves "clear". Input
  // of blanks only becomes an empty command, which still reaches the handler.
  const size_t end = command.find_last_not_of(" \t\n\r\v");
  command.erase(end == std::string::npos ? 0 : end + 1);
  if (!handleCommand(command)) {
    throw Exception("special file: could not parse '" + command + "'");
  }
  // Counts the trimmed bytes too; a shorter count would invite the writer to send the rest at a
  // non-zero offset, which is refused above.
  return size;
}

bool WritableSpecialFile::handleCommand(const std::string&) { return false; }

// ---- RwSpecialFile ----------------------------------------------------------------------------

FileAttributes RwSpecialFile::getattr() { return regularFile(0666, currentContent().size()); }

uint64_t RwSpecialFile::write(const char* buffer, uint64_t offset, uint64_t size) {
  const uint64_t taken = WritableSpecialFile::write(buffer, offset, size);
  // Not reached when the command throws, so a rejected command keeps the cached text.
  dropContent();
  return taken;
}

}  // namespace lyr
