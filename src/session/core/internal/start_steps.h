#pragma once
// Steps of the start and the stop that tests reach directly.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared.h"

namespace session {

// Waits for the answer of a running teardown, at most the host's
// teardown_wait; answers the milliseconds waited (0: none ran) or the
// refusal text.
tl::expected<std::int64_t, std::string> wait_for_teardown(Session::Shared& s);

std::string join_missing(const std::vector<std::string>& missing);

// Marks the teardown as running and runs it on "session-teardown", or here
// when that thread never started or is gone.
void hand_to_teardown(Session::Shared& s, RunningSession running);

// The teardown job; clears teardown_in_progress last, whatever happens.
void teardown_session(Session::Shared& s, RunningSession running);

}  // namespace session
