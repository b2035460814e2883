// An argument vector built from words, in the form programs and libraries take one: argc()
// words in argv(), then argv()[argc()] == nullptr. Owns the words; argv() stays valid while the
// vector lives. One thread at a time.
#pragma once

#include <string>
#include <vector>

namespace lyr {

class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> words);
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;  // into words_, then nullptr
};

}  // namespace lyr
