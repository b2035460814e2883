// SettableValue: a run-time parameter that the parameters file shows and sets as text.
// SettableAtomicValue<T> binds one to an atomic field of the configuration record (which outlives
// it); loads and stores are sequentially consistent, so any thread may show or set it while
// others read the field. set throws ConfigurationException for a text it refuses and then stores
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace lyr {

class SettableValue {
 public:
  virtual ~SettableValue() = default;
  virtual std::string toString() const = 0;
  virtual void set(const std::string& text) = 0;
};

// Implemented for bool ("yes", "on", "true", "enabled" / "no", "off", "false", "disabled";
// shown as "true" or "false") and uint64_t (a plain unsigned decimal number; no sign, blank,
// prefix or other character, and within 64 bits).
template <typename T>
class SettableAtomicValue : public SettableValue {
 public:
  explicit SettableAtomicValue(std::atomic<T>& field) : field_(field) {}

  std::string toString() const override;
  void set(const std::string& text) override;

 private:
  std::atomic<T>& field_;
};

}  // namespace lyr
