/*
 * Pins the wording, classification and combining of capture errors, then the small core helpers
 * that return or carry them. Errors are built by factories, wrapped with detail or context, and
 * combined into a primary with related failures; the tests then read back text, kind and
 * permission target. Most expectations compare the full message, so a change of wording in the
 * core must be made here too. Later tests cover format checks, loss records, owner outcomes and
 * the mapping of device time to engine time.
 */
#include <gtest/gtest.h>

#include "marlune/core/core.h"

namespace marlune {
namespace {

using E = CaptureError;

TEST(CaptureError, DisplayTextsByCase) {
  struct Case { CaptureError error; std::string text; };
  // The last rows show how wrappers print: detail is left out, an operation is added as "during
  // ...", and related failures follow the primary in the order given.
  const Case cases[] = {
      {E::invalid_argument("x"), "invalid argument: x"},
      {E::invalid_state("y"), "invalid state: y"},
      {E::DeviceNotFound{}, "device not found"},
      {E::UnsupportedOsVersion{}, "unsupported OS version"},
      {E::DeviceLost{}, "device lost"},
      {E::backend("z"), "backend error: z"},
      {E::unsupported_output_format("w"), "unsupported output format: w"},
      {E::NativeFormatChanged{48000, 2, 44100, 1},
       "native input format changed from 48000 Hz/2 channels to 44100 Hz/1 channels; recreate the stream"},
      {E::Unsupported{}, "unsupported"},
      {E::AmbiguousDevice{}, "device selection is ambiguous; select a unique device"},
      {E::with_detail(E::DeviceLost{}, "hidden"), "device lost"},
      {E::during(E::DeviceLost{}, CaptureOperation::Enumerate), "device lost during enumerate"},
      {E::combine(E::DeviceLost{}, E::Unsupported{}, {}), "device lost; related failure: unsupported"},
      {E::combine(E::DeviceLost{}, E::Unsupported{}, {E::backend("a"), E::backend("b")}),
       "device lost; related failure: unsupported; related failure: backend error: a; related "
       "failure: backend error: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// The target alone selects the message. The detail strings "whatever" and "d" must not appear in
// it.
TEST(CaptureError, PermissionTextIgnoresDetail) {
  EXPECT_EQ(E::permission_denied(PermissionTarget::SystemAudio, "whatever").to_string(),
            "system audio recording permission denied or not granted. The sound server (PulseAudio "
            "or PipeWire) refused to record system or process audio. Check that your user may record "
            "the output device's monitor source and that no sandbox (Flatpak, Snap) blocks it. "
            "Restart the app and retry with a new stream");
  EXPECT_EQ(E::permission_denied(PermissionTarget::Microphone, "d").to_string(),
            "microphone recording permission denied or not granted. The sound server (PulseAudio or "
            "PipeWire) refused to record from the input device. Check that your user may use audio "
            "devices and that no sandbox (Flatpak, Snap) blocks microphone access. Restart the app "
            "and retry with a new stream");
}

// Linux wording: no Windows settings page is named.
TEST(CaptureError, PermissionHintsGiveNoWindowsAdvice) {
  for (auto t : {PermissionTarget::Microphone, PermissionTarget::SystemAudio}) {
    EXPECT_EQ(E::permission_denied(t, "").to_string().find("Windows"), std::string::npos);
  }
}

// Kind and permission target are found by walking through the detail and context wrappers to the
// error at the root.
TEST(CaptureError, RootWalkDecidesKindAndTarget) {
  auto perm = E::permission_denied(PermissionTarget::Microphone, "policy");
  auto wrapped = E::with_context(E::with_detail(perm, "lib"),
                                 ErrorContext{std::nullopt, CaptureLane::Microphone,
                                              CaptureOperation::Start});
  EXPECT_EQ(wrapped.kind(), CaptureErrorKind::PermissionDenied);
  EXPECT_EQ(wrapped.permission_target(), PermissionTarget::Microphone);
  // Context is appended as the operation, then the lane in brackets; the detail "lib" stays
  // hidden.
  EXPECT_EQ(wrapped.to_string(), perm.to_string() + " during start (microphone)");

  // In a combined error the walk follows the primary only. The permission error is merely related
  // here, so neither its kind nor its target is reported.
  auto combined = E::combine(E::DeviceLost{}, perm, {});
  EXPECT_EQ(combined.kind(), CaptureErrorKind::DeviceLost);
  EXPECT_FALSE(combined.permission_target());
  EXPECT_EQ(combined.permission_target_byte(), kNoPermissionTarget);
}

TEST(CaptureError, HresultShownAsEightUpperHexDigits) {
  auto ctx = [](std::int32_t code) {
    return ErrorContext{ErrorStatus{code, "IAudioClient::Initialize"}, CaptureLane::SystemAudio,
                        CaptureOperation::Start};
  };
  EXPECT_EQ(ctx(1).to_string(), "during start (system audio) (HRESULT 0x00000001)");
  // This code is negative as an int32, so the text must come from its 32-bit pattern and not from
  // a signed number. The code 1 above shows the zero padding.
  EXPECT_EQ(ctx(static_cast<std::int32_t>(0x88890004u)).to_string(),
            "during start (system audio) (HRESULT 0x88890004)");
}

TEST(CaptureError, CopiesDeeplyAndComparesByValue) {
  auto a = E::combine(E::during(E::backend("x"), CaptureOperation::Stop), E::DeviceLost{},
                      {E::invalid_state("s")});
  auto b = a;
  EXPECT_EQ(a, b);
  // Differs from a only in the operation of the nested primary, Join for Stop, so equality has to
  // look inside the wrappers.
  EXPECT_NE(a, E::combine(E::during(E::backend("x"), CaptureOperation::Join), E::DeviceLost{},
                          {E::invalid_state("s")}));
  // Overwriting a must leave b whole: b still differs from a and still has Backend at its root.
  a = E::DeviceLost{};
  EXPECT_NE(a, b);
  EXPECT_EQ(b.kind(), CaptureErrorKind::Backend);
}

// EAGAIN is 11 on Linux, which is where the "Some(11)" and WouldBlock in the expected text come
// from.
TEST(CaptureError, WorkerCreationError) {
  auto e = worker_creation_error("WASAPI system capture owner",
                                 std::system_error(EAGAIN, std::generic_category()));
  EXPECT_EQ(e.to_string(),
            "backend error: WASAPI system capture owner worker creation failed (I/O kind "
            "WouldBlock, OS code Some(11)); release system resources and retry during start");
}

// Without an explicit primary the first failure takes that place and the rest stay related in
// order: {a, b, c} gives a with b, then c. An explicit p goes in front of the list. A single
// failure comes back unwrapped, and no failure gives an empty result.
TEST(CombineFailures, ChoosesPrimaryAndKeepsOrder) {
  E a = E::backend("a"), b = E::backend("b"), c = E::backend("c"), p = E::backend("p");
  EXPECT_FALSE(combine_failures({}));
  EXPECT_EQ(*combine_failures({a, b, c}), E::combine(a, b, {c}));
  EXPECT_EQ(*combine_failures({}, p), p);
  EXPECT_EQ(*combine_failures({a}, p), E::combine(p, a, {}));
  EXPECT_EQ(*combine_failures({a}), a);
}

// Splitting a combined error must not lose the context set on the whole, so it is copied onto each
// part: Stop around (a, b) becomes a during Stop and b during Stop.
TEST(CombineFailures, FlattenKeepsContextOnMembers) {
  auto ctx = ErrorContext{std::nullopt, std::nullopt, CaptureOperation::Stop};
  auto e = E::with_context(E::combine(E::backend("a"), E::backend("b"), {}), ctx);
  auto parts = flatten_failures(e);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], E::with_context(E::backend("a"), ctx));
  EXPECT_EQ(parts[1], E::with_context(E::backend("b"), ctx));
}

TEST(Checks, ChunkMsAndOutputSpec) {
  EXPECT_TRUE(check_chunk_ms(20));
  EXPECT_EQ(check_chunk_ms(10).error().to_string(),
            "invalid argument: capture uses the canonical 20 ms frame contract; set chunk_ms to 20");
  struct Case { OutputSpec spec; std::string error; };
  // Both rate limits are inclusive: 4000 and 384000 pass, one step outside fails. The last row has
  // a bad rate and a bad channel count, and shows that channels are checked first.
  const Case cases[] = {
      {{3999, 1}, "unsupported output format: output sample_rate 3999 Hz out of supported range 4000..=384000"},
      {{384001, 2}, "unsupported output format: output sample_rate 384001 Hz out of supported range 4000..=384000"},
      {{4000, 1}, ""},
      {{384000, 2}, ""},
      {{16000, 0}, "unsupported output format: output channels must be 1 or 2, got 0"},
      {{0, 3}, "unsupported output format: output channels must be 1 or 2, got 3"},
  };
  for (const auto& c : cases) {
    auto r = check_output_spec(c.spec);
    // An empty string in the table stands for success.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.spec.sample_rate;
  }
}

TEST(LossRecords, ConstructorsAndLanes) {
  // Rate and channel count are both zero here, and the rate is the one reported.
  EXPECT_EQ(LossRecord::make(1, 0, 0, 0, 0, 2).error().to_string(),
            "invalid argument: loss sample rate is zero, so discarded audio cannot be timed; "
            "report the positive sample rate of the discarded buffer");
  EXPECT_EQ(LossRecord::make(1, 48000, 0, 0, 0, 2).error().to_string(),
            "invalid argument: loss channel count is zero, so discarded audio cannot be counted "
            "in frames; report the positive channel count of the discarded buffer");
  auto r = *loss_record(kNoLane, 10, 48000, 2);
  // The record starts without a lane, so it may take one. SystemAudio is stored as lane 1, and
  // from then on the lane is fixed: the second attempt below is refused.
  auto m = r.acquire_lane(CaptureLane::SystemAudio);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lane, 1);
  const char* text = "invalid argument: only unattributed capture loss can acquire a Mix lane";
  EXPECT_EQ(m->acquire_lane(CaptureLane::Microphone).error().to_string(), text);
  auto ev = *eviction_loss_record(1, 320, 16000, 1);
  EXPECT_EQ(ev.kind, 5);
  EXPECT_EQ(ev.scope, kScopeOutputRing);
  // An eviction record is refused with the same text as a record that already has its lane.
  EXPECT_EQ(ev.acquire_lane(CaptureLane::Microphone).error().to_string(), text);
}

TEST(OutcomeResult, SuccessOnlyWithoutFailures) {
  EXPECT_TRUE(outcome_result({}));
  // The separate DeviceLost becomes the primary, ahead of the listed failures a and b, which
  // follow as related.
  OwnerOutcome o{{E::backend("a"), E::backend("b")}, E::DeviceLost{}};
  EXPECT_EQ(outcome_result(o).error(),
            E::combine(E::DeviceLost{}, E::backend("a"), {E::backend("b")}));
  // Asking twice gives the same error, so reading an outcome does not use it up.
  EXPECT_EQ(outcome_result(o).error(), outcome_result(o).error());
}

TEST(ClockAnchorTest, MapsOntoEngineClock) {
  ClockAnchor a;
  // The first call fixes the offset: 5000 - 1000 = 4000. Later calls ignore their second argument,
  // so 3000 maps to 7000, and a device time before the anchor still maps, 500 to 4500.
  EXPECT_EQ(a.map(1000, 5000), 5000);
  EXPECT_EQ(a.map(3000, 999999), 7000);
  EXPECT_EQ(a.map(500, 0), 4500);
}

TEST(EngineClock, NeverGoesBackwards) {
  auto a = monotonic_nanos();
  auto b = monotonic_nanos();
  // Equal readings are allowed, as two calls may fall within one clock tick.
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace marlune
