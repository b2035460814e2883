/*
 * Remembers which directories each session watches and turns one namespace change into the packets
 * it calls for. noticesFor() first folds the matching subscriptions into one entry per session
 * under the mutex, then releases it to look up subfolders and build packets. The packets are
 * returned to the caller; nothing is sent from here.
 */
#include "tests/cluster/change_notices.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "protocol/metadata_change_messages.h"
#include "tests/cluster/change_server_messages.h"

namespace lyr::test {

std::optional<std::string> pathBelow(const std::string& path, const std::string& subfolder) {
  // Trailing slashes go first, so "/a/" acts like "/a". A subfolder that is empty or "/" leaves
  // the path as it is.
  std::string root = subfolder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root == "/") return path;
  if (path == root) return std::string("/");
  // The character after the root must be a slash, or "/ab" would count as below "/a". The slash
  // stays in the result: "/a/b" below "/a" gives "/b".
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return std::nullopt;
}

void ChangeNotices::subscribe(uint32_t sessionId, uint32_t directory, uint16_t events,
                              uint16_t options) {
  std::lock_guard lock(mutex_);
  subscriptions_[sessionId][directory] = Subscription{events, options};
}

bool ChangeNotices::unsubscribe(uint32_t sessionId, uint32_t directory) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(sessionId);
  if (it == subscriptions_.end() || it->second.erase(directory) == 0) return false;
  // Removing the last directory removes the session too, so noticesFor() has no empty entries to
  // walk.
  if (it->second.empty()) subscriptions_.erase(it);
  return true;
}

void ChangeNotices::dropSession(uint32_t sessionId) {
  std::lock_guard lock(mutex_);
  subscriptions_.erase(sessionId);
}

std::map<uint32_t, ChangeNotices::Subscription> ChangeNotices::subscriptionsOf(
    uint32_t sessionId) const {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(sessionId);
  return it == subscriptions_.end() ? std::map<uint32_t, Subscription>{} : it->second;
}

void ChangeNotices::setVersion(uint32_t version) {
  if (version > kMaxVersion) {
    throw std::invalid_argument("change notices have versions 0 to 3, not " +
                                std::to_string(version));
  }
  std::lock_guard lock(mutex_);
  version_ = version;
}

uint32_t ChangeNotices::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::vector<SessionNotice> ChangeNotices::noticesFor(
    const NamespaceChange& change, const std::function<std::string(uint32_t)>& subfolderOf) const {
  // Per session: the events its matching subscriptions ask for, and whether one wants paths.
  struct Match {
    uint16_t events = 0;
    bool showPath = false;
  };
  // Keyed by session, so one that watches both "/" and "/d" gets a single notice for a file made
  // in "/d", with the events of both subscriptions joined.
  std::map<uint32_t, Match> matches;
  uint32_t version;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so that all notices of this change have the same version even if
    // setVersion() runs meanwhile.
    version = version_;
    for (const auto& [session, watched] : subscriptions_) {
      for (const auto& [directory, subscription] : watched) {
        bool below = std::find(change.directories.begin(), change.directories.end(),
                               directory) != change.directories.end();
        if (!below) continue;
        // Decided per subscription: a session can hear its own changes in one directory and not in
        // another.
        if (session == change.origin &&
            (subscription.options & metadata_subscription::kGetMine) == 0) {
          continue;
        }
        uint16_t events = change.events & subscription.events;
        if (events == 0) continue;
        Match& match = matches[session];
        match.events |= events;
        match.showPath |= (subscription.options & metadata_subscription::kShowPath) != 0;
      }
    }
  }
  std::vector<SessionNotice> notices;
  for (const auto& [session, match] : matches) {
    // Called without the mutex held, so the callback may take locks of its own or call back into
    // this object.
    std::string subfolder = subfolderOf(session);
    std::optional<std::string> directory = pathBelow(change.directory, subfolder);
    if (!directory) continue;
    server::MetadataChangedFields fields;
    fields.id = change.inode;
    fields.flags = match.events;
    fields.directory = *directory;
    // Without kShowPath the path stays empty, while the directory is still filled in.
    if (match.showPath) fields.path = pathBelow(change.path, subfolder).value_or("");
    notices.push_back({session, server::buildMetadataChanged(version, fields)});
  }
  // Length notices need no subscription and are not filtered by subfolder. A session that also
  // watches the directory gets both packets, the change notice first in the list.
  if ((change.events & metadata_event::kLength) != 0) {
    for (uint32_t session : change.openBy) {
      if (session == change.origin) continue;
      notices.push_back({session, server::buildFileLengthChanged(change.inode, change.length)});
    }
  }
  return notices;
}

}  // namespace lyr::test
