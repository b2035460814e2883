#include "fuse/kernel_node_notice.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>

#include "core/logging.h"

namespace lyr {
namespace {

thread_local fuse_chan* tChannel = nullptr;
thread_local uint64_t tNodeid = 0;

}  // namespace

void setRequestNode(fuse_chan* channel, uint64_t nodeid) noexcept {
  tChannel = channel;
  tNodeid = nodeid;
}

void dropKernelAttributesOfRequestNode() noexcept {
  if (tChannel == nullptr || tNodeid == 0) return;
  // A negative offset drops the attributes alone and keeps the cached data.
  const int result = fuse_lowlevel_notify_inval_inode(tChannel, tNodeid, -1, 0);
  // ENOENT: the kernel keeps nothing of the node any more.
  if (result == 0 || result == -ENOENT) return;
  try {
    LYR_LOG_WARNING << "Failed to tell the kernel that the attributes of node " << tNodeid
                    << " changed: " << std::strerror(-result);
  } catch (...) {
    // nothing more to do
  }
}

}  // namespace lyr
