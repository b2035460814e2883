/*
 * Forwards calls on open files, their data and their locks to a privately held implementation
 * object, adding the operation's name and some of its arguments to exceptions that pass through. A
 * typical call hands two lambdas to the wrapping helper, one for the message and one for the work,
 * and the work reaches the object through an accessor that asserts it still exists. The pointer to
 * that object is the only state held here, and no lock guards it. It is set at construction and
 * cleared at shutdown, so calls belong between the two.
 */
#include "data/data_service.h"

#include "core/logging.h"
#include "data/data_service_implementation.h"

namespace lyr {
namespace {

// For message text only: quote characters inside the text are not escaped.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

}  // namespace

DataService::DataService(MasterClient& masterClient, ReplayLog& replayLog,
                         LockSemantics lockSemantics, DataServiceSeams seams)
    : pimpl_(std::make_unique<Implementation>(masterClient, replayLog, lockSemantics,
                                              std::move(seams))) {}

// Defined here because unique_ptr needs the complete Implementation type to delete it, and the
// public header only declares that type.
DataService::~DataService() = default;

// A second call, or the destructor afterwards, finds a null pointer and does nothing. Since pimpl_
// is not synchronised, calls on other threads must have returned before this one starts.
void DataService::shutdown() {
  pimpl_.reset();
}

DataService::Implementation& DataService::implementation() {
  LYR_ASSERT(pimpl_ != nullptr);
  return *pimpl_;
}

// Text must yield a std::string, because the prefix joined to it is a plain literal. It is called
// only after a failure, so successful calls build no message. The decltype return lets one helper
// serve both void and value-returning operations.
template <typename Operation, typename Text>
auto DataService::wrapped(Text failureText, Operation operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const Exception& e) {
    // Exception types not derived from Exception are not caught here and leave unchanged.
    throw DataServiceException("DataService::" + failureText(), e);
  }
}

// A failed open of /a/b reads "DataService::open('/a/b') failed". When retrying at the master runs
// out of time, the implementation throws a DataServiceException of its own, which then becomes the
// cause of this one.
OpenResult DataService::open(uint32_t inode, const std::string& path, uint8_t mode,
                             uint32_t accessMask, uint32_t shareMode) {
  return wrapped([&] { return "open(" + quoted(path) + ") failed"; },
                 [&] { return implementation().open(inode, path, mode, accessMask, shareMode); });
}

// Call this before release: it sends the file's changed combined sharing words to the master,
// while release only recomputes them locally. The descriptor stays in the table until release.
void DataService::close(uint64_t descriptor) {
  wrapped([&] { return "close(" + std::to_string(descriptor) + ") failed"; },
          [&] { implementation().close(descriptor); });
}

// An error from handing data to writeback is rethrown after the descriptor has been erased, so a
// caller must not release it again on failure. Errors in dropping its locks are only logged.
void DataService::release(uint64_t descriptor) {
  wrapped([&] { return "release(" + std::to_string(descriptor) + ") failed"; },
          [&] { implementation().release(descriptor); });
}

// The message carries the arguments in call order: descriptor 7, offset 4096 and size 512 give
// "pread(7, 4096, 512) failed".
uint64_t DataService::pread(uint64_t descriptor, uint64_t offset, uint64_t size, uint8_t* buffer) {
  return wrapped(
      [&] {
        return "pread(" + std::to_string(descriptor) + ", " + std::to_string(offset) + ", " +
               std::to_string(size) + ") failed";
      },
      [&] { return implementation().pread(descriptor, offset, size, buffer); });
}

void DataService::pwrite(uint64_t descriptor, uint64_t offset, uint64_t size, const uint8_t* data) {
  wrapped(
      [&] {
        return "pwrite(" + std::to_string(descriptor) + ", " + std::to_string(offset) + ", " +
               std::to_string(size) + ") failed";
      },
      [&] { implementation().pwrite(descriptor, offset, size, data); });
}

uint32_t DataService::inodeOf(uint64_t descriptor) {
  // This 0 is never returned as a result: either the lookup succeeds and overwrites it, or an
  // exception leaves before the return.
  uint32_t inode = 0;
  wrapped([&] { return "inodeOf(" + std::to_string(descriptor) + ") failed"; },
          [&] { inode = implementation().lookupDescriptor(descriptor).inode_; });
  return inode;
}

void DataService::ftruncate(uint64_t descriptor, uint64_t length) {
  wrapped(
      [&] {
        return "ftruncate(" + std::to_string(descriptor) + ", " + std::to_string(length) +
               ") failed";
      },
      [&] { implementation().ftruncate(descriptor, length); });
}

