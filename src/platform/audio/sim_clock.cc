// The virtual clock of the simulated world: moves only when a test advances it.
#include <algorithm>

#include "platform/audio/audio.h"

namespace audio {

std::uint64_t SimClock::now_ns() const {
  std::lock_guard lk(mu_);
  return now_ns_;
}

void SimClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    now_ns_ += static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  }
  if (on_advance_) on_advance_();
}

}  // namespace audio
