// Telling the kernel that what it keeps of a node's attributes is stale, after a change it does
// not take for an attribute change (an access ACL that sets the mode's permission bits, which
// the kernel of a libfuse 2 mount only counts as a change of the change time). FUSE's path
// interface names nodes by path alone, so the worker loop records the kernel's number of the
// node each request is about while the request is served.
// Per thread: the worker loop sets the record on its own thread, the callbacks read it there.
#pragma once

#include <cstdint>

struct fuse_chan;

namespace lyr {

// The channel and node of the request this thread serves; (nullptr, 0) between requests.
void setRequestNode(fuse_chan* channel, uint64_t nodeid) noexcept;

// Has the kernel drop the attributes it keeps of the current request's node, so that the next
// look at any of them asks the client. Nothing outside a request. A failure is logged and
// otherwise ignored: the kernel's copy then lapses with its time-out.
void dropKernelAttributesOfRequestNode() noexcept;

}  // namespace lyr