void DataService::exchangeData(const std::string& lhsPath, const std::string& rhsPath) {
  wrapped([&] { return "exchangeData(" + lhsPath + ", " + rhsPath + ") failed"; },
          [&] { implementation().exchangeData(lhsPath, rhsPath); });
}

bool DataService::fdatasync(uint64_t descriptor, SyncMode syncMode) {
  return wrapped([&] { return "fdatasync(" + std::to_string(descriptor) + ") failed"; },
                 [&] { return implementation().fdatasync(descriptor, syncMode); });
}

void DataService::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  wrapped([&] { return "disableMtimeUpdatesOnWriteback(" + std::to_string(inode) + ") failed"; },
          [&] { implementation().disableMtimeUpdatesOnWriteback(inode); });
}

void DataService::lockFile(uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode) {
  wrapped([&] { return "lockFile(" + std::to_string(descriptor) + ") failed"; },
          [&] { implementation().lockFile(descriptor, mode, blockingMode); });
}

void DataService::lockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode,
                                BlockingMode blockingMode, bool mandatory, uint64_t start,
                                uint64_t end) {
  wrapped([&] { return "lockFileRange(" + std::to_string(descriptor) + ") failed"; },
          [&] {
            implementation().lockFileRange(descriptor, owner, mode, blockingMode, mandatory, start,
                                           end);
          });
}

std::optional<RangeLockConflict> DataService::canLockFileRange(uint64_t descriptor, uint64_t owner,
                                                               FileLockMode mode, uint64_t start,
                                                               uint64_t end) {
  return wrapped(
      [&] { return "canLockFileRange(" + std::to_string(descriptor) + ") failed"; },
      [&] { return implementation().canLockFileRange(descriptor, owner, mode, start, end); });
}

std::vector<LockListEntry> DataService::listLocks(const std::string& path) {
  // The explicit std::string is needed because two character literals cannot be joined with +.
  return wrapped([] { return std::string("listLocks failed"); },
                 [&] { return implementation().listLocks(path); });
}

void DataService::setLockWaitCallback(std::function<void()> callback) {
  implementation().setLockWaitCallback(std::move(callback));
}

void DataService::setLockInterruptCheck(std::function<bool()> check) {
  implementation().setLockInterruptCheck(std::move(check));
}

void DataService::unlockFile(uint64_t descriptor) {
  wrapped([&] { return "unlockFile(" + std::to_string(descriptor) + ") failed"; },
          [&] { implementation().unlockFile(descriptor); });
}

void DataService::unlockFileRange(uint64_t descriptor, uint64_t owner, uint64_t start,
                                  uint64_t end) {
  wrapped([&] { return "unlockFileRange(" + std::to_string(descriptor) + ") failed"; },
          [&] { implementation().unlockFileRange(descriptor, owner, start, end); });
}

std::vector<LockSpecialFileEntry> DataService::lockSpecialFileEntries() {
  return wrapped([] { return std::string("lockSpecialFileEntries() failed"); },
                 [&] { return implementation().lockSpecialFileEntries(); });
}

std::vector<std::pair<uint32_t, uint64_t>> DataService::getFileLengthLowerBounds() {
  return wrapped([] { return std::string("getFileLengthLowerBounds() failed"); },
                 [&] { return implementation().getFileLengthLowerBounds(); });
}

void DataService::registerFileChangeNotifier(
    std::function<void(const std::string&, uint32_t)> notifier) {
  // The notifier is moved out of the parameter, which is sound only because wrapped runs its
  // operation once.
  wrapped([] { return std::string("registerFileChangeNotifier() failed"); },
          [&] { implementation().registerFileChangeNotifier(std::move(notifier)); });
}

std::vector<OpenFileEntry> DataService::openFilesSpecialFileEntries() {
  return implementation().openFilesSpecialFileEntries();
}

std::vector<OpenFileListEntry> DataService::listOpenFiles(const std::string& path) {
  return wrapped([] { return std::string("listOpenFiles failed"); },
                 [&] { return implementation().listOpenFiles(path); });
}

uint8_t DataService::getChunkSizeBits() {
  return implementation().masterClient().getChunkSizeBits();
}

// shutdown() already destroys the implementation this QosService is reached through, so the
// returned file must be gone before that call, not merely before the destructor.
std::unique_ptr<SpecialFile> DataService::createQosSpecialFile() {
  return std::make_unique<QosService::QosSpecialFile>(implementation().qosService());
}

}  // namespace lyr
