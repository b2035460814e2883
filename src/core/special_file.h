// The framework of the control files served at the root of the mount. A special file is owned
// by the registry for the life of the client; `open` hands out a descriptor that the caller owns
// and destroys at release, and that must not outlive its file. FUSE worker threads call every
// operation concurrently, on one file and on one descriptor. Failures: LyrError status 39 for an
// operation the file does not support, LyrError status 6 for a command written at a non-zero
// offset, Exception "special file: could not parse '<command>'" for a rejected command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/deadline.h"
#include "core/file_attributes.h"
#include "core/thread_annotations.h"

namespace lyr {

class SpecialFile {
 public:
  // One open of a special file.
  class Descriptor {
   public:
    virtual ~Descriptor() = default;
    // Copies up to `size` bytes from `offset` into `buffer`; returns the count copied.
    virtual uint64_t read(char* buffer, uint64_t offset, uint64_t size) = 0;
    // Takes up to `size` bytes of `buffer` written at `offset`; returns the count taken.
    virtual uint64_t write(const char* buffer, uint64_t offset, uint64_t size) = 0;
  };

  // A descriptor that refers to (does not own) the file of type T it was opened from.
  template <typename T>
  class FileDescriptor : public Descriptor {
   public:
    explicit FileDescriptor(T& file) : file_(file) {}

   protected:
    T& file_;
  };

  virtual ~SpecialFile() = default;
  virtual std::unique_ptr<Descriptor> open() = 0;
  // A regular file ('f') with nlink 1; mode and length depend on the kind of file.
  virtual FileAttributes getattr() = 0;
};

// A file whose descriptors carry no state: reads and writes pass straight to the file. This base
// reads nothing and takes no command (LyrError 39); mode 0444, length 0.
class StatelessIoSpecialFile : public virtual SpecialFile {
 public:
  class Descriptor : public SpecialFile::FileDescriptor<StatelessIoSpecialFile> {
   public:
    using FileDescriptor::FileDescriptor;
    ~Descriptor() override;  // releases the open on the file
    uint64_t read(char* buffer, uint64_t offset, uint64_t size) override;
    uint64_t write(const char* buffer, uint64_t offset, uint64_t size) override;
  };

  std::unique_ptr<SpecialFile::Descriptor> open() override;
  FileAttributes getattr() override;
  virtual uint64_t read(char* buffer, uint64_t offset, uint64_t size);
  virtual uint64_t write(const char* buffer, uint64_t offset, uint64_t size);
  // Called when a descriptor of this file goes away; must not throw.
  virtual void release() noexcept {}

 protected:
  static FileAttributes regularFile(uint16_t mode, uint64_t length);
};

// A read-only listing: its text comes from generateContent, is shared by every descriptor, and
// is produced again when empty, when at least 1 s old (on the clock given at construction, the
// steady clock by default), or after any descriptor was released.
// mutex_ guards content_ and refreshDeadline_; generateContent runs under it and must not call
// back into read, getattr or release of the same file. Mode 0444, length = the text's length.
class CachedReadSpecialFile : public virtual StatelessIoSpecialFile {
 public:
  explicit CachedReadSpecialFile(Clock& clock = defaultClock());

  FileAttributes getattr() override;
  uint64_t read(char* buffer, uint64_t offset, uint64_t size) override;
  void release() noexcept override;
  // The full text of the file.
  virtual std::string generateContent() = 0;

 protected:
  // The current text, produced first when due; a throwing generator leaves the cache as it was.
  std::string currentContent();
  // Drops the cached text so that the next access produces it again.
  void dropContent() noexcept;

 private:
  Mutex mutex_;
  std::string content_ LYR_GUARDED_BY(mutex_);
  Deadline refreshDeadline_ LYR_GUARDED_BY(mutex_);
};

// A write-only command file: each write at offset 0 is one command, handed to handleCommand
// without its trailing blanks, tabs and line ends. Takes no lock itself. Mode 0666, length 0.
class WritableSpecialFile : public virtual StatelessIoSpecialFile {
 public:
  FileAttributes getattr() override;
  uint64_t write(const char* buffer, uint64_t offset, uint64_t size) override;
  // True when the command was understood and carried out; by default nothing is understood.
  virtual bool handleCommand(const std::string& command);
};

// A listing that also takes commands; a successful command drops the cached text. Mode 0666,
// length = the text's length.
class RwSpecialFile : public virtual CachedReadSpecialFile, public virtual WritableSpecialFile {
 public:
  FileAttributes getattr() override;
  uint64_t write(const char* buffer, uint64_t offset, uint64_t size) override;
};

}  // namespace lyr
