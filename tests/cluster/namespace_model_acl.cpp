// ACLs of the namespace model, as Linux applies POSIX ACLs: an extended access ACL decides
// every permission check of its node (owner, named users, then the owning and named groups
// under the mask, then others); the mode's group bits are the mask; chmod changes the mask; a
// directory's default ACL is what new nodes in it start with, in place of the umask.
#include "protocol/metadata_change_messages.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/namespace_permissions.h"

namespace lyr::test {

namespace {

// Applies and edits permissions that are split over two places. The mode holds the owner's and
// others' words and, in its group bits, the mask; Node::accessAcl exists only for an extended ACL
// and adds the owning group's word and the named entries. setAcl and inheritAcls split an ACL into
// these two, mayAccessNode reads them together, and accessAclOf joins them again for getAcl and
// getPermissions. The three helpers that take a Node do not lock: their caller must already hold
// mutex_, which is not recursive.
bool isDirectory(const FileAttributes& a) { return a.type == FileAttributes::kTypeDirectory; }

uint16_t permissionBits(uint16_t word) { return word & 7; }

}  // namespace

bool NamespaceModel::mayAccessNode(const Node& node, const Identity& who, uint8_t mask) const {
  const FileAttributes& a = node.attributes;
  // The mask never limits the owner, so the owner's check needs the mode alone even when the node
  // has an ACL.
  if (who.isRoot() || !node.accessAcl || who.uid == a.uid) return mayAccess(a, who, mask);
  const LyrAcl& acl = *node.accessAcl;
  uint16_t aclMask = (a.mode >> 3) & 7;
  // A word must grant all requested bits under the mask. With mode 0640 the mask is 4, so an entry
  // of 6 asked for bit 2 gives 6 & 4 & 2 = 0 and refuses.
  auto grants = [&](uint16_t word) { return (permissionBits(word) & aclMask & mask) == mask; };
  for (const LyrAcl::Entry& entry : acl.entries()) {
    // A matching named user is final: groups and others are not tried after a refusal here.
    if (entry.type == AclEntryType::kNamedUser && entry.id == who.uid) return grants(entry.permissions);
  }
  bool inGroupClass = false;
  if (who.inGroup(a.gid)) {
    inGroupClass = true;
    if (grants(acl.group())) return true;
  }
  for (const LyrAcl::Entry& entry : acl.entries()) {
    if (entry.type == AclEntryType::kNamedGroup && who.inGroup(entry.id)) {
      inGroupClass = true;
      // Entries do not add up: one with 4 and one with 2 do not together grant a request for 6.
      if (grants(entry.permissions)) return true;
    }
  }
  // A caller who matched some group entry must not fall through to the others word, even if that
  // word would grant more.
  if (inGroupClass) return false;
  return (permissionBits(a.mode) & mask) == mask;
}

LyrAcl NamespaceModel::accessAclOf(const Node& node) const {
  const FileAttributes& a = node.attributes;
  uint16_t owner = (a.mode >> 6) & 7;
  uint16_t groupClass = (a.mode >> 3) & 7;
  uint16_t other = a.mode & 7;
  uint16_t flags = (a.mode >> 9) & 7;
  // Only the owning group's word and the named entries come from the stored ACL, so a chmod made
  // after setAcl shows up in the result.
  LyrAcl acl;
  if (node.accessAcl) {
    acl.setBaseWords(owner, node.accessAcl->group(), other, flags);
    acl.setExtended(groupClass, node.accessAcl->entries());
  } else {
    acl.setBaseWords(owner, groupClass, other, flags);
  }
  acl.updateHash();
  return acl;
}

void NamespaceModel::inheritAcls(Node& node, const Node& dir) const {
  if (!dir.defaultAcl) return;
  const LyrAcl& inherited = *dir.defaultAcl;
  uint16_t& mode = node.attributes.mode;
  uint16_t groupClass = inherited.isMinimal() ? inherited.group() : inherited.mask();
  uint16_t bits = static_cast<uint16_t>((permissionBits(inherited.owner()) << 6) |
                                        (permissionBits(groupClass) << 3) |
                                        permissionBits(inherited.other()));
  // The requested mode is narrowed, never widened. A request of 0666 under a default ACL with
  // owner 7, group class 5 and others 0 gives 0666 & 0750 = 0640; the set-id and sticky bits stay.
  mode = static_cast<uint16_t>((mode & 07000) | (mode & bits));
  if (!inherited.isMinimal()) {
    LyrAcl extension;
    // Owner, others and mask are left at 0 because the new node's mode already carries them.
    extension.setBaseWords(0, inherited.group(), 0, 0);
    extension.setExtended(0, inherited.entries());
    extension.updateHash();
    node.accessAcl = extension;
  }
  // Only directories pass the default ACL on, so it spreads down through each new level.
  if (isDirectory(node.attributes)) node.defaultAcl = inherited;
}

LyrStatus NamespaceModel::setAcl(const Identity& who, uint32_t inode, AclType type,
                                 std::string_view text) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isOwnerOrRoot(node->attributes, who)) return LyrStatus::kOperationNotPermitted;
  if (type == AclType::kDefault && !isDirectory(node->attributes)) {
    return LyrStatus::kPermissionDenied;
  }
  std::optional<LyrAcl> acl;
  try {
    // Parsing comes before any change to the node, so malformed text leaves it as it was.
    acl = LyrAcl::fromString(std::string(text));
  } catch (const Exception&) {
    return LyrStatus::kInvalidArgument;
  }
  if (type == AclType::kDefault) {
    node->defaultAcl = *acl;
  } else {
    uint16_t groupClass = acl->isMinimal() ? acl->group() : acl->mask();
    uint16_t& mode = node->attributes.mode;
    // Owner 6, mask 4 and others 0 set on a node of mode 04755 give 04640.
    mode = static_cast<uint16_t>((mode & 07000) | (permissionBits(acl->owner()) << 6) |
                                 (permissionBits(groupClass) << 3) | permissionBits(acl->other()));
    if (acl->isMinimal()) {
      node->accessAcl.reset();  // the mode says it all
    } else {
      node->accessAcl = *acl;
    }
  }
  node->attributes.ctime = now();
  noteChange(metadata_event::kPermissions, inode);
  return LyrStatus::kOk;
}

