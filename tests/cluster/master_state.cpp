/*
 * Reads the shared state without locking, so the caller's lock must also cover its use of a
 * returned session pointer.
 */
#include "tests/cluster/master_state.h"

namespace lyr::test {

std::vector<HaClusterServer> MasterState::topologyFor(int serverIndex) const {
  std::vector<HaClusterServer> entries;
  auto entryOf = [&](int index) {
    // at() throws std::out_of_range when the index names no server.
    const MetadataServerInfo& info = servers.at(static_cast<size_t>(index));
    HaClusterServer entry;
    entry.uuid = info.uuid;
    entry.role = isMaster(index) ? HaNodeRole::kMaster : HaNodeRole::kShadow;
    entry.version = info.version;
    entry.address = info.address;
    return entry;
  };
  entries.push_back(entryOf(serverIndex));
  for (int i = 0; i < static_cast<int>(servers.size()); ++i) {
    if (i != serverIndex) entries.push_back(entryOf(i));
  }
  return entries;
}

ClientSession* MasterState::findSession(uint32_t id, const std::string& token) {
  auto it = sessions.find(id);
  // An ended session keeps its map entry with registered false, so a matching id and token alone
  // are not enough.
  if (it == sessions.end() || !it->second.registered || it->second.token != token) {
    return nullptr;
  }
  return &it->second;
}

}  // namespace lyr::test
