// When the master lets a client keep a file's cached pages across opens: the keep-cache bit
// (0x4000 of the mode word) in its open answer is set when the session opening the file has had
// it open before and no other session changed the file's data (a write lock on one of its
// chunks, a truncation, a data exchange) since that session last opened it or changed it itself.
// Thread-safe (one mutex, taken alone). Sessions and files are remembered for the cluster's
// life; a session that comes back under a new id starts without cached pages.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "core/file_attributes.h"

namespace lyr::test {

class KeepCacheRule {
 public:
  static constexpr uint16_t kKeepCacheModeBit = 0x4000;

  // `session` opens `inode`: true when its cached pages of the file are still current.
  bool opened(uint64_t session, uint32_t inode);
  // `session` changes the data of `inode`.
  void dataChanged(uint64_t session, uint32_t inode);

  // The attributes of an open answer: the keep-cache bit set as opened() decides.
  void markOpenAnswer(uint64_t session, uint32_t inode, FileAttributes& attributes);

 private:
  struct FileState {
    uint64_t version = 0;                // bumped by every change of the data
    std::map<uint64_t, uint64_t> known;  // session -> the version its cached pages show
  };

  std::mutex mutex_;
  std::map<uint32_t, FileState> files_;  // guarded by mutex_
};

}  // namespace lyr::test
