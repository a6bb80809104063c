/*
 * Declares two thread bodies that each hold a share of the session state, so it stays alive while
 * either loop runs.
 */
#pragma once
// The engine's thread bodies.

#include <memory>
#include <optional>

#include "marlune/engine/internal/shared.h"

namespace marlune::engine {

void watchdog_loop(std::shared_ptr<SessionShared> shared);

void intake_loop(std::shared_ptr<SessionShared> shared, ChunkRingProducer main,
                 std::optional<ChunkRingProducer> extra, OutputSpec output,
                 std::optional<OutputSpec> extra_output);

}  // namespace marlune::engine
