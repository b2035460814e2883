/*
 * Reads the registry's enabled flag once; after that the active flag alone says which holder still
 * owes the subtraction, and moves pass it on.
 */
#include "core/scoped_gauge_increment.h"

#include "core/gauge_registry.h"

namespace lyr {

ScopedGaugeIncrement::ScopedGaugeIncrement(Gauge& gauge)
    : gauge_(&gauge), active_(gauge.registry().enabled()) {
  if (active_) {
    gauge_->add(1);
  }
}

ScopedGaugeIncrement::ScopedGaugeIncrement(ScopedGaugeIncrement&& other) noexcept
    : gauge_(other.gauge_), active_(other.active_) {
  // Left set, both holders would subtract for a single add.
  other.active_ = false;
}

ScopedGaugeIncrement& ScopedGaugeIncrement::operator=(ScopedGaugeIncrement&& other) noexcept {
  if (this != &other) {
    if (active_) {
      gauge_->subtract(1);
    }
    gauge_ = other.gauge_;
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

ScopedGaugeIncrement::~ScopedGaugeIncrement() {
  if (active_) {
    gauge_->subtract(1);
  }
}

}  // namespace lyr
