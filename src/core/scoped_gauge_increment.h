// ScopedGaugeIncrement: holds +1 on a gauge for its lifetime (a request in progress, an open
// socket). Decides once, at construction, whether it counts: only while the gauge's registry is
// enabled; a counting holder always subtracts at its end, even after a disable. Movable, not
// copyable; a moved-from holder does nothing. One thread at a time per holder.
#pragma once

#include "core/gauge.h"

namespace lyr {

class ScopedGaugeIncrement {
 public:
  explicit ScopedGaugeIncrement(Gauge& gauge);
  ScopedGaugeIncrement(ScopedGaugeIncrement&& other) noexcept;
  // Releases this holder's own count first, then takes over the other's.
  ScopedGaugeIncrement& operator=(ScopedGaugeIncrement&& other) noexcept;
  ScopedGaugeIncrement(const ScopedGaugeIncrement&) = delete;
  ScopedGaugeIncrement& operator=(const ScopedGaugeIncrement&) = delete;
  ~ScopedGaugeIncrement();

  bool active() const { return active_; }

 private:
  Gauge* gauge_;
  bool active_;
};

}  // namespace lyr