NsResult<std::string> NamespaceModel::getAcl(const Identity& /*who*/, uint32_t inode,
                                             AclType type) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (type == AclType::kDefault) {
    if (!node->defaultAcl) return LyrStatus::kAttributeNotFound;
    return node->defaultAcl->toString();
  }
  if (!node->accessAcl) return LyrStatus::kAttributeNotFound;
  return accessAclOf(*node).toString();
}

// Deleting an ACL that is not there also succeeds, and still updates ctime and records a change.
LyrStatus NamespaceModel::deleteAcl(const Identity& who, uint32_t inode, AclType type) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isOwnerOrRoot(node->attributes, who)) return LyrStatus::kOperationNotPermitted;
  if (type == AclType::kDefault) {
    node->defaultAcl.reset();
  } else {
    node->accessAcl.reset();  // the mask stays as the group bits
  }
  node->attributes.ctime = now();
  noteChange(metadata_event::kPermissions, inode);
  return LyrStatus::kOk;
}

NsResult<NodePermissions> NamespaceModel::getPermissions(const Identity& /*who*/,
                                                         uint32_t inode) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  NodePermissions result;
  result.attributes = node->attributes;
  if (node->accessAcl) result.aclFlags |= 1;
  if (node->defaultAcl) result.aclFlags |= 2;
  // Filled in even without an extended ACL, from the mode alone; bit 0 of aclFlags tells the two
  // cases apart.
  result.accessAcl = accessAclOf(*node);
  if (node->defaultAcl) result.defaultAcl = *node->defaultAcl;
  return result;
}

NsResult<std::pair<uint32_t, uint32_t>> NamespaceModel::permissionScope(const Identity& who,
                                                                        uint32_t inode,
                                                                        bool subtree) const {
  std::lock_guard lock(mutex_);
  if (find(inode) == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  uint32_t total = 0;
  uint32_t permitted = 0;
  std::vector<uint32_t> pending{inode};
  while (!pending.empty()) {
    const Node& node = *find(pending.back());
    pending.pop_back();
    ++total;
    if (isOwnerOrRoot(node.attributes, who)) ++permitted;
    if (!subtree) break;
    for (const auto& [name, child] : node.entries) pending.push_back(child);
  }
  return std::pair{total, permitted};
}

}  // namespace lyr::test
