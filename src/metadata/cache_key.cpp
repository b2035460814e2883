/*
 * Builds the cache's text keys, folding a path's case at most once per non-empty key.
 */
#include "metadata/cache_key.h"

#include <tuple>

#include "core/split_path.h"
#include "core/utf8_name_normalizer.h"

namespace lyr {

const std::string& CacheKey::text() const {
  if (!caseInsensitive_) return *path_;
  if (folded_.empty() && !path_->empty()) folded_ = Utf8NameNormalizer::foldCase(*path_);
  return folded_;
}

std::string xattrCacheKey(const CacheKey& key, const std::string& attribute) {
  std::string text = key.text();
  text.push_back('\0');
  text += attribute;
  return text;
}

PathPair::PathPair(const std::string& path, bool caseInsensitive)
    : node_(path, caseInsensitive), parent_(parentPath_, caseInsensitive) {
  // parent_ already holds the address of parentPath_, and nothing folds it before text() is
  // called, so filling it here is early enough.
  std::tie(parentPath_, name_) = splitPath(path);
}

}  // namespace lyr
