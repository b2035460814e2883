/*
 * Builds a null-terminated array of pointers into the owned words, which must not change
 * afterwards.
 */
#include "fuse/argument_vector.h"

#include <utility>

namespace lyr {

ArgumentVector::ArgumentVector(std::vector<std::string> words) : words_(std::move(words)) {
  pointers_.reserve(words_.size() + 1);
  for (std::string& word : words_) {
    pointers_.push_back(word.data());
  }
  pointers_.push_back(nullptr);
}

}  // namespace lyr
