// Change records of the namespace model: paths of nodes and the changes and freed nodes that
// the master's upkeep turns into notices and freed chunks.
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/request_origin.h"

namespace lyr::test {

std::string NamespaceModel::entryName(uint32_t parent, uint32_t inode) const {
  const Node* dir = find(parent);
  if (dir == nullptr) return {};
  // The name a node was given in its parent is found without walking a large directory; a hard
  // link that outlived that name is searched for.
  if (const Node* node = find(inode); node != nullptr && node->parent == parent) {
    auto named = dir->entries.find(node->name);
    if (named != dir->entries.end() && named->second == inode) return named->first;
  }
  for (const auto& [name, child] : dir->entries) {
    if (child == inode) return name;
  }
  return {};
}

std::string NamespaceModel::pathOfLocked(uint32_t inode) const {
  if (inode == kRootInode) return "/";
  const Node* node = find(inode);
  if (node == nullptr) return {};
  // A node's parent is where it was created or last moved to; a hard link elsewhere may be
  // all that is left of it.
  std::string name = entryName(node->parent, inode);
  if (!name.empty()) {
    std::string parentPath = pathOfLocked(node->parent);
    if (parentPath.empty()) return {};
    return (parentPath == "/" ? "" : parentPath) + "/" + name;
  }
  for (const auto& [number, dir] : nodes_) {
    for (const auto& [entry, child] : dir.entries) {
      if (child != inode) continue;
      std::string parentPath = pathOfLocked(number);
      if (!parentPath.empty()) return (parentPath == "/" ? "" : parentPath) + "/" + entry;
    }
  }
  return {};
}

std::string NamespaceModel::pathOf(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  return pathOfLocked(inode);
}

void NamespaceModel::noteChange(uint16_t events, uint32_t inode, uint32_t parent,
                                std::string_view name) {
  NamespaceChange change;
  change.events = events;
  change.inode = inode;
  change.directory = pathOfLocked(parent);
  if (!change.directory.empty()) {
    change.path = (change.directory == "/" ? "" : change.directory) + "/" + std::string(name);
  }
  for (uint32_t dir = parent;;) {
    change.directories.push_back(dir);
    const Node* node = find(dir);
    if (dir == kRootInode || node == nullptr) break;
    dir = node->parent;
  }
  if (const Node* node = find(inode)) change.length = node->attributes.length;
  if (auto open = opens_.find(inode); open != opens_.end()) {
    for (const auto& [session, state] : open->second) {
      change.openBy.push_back(static_cast<uint32_t>(session));
    }
  }
  change.origin = currentRequestSession();
  changes_.push_back(std::move(change));
  if (changeListener_) changeListener_();
}

void NamespaceModel::noteChange(uint16_t events, uint32_t inode) {
  if (inode == kRootInode) {
    noteChange(events, inode, kRootInode, "");
    changes_.back().path = "/";
    return;
  }
  const Node* node = find(inode);
  uint32_t parent = node != nullptr ? node->parent : kRootInode;
  std::string name = entryName(parent, inode);
  noteChange(events, inode, parent, name);
  if (name.empty()) {
    // Not where it was made: take the path of any link, or none for an unlinked open file.
    NamespaceChange& change = changes_.back();
    change.path = pathOfLocked(inode);
    size_t slash = change.path.rfind('/');
    if (slash != std::string::npos) change.directory = slash == 0 ? "/" : change.path.substr(0, slash);
  }
}

LyrStatus NamespaceModel::announce(uint32_t inode, uint16_t events) {
  std::lock_guard lock(mutex_);
  if (find(inode) == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  noteChange(events, inode);
  return LyrStatus::kOk;
}

std::vector<NamespaceChange> NamespaceModel::takeChanges() {
  std::lock_guard lock(mutex_);
  return std::exchange(changes_, {});
}

std::vector<uint32_t> NamespaceModel::takeFreedInodes() {
  std::lock_guard lock(mutex_);
  return std::exchange(freed_, {});
}

void NamespaceModel::setChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  changeListener_ = std::move(listener);
}

}  // namespace lyr::test
