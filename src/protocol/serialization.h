// Encoding of the protocol's wire types: big-endian integers, bool, one-byte enumerations,
// strings (u32 length counting a NUL), vectors, byte blocks and maps (u32 count), and the
// legacy PelmoraString / PelmoraVector. For each type T three free functions exist:
//   serializedSize(const T&), serialize(WireWriter&, const T&), deserialize(WireReader&, T&).
// A record joins in by declaring the same three in namespace lyr, plus minWireSize() (see
// below) when it travels inside vectors or maps. Stateless; readers throw
// IncorrectDeserializationException or a subclass, with the texts of wire_limits.h.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "protocol/pelmora_string.h"
#include "protocol/pelmora_vector.h"
#include "protocol/wire_limits.h"
#include "protocol/wire_reader.h"
#include "protocol/wire_writer.h"

namespace lyr {

// A wire enumeration is one byte. Specialise WireEnum for it with
//   static constexpr const char* kName;      // "AclEntryType"
//   static constexpr uint8_t kMax;           // largest enumerator
//   using OutOfRangeException = ...;         // subclass of EnumClassOutOfRangeException
// A reader refuses a byte above kMax with "Bad <kName> value = <byte>".
template <class E>
struct WireEnum;

template <class E>
concept WireEnumeration = std::is_enum_v<E> && requires {
  WireEnum<E>::kName;
  WireEnum<E>::kMax;
  typename WireEnum<E>::OutOfRangeException;
};

template <class T>
concept WireInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) == 1 ||
    sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// The smallest number of bytes one value of T takes on the wire. Readers check
// count x minWireSize against the bytes left before they size a container. Records declare
//   constexpr uint64_t minWireSize(std::type_identity<Record>)
// in namespace lyr (found by argument-dependent lookup) or a static member kMinWireSize.
template <WireInteger T>
constexpr uint64_t minWireSize(std::type_identity<T>) { return sizeof(T); }
constexpr uint64_t minWireSize(std::type_identity<bool>) { return 1; }
template <WireEnumeration E>
constexpr uint64_t minWireSize(std::type_identity<E>) { return 1; }
constexpr uint64_t minWireSize(std::type_identity<std::string>) { return 5; }
template <class T>
constexpr uint64_t minWireSize(std::type_identity<std::vector<T>>) { return 4; }
template <class K, class V>
constexpr uint64_t minWireSize(std::type_identity<std::map<K, V>>) { return 4; }
template <class L>
constexpr uint64_t minWireSize(std::type_identity<PelmoraString<L>>) { return sizeof(L); }
template <class T>
  requires requires { T::kMinWireSize; }
constexpr uint64_t minWireSize(std::type_identity<T>) { return T::kMinWireSize; }
template <class A, class B>
constexpr uint64_t minWireSize(std::type_identity<std::pair<A, B>>);

template <class T>
constexpr uint64_t wireMinSizeOf() { return minWireSize(std::type_identity<T>{}); }

template <class A, class B>
constexpr uint64_t minWireSize(std::type_identity<std::pair<A, B>>) {
  return wireMinSizeOf<A>() + wireMinSizeOf<B>();
}

// ---- declarations (so that nested containers find every overload) ----

template <WireInteger T> uint64_t serializedSize(const T&);
template <WireInteger T> void serialize(WireWriter& w, const T& value);
template <WireInteger T> void deserialize(WireReader& r, T& value);

uint64_t serializedSize(const bool&);
void serialize(WireWriter& w, const bool& value);
void deserialize(WireReader& r, bool& value);

template <WireEnumeration E> uint64_t serializedSize(const E&);
template <WireEnumeration E> void serialize(WireWriter& w, const E& value);
template <WireEnumeration E> void deserialize(WireReader& r, E& value);

uint64_t serializedSize(const std::string& text);
void serialize(WireWriter& w, const std::string& text);
void deserialize(WireReader& r, std::string& text);
// The string form of a text that is not held in a std::string.
uint64_t stringSerializedSize(std::string_view text);
void serializeString(WireWriter& w, std::string_view text);

template <class L> uint64_t serializedSize(const PelmoraString<L>& text);
template <class L> void serialize(WireWriter& w, const PelmoraString<L>& text);
template <class L> void deserialize(WireReader& r, PelmoraString<L>& text);

template <class T> uint64_t serializedSize(const std::vector<T>& vec);
template <class T> void serialize(WireWriter& w, const std::vector<T>& vec);
template <class T> void deserialize(WireReader& r, std::vector<T>& vec);

// Byte blocks: a u32 count and the raw bytes.
uint64_t serializedSize(const std::vector<uint8_t>& bytes);
void serialize(WireWriter& w, const std::vector<uint8_t>& bytes);
void deserialize(WireReader& r, std::vector<uint8_t>& bytes);
uint64_t bytesSerializedSize(std::span<const uint8_t> bytes);
void serializeBytes(WireWriter& w, std::span<const uint8_t> bytes);

template <class K, class V> uint64_t serializedSize(const std::map<K, V>& map);
template <class K, class V> void serialize(WireWriter& w, const std::map<K, V>& map);
template <class K, class V> void deserialize(WireReader& r, std::map<K, V>& map);

template <class T> uint64_t serializedSize(const PelmoraVector<T>& vec);
template <class T> void serialize(WireWriter& w, const PelmoraVector<T>& vec);
template <class T> void deserialize(WireReader& r, PelmoraVector<T>& vec);

template <class A, class B> uint64_t serializedSize(const std::pair<A, B>& pair);
template <class A, class B> void serialize(WireWriter& w, const std::pair<A, B>& pair);
template <class A, class B> void deserialize(WireReader& r, std::pair<A, B>& pair);

