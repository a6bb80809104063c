#pragma once
// marlune-core: what every part of the capture engine leans on.
//
//   CaptureError (error.h)      the one error type, its kinds and texts
//   records (types.h)           OutputSpec, AudioChunk, LossRecord, CaptureNotice
//   chunk_ring (chunk_ring.h)   finished chunks from the intake to the caller
//   NativeTap (tap.h)           native samples from a backend's owner to the intake
//   WakeChannel (wake.h)        how an engine thread sleeps until it has work
//   WakeGate (wake_gate.h)      one wake for the two lanes of a Mix, rung when the mixer needs it
//   CaptureBackend (backend.h)  the interface behind one source, and its factory
//   Clock (clock.h)             the engine clock and a virtual clock for tests
//   StartupValidator            holds back a microphone's first samples until clean
//   Normalizer                  native audio → 20 ms chunks of the output formats
//
// Nothing here logs, throws across its interface or ends the process; every
// failure is a CaptureError value. Threading is stated per type.

#include "marlune/core/backend.h"
#include "marlune/core/chunk_ring.h"
#include "marlune/core/clock.h"
#include "marlune/core/error.h"
#include "marlune/core/tap.h"
#include "marlune/core/types.h"
#include "marlune/core/wake.h"
#include "marlune/core/wake_gate.h"
#include "marlune/core/normalizer.h"
#include "marlune/core/resampler.h"
#include "marlune/core/startup.h"
