// ErrnoRefusal: a refusal of a local request that has an errno of its own and no status of the
// master's protocol, such as EBUSY for a full queue. The FUSE frame answers it with that errno
// and logs it at DEBUG only: it is the caller's answer, not a fault. Immutable; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace lyr {

class ErrnoRefusal : public std::runtime_error {
 public:
  ErrnoRefusal(int error, const std::string& what) : std::runtime_error(what), error_(error) {}

  int error() const noexcept { return error_; }

 private:
  int error_;
};

}  // namespace lyr
