#pragma once
// Steps of the start and the stop that tests reach directly.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "session/core/internal/shared.h"

namespace session {

// Waits in 100 ms steps while a teardown runs, at most 50 times; answers the
// milliseconds waited or the refusal text.
tl::expected<std::int64_t, std::string> wait_for_teardown(const std::atomic<bool>& in_progress, base::Clock& clock);

std::string join_missing(const std::vector<std::string>& missing);

// Runs the teardown of `running` on "session-teardown", or here when that
// thread never started or is gone. The caller has set teardown_in_progress.
void hand_to_teardown(Session::Shared& s, RunningSession running);

// The teardown job; clears teardown_in_progress last, whatever happens.
void teardown_session(Session::Shared& s, RunningSession running);

}  // namespace session
