// Packets the master pushes to the data service, built for tests.
#pragma once

#include "protocol/file_messages.h"
#include "protocol/packet.h"
#include "tests/master/master_client_test_util.h"

namespace lyr::test {

// matocl::fileLengthChanged for `inode` (new length 100).
inline NetworkPacket fileLengthChanged(uint32_t inode) {
  return NetworkPacket(concat({u32Bytes(matocl::fileLengthChanged::kType), u32Bytes(16),
                               u32Bytes(0), u32Bytes(inode), u32Bytes(0), u32Bytes(100)}));
}

}  // namespace lyr::test
