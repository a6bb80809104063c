#pragma once
// How an engine thread sleeps until it has work: whoever hands it work (a
// backend's owner writing into a tap, a stop, a reopen) rings the thread's
// wake channel, and the thread waits on that channel, with a time-out, through
// its Clock (clock.h) instead of waking every few milliseconds to look.
//
//   auto wake = make_wake_channel();
//   ring(*wake);                             // never waits
//   clock->wait_ns(*wake, 50'000'000);       // returns at the ring, or after 50 ms
//
// The channel holds one ring: rings that come before the thread looks merge
// into one, and a ring that comes while the thread is still busy makes its
// next wait return at once, so no ring is lost.
//
// Thread-safety: ring and wait from any thread.

#include <memory>

#include "base/channel.h"

namespace marlune {

using WakeChannel = base::Channel<bool>;

inline std::shared_ptr<WakeChannel> make_wake_channel() { return std::make_shared<WakeChannel>(1); }

inline void ring(WakeChannel& wake) { (void)wake.try_send(true); }

}  // namespace marlune
