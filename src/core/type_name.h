// typeName<T>(): the text that names a class in its live-object counter ("objects." + name) and
// in the name of its pool's cleanup thread. A plain class states its name in a static member
// `kTypeName`; a composed shape (a pool entry) provides a static `typeName()` function;
// std::unique_ptr<T> is named "std::unique_ptr<" + typeName<T>() + ">". Pure functions, any thread.
#pragma once

#include <memory>
#include <string>

namespace lyr {

template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

template <typename T>
std::string typeName() {
  if constexpr (IsUniquePtr<T>::value) {
    return "std::unique_ptr<" + typeName<typename T::element_type>() + ">";
  } else if constexpr (requires { T::typeName(); }) {
    return T::typeName();
  } else {
    return std::string(T::kTypeName);
  }
}

}  // namespace lyr
