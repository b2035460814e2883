// CacheKey: the key of a path in the metadata service's path-keyed caches. With case-insensitive
// look-up the key is the whole path case-folded (computed on first use and kept); otherwise it
// is the path as given. Requests to the master still carry the path as the caller spelled it.
// PathPair adds the parent directory's key and the last name, for operations that change a
// directory's entries. Plain values over the caller's path text, which must outlive them; one
// thread at a time.
#pragma once

#include <string>

namespace lyr {

class CacheKey {
 public:
  CacheKey(const std::string& path, bool caseInsensitive)
      : path_(&path), caseInsensitive_(caseInsensitive) {}
  CacheKey(std::string&& path, bool caseInsensitive) = delete;  // would outlive its text

  const std::string& path() const { return *path_; }
  const std::string& text() const;

 private:
  const std::string* path_;
  mutable std::string folded_;  // empty until first needed
  bool caseInsensitive_;
};

// The key of an extended attribute of a node: the node's key, one NUL byte and the name. The
// node's key alone is the node key of the same cache.
std::string xattrCacheKey(const CacheKey& key, const std::string& attribute);

class PathPair {
 public:
  PathPair(const std::string& path, bool caseInsensitive);
  PathPair(std::string&& path, bool caseInsensitive) = delete;  // would outlive its text
  PathPair(const PathPair&) = delete;
  PathPair& operator=(const PathPair&) = delete;

  const CacheKey& node() const { return node_; }
  const std::string& parentPath() const { return parentPath_; }
  const CacheKey& parent() const { return parent_; }
  const std::string& name() const { return name_; }

 private:
  CacheKey node_;
  std::string parentPath_;
  std::string name_;
  CacheKey parent_;  // over parentPath_
};

}  // namespace lyr
