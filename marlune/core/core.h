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

#include "backend.h"
#include "chunk_ring.h"
#include "clock.h"
#include "error.h"
#include "tap.h"
#include "types.h"
#include "wake.h"
#include "wake_gate.h"
#include "normalizer.h"
#include "resampler.h"
#include "startup.h"