// ---- several fields in order ----

template <class... T>
uint64_t serializedSizeOf(const T&... fields) {
  return (uint64_t{0} + ... + serializedSize(fields));
}
template <class... T>
void serializeFields(WireWriter& w, const T&... fields) {
  (serialize(w, fields), ...);
}
template <class... T>
void deserializeFields(WireReader& r, T&... fields) {
  (deserialize(r, fields), ...);
}

// ---- integers ----

template <WireInteger T>
uint64_t serializedSize(const T&) {
  return sizeof(T);
}
template <WireInteger T>
void serialize(WireWriter& w, const T& value) {
  using U = std::make_unsigned_t<T>;
  if constexpr (sizeof(T) == 1) w.u8(static_cast<U>(value));
  if constexpr (sizeof(T) == 2) w.u16(static_cast<U>(value));
  if constexpr (sizeof(T) == 4) w.u32(static_cast<U>(value));
  if constexpr (sizeof(T) == 8) w.u64(static_cast<U>(value));
}
template <WireInteger T>
void deserialize(WireReader& r, T& value) {
  if constexpr (sizeof(T) == 1) value = static_cast<T>(r.u8());
  if constexpr (sizeof(T) == 2) value = static_cast<T>(r.u16());
  if constexpr (sizeof(T) == 4) value = static_cast<T>(r.u32());
  if constexpr (sizeof(T) == 8) value = static_cast<T>(r.u64());
}

// ---- enumerations ----

template <WireEnumeration E>
uint64_t serializedSize(const E&) {
  return 1;
}
template <WireEnumeration E>
void serialize(WireWriter& w, const E& value) {
  w.u8(static_cast<uint8_t>(value));
}
template <WireEnumeration E>
void deserialize(WireReader& r, E& value) {
  uint8_t byte = r.u8();
  if (byte > WireEnum<E>::kMax) {
    throw typename WireEnum<E>::OutOfRangeException(std::string("Bad ") + WireEnum<E>::kName +
                                                    " value = " + std::to_string(byte));
  }
  value = static_cast<E>(byte);
}

// ---- PelmoraString ----

template <class L>
uint64_t serializedSize(const PelmoraString<L>& text) {
  return text.serializedSize();
}
template <class L>
void serialize(WireWriter& w, const PelmoraString<L>& text) {
  text.serialize(w);
}
template <class L>
void deserialize(WireReader& r, PelmoraString<L>& text) {
  text.deserialize(r);
}

// ---- vectors ----

template <class T>
uint64_t serializedSize(const std::vector<T>& vec) {
  uint64_t size = 4;
  for (const T& element : vec) size += serializedSize(element);
  return size;
}
template <class T>
void serialize(WireWriter& w, const std::vector<T>& vec) {
  w.u32(static_cast<uint32_t>(vec.size()));
  for (const T& element : vec) serialize(w, element);
}
// Reads a u32 count and checks it against kMaxVectorCount and the bytes left before sizing
// the (empty) target.
uint32_t deserializeVectorCount(WireReader& r, uint64_t minElementSize);
template <class T>
void deserialize(WireReader& r, std::vector<T>& vec) {
  vec.clear();
  uint32_t count = deserializeVectorCount(r, wireMinSizeOf<T>());
  vec.resize(count);
  for (T& element : vec) deserialize(r, element);
}

// ---- maps: when a key repeats, the first pair stays ----

template <class K, class V>
uint64_t serializedSize(const std::map<K, V>& map) {
  uint64_t size = 4;
  for (const auto& [key, value] : map) size += serializedSize(key) + serializedSize(value);
  return size;
}
template <class K, class V>
void serialize(WireWriter& w, const std::map<K, V>& map) {
  w.u32(static_cast<uint32_t>(map.size()));
  for (const auto& [key, value] : map) serializeFields(w, key, value);
}
uint32_t deserializeMapCount(WireReader& r, uint64_t minPairSize);
template <class K, class V>
void deserialize(WireReader& r, std::map<K, V>& map) {
  map.clear();
  uint32_t count = deserializeMapCount(r, wireMinSizeOf<K>() + wireMinSizeOf<V>());
  for (uint32_t i = 0; i < count; ++i) {
    K key{};
    V value{};
    deserializeFields(r, key, value);
    map.emplace(std::move(key), std::move(value));
  }
}

// ---- PelmoraVector: elements until the bytes end ----

template <class T>
uint64_t serializedSize(const PelmoraVector<T>& vec) {
  uint64_t size = 0;
  for (const T& element : vec) size += serializedSize(element);
  return size;
}
template <class T>
void serialize(WireWriter& w, const PelmoraVector<T>& vec) {
  for (const T& element : vec) serialize(w, element);
}
template <class T>
void deserialize(WireReader& r, PelmoraVector<T>& vec) {
  static_assert(wireMinSizeOf<T>() > 0, "every element must take at least one byte");
  vec.clear();
  while (!r.atEnd()) {
    vec.emplace_back();
    deserialize(r, vec.back());
  }
}

// ---- pairs (map entries and ad-hoc records) ----

template <class A, class B>
uint64_t serializedSize(const std::pair<A, B>& pair) {
  return serializedSize(pair.first) + serializedSize(pair.second);
}
template <class A, class B>
void serialize(WireWriter& w, const std::pair<A, B>& pair) {
  serializeFields(w, pair.first, pair.second);
}
template <class A, class B>
void deserialize(WireReader& r, std::pair<A, B>& pair) {
  deserializeFields(r, pair.first, pair.second);
}

// Reads one value of T.
template <class T>
T deserializeValue(WireReader& r) {
  T value{};
  deserialize(r, value);
  return value;
}

}  // namespace lyr
