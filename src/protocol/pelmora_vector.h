// PelmoraVector is the legacy list of the protocol: elements one after another with no count;
// a reader takes elements until the message body ends. A value type; see serialization.h for
// its reader and writer.
#pragma once

#include <vector>

namespace lyr {

template <class T>
class PelmoraVector : public std::vector<T> {
 public:
  using std::vector<T>::vector;
};

}  // namespace lyr
