// StatusOr<Data>: the decoded reply of a request whose answer is either the status form or a
// data form. The reader of the reply picks the form (by version word or payload length) and
// returns whichever it read; callers branch with std::holds_alternative / std::get.
// A plain value; no locking, nothing throws here.
#pragma once

#include <variant>

#include "protocol/common_replies.h"

namespace lyr {

template <class Data>
using StatusOr = std::variant<MessageIdAndStatus, Data>;

}  // namespace lyr
