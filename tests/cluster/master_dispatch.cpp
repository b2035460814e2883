/*
 * Entries live in an ordered map keyed by request type; lookups return a pointer into it, or
 * nullptr for unknown types.
 */
#include "tests/cluster/master_dispatch.h"

namespace lyr::test {

void MasterDispatch::add(uint32_t type, unsigned servedOn, MasterHandler handler) {
  entries_[type] = Entry{std::move(handler), servedOn};
}

const MasterDispatch::Entry* MasterDispatch::find(uint32_t type) const {
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace lyr::test
