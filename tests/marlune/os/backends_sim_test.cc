// The platform backends on simulated endpoints: packet loop, owner threads,
// mailbox, format checks, error mapping, microphone conversion.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "marlune/os/marlune_os.h"

using namespace std::chrono_literals;
using audio::Direction;
using audio::ErrorKind;
using marlune::CaptureError;
using marlune::CaptureErrorKind;
using marlune::NoticeKind;

namespace {

// Polls in real time, because the backends' owner threads run on their own. The predicate may
// consume what it looks at, as the poll_event() waits below do, so a true result returns at once
// without a second call. The deadline is checked after a failed try, so the predicate runs at
// least once.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Tests declare the fixture before their backends, so the backends are destroyed first, while the
// world and factory still exist. The two render endpoints share one name, which leaves the id as
// the way to tell them apart.
struct Fixture {
  std::shared_ptr<audio::SimWorld> w = audio::SimWorld::create();
  std::shared_ptr<audio::AudioEndpoints> ep;
  std::unique_ptr<marlune::BackendFactory> factory;

  Fixture() {
    w->add({.id = "spk", .name = "Speakers", .direction = Direction::Render});
    w->add({.id = "hdmi", .name = "Speakers", .direction = Direction::Render,
            .mix_format = audio::Format{48000, 6}});
    w->add({.id = "mic", .name = "Mic", .direction = Direction::Capture,
            .mix_format = audio::Format{16000, 1, audio::SampleEncoding::I16}});
    // These defaults are what a request with std::nullopt resolves to.
    w->set_default(Direction::Render, "spk");
    w->set_default(Direction::Capture, "mic");
    ep = w->endpoints();
    factory = marlune::make_backend_factory(ep);
  }
};

std::vector<float> pop_all(marlune::TapConsumer& c) {
  std::vector<float> out(c.available());
  // The buffer is sized by what was available a moment ago, then cut to the count really popped.
  // The pop runs before resize() because it is the argument; samples that arrive in between stay
  // in the tap.
  out.resize(c.pop_into(out));
  return out;
}

}  // namespace

TEST(SystemLoopback, CapturesPacketsIntoTheTapAndStopsOnce) {
  Fixture f;
  auto b = f.factory->system_audio(std::nullopt, false, {});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->native_format(), (marlune::NativeFormat{48000, 2}));
  auto [tap, consumer] = marlune::make_native_tap(48000, 2);
  ASSERT_TRUE((*b)->start(tap));
  EXPECT_TRUE((*b)->start(tap));  // running: nothing else happens
  auto& spk = f.w->endpoint("spk");
  spk.push({0.25f, -0.25f, 0.5f, -0.5f});
  spk.push_silent(3);
  // The tap counts samples, not frames: 2 pushed stereo frames give 4, and 3 silent frames give 6
  // zeros, 10 in total. Silent packets must still take up their time in the tap.
  ASSERT_TRUE(eventually([&] { return consumer.available() == 10; }));
  auto got = pop_all(consumer);
  EXPECT_EQ(got, (std::vector<float>{0.25f, -0.25f, 0.5f, -0.5f, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE((*b)->stop());
  EXPECT_TRUE((*b)->stop());
  // A clean stop, even when repeated, leaves no event in the mailbox.
  EXPECT_FALSE((*b)->poll_event());
  EXPECT_FALSE(spk.running());
}

TEST(SystemLoopback, DeviceLossIsAFailedEventAndTheNextStartBeginsAfresh) {
  Fixture f;
  auto b = f.factory->system_audio(std::string("spk"), false, {});
  auto [tap, consumer] = marlune::make_native_tap(48000, 2);
  ASSERT_TRUE((*b)->start(tap));
  f.w->endpoint("spk").fail_streams(audio::AudioError::make(ErrorKind::DeviceLost, "stream", "gone"));
  std::optional<marlune::CaptureNotice> n;
  // poll_event() takes the notice out of the mailbox, so the result is kept in `n` for the checks
  // that follow.
  ASSERT_TRUE(eventually([&] { return (n = (*b)->poll_event()).has_value(); }));
  EXPECT_EQ(n->kind, NoticeKind::Failed);
  EXPECT_EQ(n->error->kind(), CaptureErrorKind::DeviceLost);
  // The owner ended on its own: start opens the endpoint again.
  ASSERT_TRUE((*b)->start(tap));
  EXPECT_EQ(f.w->endpoint("spk").open_count(), 4);  // capture and keep-alive, twice
  // The restarted capture writes to the same tap, so the consumer from before the loss keeps
  // working.
  f.w->endpoint("spk").push({0.1f, 0.1f});
  ASSERT_TRUE(eventually([&] { return consumer.available() == 2; }));
}

TEST(SystemLoopback, PacketFaultsEndTheLoopWithTheirText) {
  struct Case {
    std::function<void(audio::SimEndpoint&)> inject;
    std::string text;
  };
  const Case cases[] = {
      {[](audio::SimEndpoint& e) { e.push_raw({.bytes = {}, .frames = 4, .null_data = true}); },
       "backend error: audio stream returned a null non-silent packet"},
      {[](audio::SimEndpoint& e) {
         // 8 bytes per frame are 2 channels of 4-byte floats, so the byte count agrees with the
         // frame count and the packet's size is the one thing left to reject.
         e.push_raw({.bytes = std::vector<std::byte>(8 * 200000), .frames = 200000});
       },
       "backend error: audio packet exceeds capture buffer size"},
      {[](audio::SimEndpoint& e) {
         // The failure is armed before the push; in the other order the owner could fetch the
         // packet before the fault exists.
         e.fail_next(audio::SimCall::GetPacket, audio::AudioError::make(ErrorKind::Failed, "get", "broken"));
         e.push({0.0f, 0.0f});
       },
       "backend error: get: broken during start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    // The 200000-frame packet above has to exceed this buffer by a wide margin.
    f.w->endpoint("spk").set_buffer_frames(48000);
    auto b = f.factory->system_audio(std::nullopt, false, {});
    auto [tap, consumer] = marlune::make_native_tap(48000, 2);
    // Start must succeed before the fault goes in, so that the error comes from the running loop
    // and arrives as an event.
    ASSERT_TRUE((*b)->start(tap));
    c.inject(f.w->endpoint("spk"));
    std::optional<marlune::CaptureNotice> n;
    ASSERT_TRUE(eventually([&] { return (n = (*b)->poll_event()).has_value(); }));
    ASSERT_EQ(n->kind, NoticeKind::Failed);
    EXPECT_EQ(n->error->to_string(), c.text);
    // Taking the event does not clear the result: stop() still returns the error that ended the
    // loop.
    auto s = (*b)->stop();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.text);
  }
}

TEST(SystemLoopback, StopFailureIsReportedOnceAndDoesNotFailTheNextStart) {
  Fixture f;
  auto b = f.factory->system_audio(std::nullopt, false, {});
  auto [tap, consumer] = marlune::make_native_tap(48000, 2);
  ASSERT_TRUE((*b)->start(tap));
  // Armed after start, so the failure meets the stream's own shutdown.
  f.w->endpoint("spk").fail_next(audio::SimCall::Stop, audio::AudioError::make(ErrorKind::Failed, "stop", "stuck"));
  auto s = (*b)->stop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "backend error: stop: stuck during stop");
  // The failure shows up in two places, as the result of stop() and as one notice. Its kind is
  // WorkerFailed and not Failed, which the tests above get when the loop ends by itself.
  auto n = (*b)->poll_event();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, NoticeKind::WorkerFailed);
  EXPECT_EQ((*b)->stop().error(), s.error());  // the same result, nothing queued again
  EXPECT_FALSE((*b)->poll_event());
  // The stored stop error belongs to the finished run and must not leak into a new one.
  EXPECT_TRUE((*b)->start(tap));
}

TEST(SystemLoopback, ReadinessIsBoundedWhenTheServerHangs) {
  Fixture f;
  auto b = f.factory->system_audio(std::nullopt, false, {});
  auto [tap, consumer] = marlune::make_native_tap(48000, 2);
  // Holding opens before start() blocks the owner inside its open call, so start() has to run into
  // its 5000 ms limit. This test therefore takes about five seconds of real time.
  f.w->endpoint("spk").hold_opens(true);
  auto r = (*b)->start(tap);
  // Released before the first assertion, because a failing ASSERT returns from the test and would
  // leave the owner blocked.
  f.w->endpoint("spk").hold_opens(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "backend error: system capture owner did not report readiness within 5000 ms; retry capture during start");
  // The abandoned owner finds nobody waiting and closes what it opened.
  ASSERT_TRUE(f.w->endpoint("spk").wait_running(false, 10s));
  // A stream can be stopped and still open, so the count of live streams is checked as well as the
  // running state.
  EXPECT_TRUE(eventually([&] { return f.w->endpoint("spk").live_streams() == 0; }));
}

TEST(SystemLoopback, FormatAndExclusionChecks) {
  Fixture f;
  {
    auto b = f.factory->system_audio(std::nullopt, false, {});
    // The tap is made for 44100 Hz while the endpoint runs at 48000. Creating the backend
    // succeeds; the formats are compared in start().
    auto [tap, c] = marlune::make_native_tap(44100, 2);
    auto r = (*b)->start(tap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "unsupported output format: mix format (48000, 2) does not match configured sink (44100, 2); reopen "
              "capture with the current endpoint format");
  }
  {
    // A 6-channel endpoint cannot be captured.
    auto b = f.factory->system_audio(std::string("hdmi"), false, {});
    // The tap matches the endpoint's six channels, so the refusal cannot come from a mismatch
    // between the two.
    auto [tap, c] = marlune::make_native_tap(48000, 6);
    auto r = (*b)->start(tap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::UnsupportedOutputFormat);
  }
  {
    // The first pid is taken as the root of the excluded tree; 7 does not belong to tree 5, so the
    // request fails instead of dropping a pid silently.
    auto b = f.factory->system_audio(std::nullopt, false, {5, 7});
    auto [tap, c] = marlune::make_native_tap(48000, 2);
    auto r = (*b)->start(tap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid argument: exclude_pids: pid 7 is outside the single process tree the platform can exclude "
              "(root 5); one process tree can be excluded per capture");
  }
  {
    // An unknown id still yields a backend, and the lookup error waits until start().
    auto b = f.factory->system_audio(std::string("nope"), false, {});
    auto [tap, c] = marlune::make_native_tap(48000, 2);
    auto r = (*b)->start(tap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::DeviceNotFound);  // deferred from the format query
  }
}

TEST(SystemLoopback, ExcludingATreeUsesProcessLoopbackWhereThePlatformCan) {
  Fixture f;
  // A platform that cannot leave our own tree out says so at the start (the
  // caller then captures the whole device), and nothing is opened.
  f.w->set_capabilities({.process_loopback = true, .exclude_tree = false, .keepalive_needed = false});
  {
    auto b = f.factory->system_audio(std::nullopt, true, {});
    auto [tap, c] = marlune::make_native_tap(48000, 2);
    auto r = (*b)->start(tap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::UnsupportedOsVersion);
    EXPECT_FALSE(f.w->endpoint("spk").running());
    EXPECT_FALSE(f.w->process_source().running());
  }
  {
    // The same platform captures the endpoint normally once no exclusion is asked for, so the
    // refusal above is tied to the request.
    auto b = f.factory->system_audio(std::nullopt, false, {});
    auto [tap, c] = marlune::make_native_tap(48000, 2);
    ASSERT_TRUE((*b)->start(tap));
    EXPECT_TRUE(f.w->endpoint("spk").running());
  }
  f.w->set_capabilities({.process_loopback = true, .exclude_tree = true, .keepalive_needed = true});
  auto b = f.factory->system_audio(std::nullopt, true, {});
  EXPECT_EQ((*b)->native_format(), (marlune::NativeFormat{48000, 2}));
  auto [tap, c] = marlune::make_native_tap(48000, 2);
  ASSERT_TRUE((*b)->start(tap));
  auto req = f.w->process_source().last_request();
  ASSERT_TRUE(req);
  // Leaving ourselves out is expressed as this process's pid with the scope AllButTree. The
  // default endpoint is resolved to its id for the request.
  EXPECT_EQ(req->pid, audio::current_pid());
  EXPECT_EQ(req->scope, audio::ProcessScope::AllButTree);
  EXPECT_EQ(req->endpoint_id, "spk");
  // The keep-alive plays into the endpoint here too.
  EXPECT_EQ(f.w->endpoint("spk").live_streams(), 1);
}

TEST(SystemLoopback, KeepAliveStreamPlaysSilenceWhereThePlatformNeedsIt) {
  Fixture f;
  auto b = f.factory->system_audio(std::nullopt, false, {});
  auto [tap, c] = marlune::make_native_tap(48000, 2);
  ASSERT_TRUE((*b)->start(tap));
  // The sim asks for a keep-alive stream: a render stream on the same endpoint runs.
  EXPECT_EQ(f.w->endpoint("spk").live_streams(), 2);
  EXPECT_TRUE((*b)->stop());
  EXPECT_TRUE(eventually([&] { return f.w->endpoint("spk").live_streams() == 0; }));
}

TEST(ProcessLoopback, CapturesTheTargetAndRefusesBadRequests) {
  Fixture f;
  // The factory accepts pid 0 and the check is made in start(), so callers have to handle the
  // error there.
  auto zero = f.factory->process_loopback(0, true);
  auto [tap, consumer] = marlune::make_native_tap(48000, 2);
  auto r = (*zero)->start(tap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid argument: target_pid must be positive");

  auto b = f.factory->process_loopback(4242, false);
  EXPECT_EQ((*b)->native_format(), (marlune::NativeFormat{48000, 2}));
  // Process loopback has the format 48000 Hz stereo here, so a mono tap is refused. The refusal
  // does not use up the backend: the same object starts with a matching tap just below.
  auto [wrong, c2] = marlune::make_native_tap(48000, 1);
  EXPECT_EQ((*b)->start(wrong).error().kind(), CaptureErrorKind::UnsupportedOutputFormat);
  ASSERT_TRUE((*b)->start(tap));
  EXPECT_EQ(f.w->process_source().last_request()->pid, 4242u);
  EXPECT_EQ(f.w->process_source().last_request()->scope, audio::ProcessScope::Process);
  f.w->process_source().push({0.5f, 0.5f});
  ASSERT_TRUE(eventually([&] { return consumer.available() == 2; }));
  EXPECT_TRUE((*b)->stop());

  // The second argument selects the scope: false asked for the process alone above, true takes its
  // whole tree.
  auto tree = f.factory->process_loopback(4242, true);
  ASSERT_TRUE((*tree)->start(tap));
  EXPECT_EQ(f.w->process_source().last_request()->scope, audio::ProcessScope::Tree);
  EXPECT_TRUE((*tree)->stop());

  f.w->set_capabilities({.process_loopback = false, .exclude_tree = false, .keepalive_needed = false});
  auto old = f.factory->process_loopback(4242, true);
  EXPECT_EQ((*old)->start(tap).error().kind(), CaptureErrorKind::UnsupportedOsVersion);
}

TEST(ProcessLoopback, AccessRefusalIsAPermissionErrorForSystemAudio) {
  Fixture f;
  // The same access error has to name the right permission: here SystemAudio, whereas a denied
  // microphone names Microphone.
  f.w->process_source().refuse_opens(1, audio::AudioError::make(ErrorKind::AccessDenied, "open", "Access denied"));
  auto b = f.factory->process_loopback(99, true);
  auto [tap, consumer] = marlune::make_native_tap(48000, 2);
  auto r = (*b)->start(tap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CaptureErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().permission_target(), marlune::PermissionTarget::SystemAudio);
}

// ---------------------------------------------------------------- microphone

TEST(Microphone, ConvertsIntegerSamples) {
  struct Case {
    audio::SampleEncoding enc;
    std::vector<std::byte> bytes;
    float want;
  };
  // Copies the value's object representation, so the bytes are in the machine's own order, as the
  // converter reads them.
  auto bytes_of = [](auto v) {
    std::vector<std::byte> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // Unsigned samples are centred on 32768, so (0 - 32768) / 32768 = -1 and 32768 gives 0. The
  // largest I32 value divided by 2^31 rounds to exactly 1.0f in single precision. The smallest one
  // is written as a subtraction because 2147483648 does not fit an int literal.
  const Case cases[] = {
      {audio::SampleEncoding::U16, bytes_of(std::uint16_t{0}), -1.0f},
      {audio::SampleEncoding::U16, bytes_of(std::uint16_t{32768}), 0.0f},
      {audio::SampleEncoding::I16, bytes_of(std::int16_t{-32768}), -1.0f},
      {audio::SampleEncoding::I32, bytes_of(std::int32_t{-2147483647 - 1}), -1.0f},
      {audio::SampleEncoding::I32, bytes_of(std::int32_t{2147483647}), 1.0f},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    ASSERT_TRUE(marlune::convert_to_f32(c.bytes.data(), 1, c.enc, out));
    EXPECT_EQ(out.at(0), c.want);
  }
  std::vector<float> out;
  // An encoding without a conversion is an error, not silence.
  EXPECT_EQ(marlune::convert_to_f32("x", 1, audio::SampleEncoding::Other, out).error().to_string(),
            "unsupported output format: microphone sample encoding is unsupported");
}

TEST(Microphone, RecordsTheDeviceInF32) {
  Fixture f;
  auto b = f.factory->microphone(std::nullopt);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ((*b)->native_format(), (marlune::NativeFormat{16000, 1}));
  auto [tap, consumer] = marlune::make_native_tap(16000, 1);
  ASSERT_TRUE((*b)->start(tap));
  f.w->endpoint("mic").push({0.5f, -0.5f});
  ASSERT_TRUE(eventually([&] { return consumer.available() == 2; }));
  auto got = pop_all(consumer);
  // The endpoint stores I16, where one step is 1/32768, about 0.00003, so the tolerance covers
  // rounding on the way through.
  EXPECT_NEAR(got[0], 0.5f, 1e-4);
  EXPECT_NEAR(got[1], -0.5f, 1e-4);
  auto s1 = (*b)->stop();
  auto s2 = (*b)->stop();
  EXPECT_TRUE(s1);
  EXPECT_TRUE(s2);
}

TEST(Microphone, LookupPermissionAndFormatFailures) {
  Fixture f;
  // A second device named "Mic" makes the name ambiguous while both ids stay unique.
  f.w->add({.id = "mic2", .name = "Mic", .direction = Direction::Capture});
  f.w->add({.id = "quad", .name = "Quad", .direction = Direction::Capture, .mix_format = audio::Format{48000, 4}});
  EXPECT_EQ(f.factory->microphone(std::string("Mic")).error().kind(), CaptureErrorKind::AmbiguousDevice);
  EXPECT_TRUE(f.factory->microphone(std::string("mic2")));  // the unique id still selects
  // Matching is exact: a trailing space is not trimmed, and the next line shows that case counts.
  EXPECT_EQ(f.factory->microphone(std::string("mic ")).error().kind(), CaptureErrorKind::DeviceNotFound);
  EXPECT_EQ(f.factory->microphone(std::string("MIC2")).error().kind(), CaptureErrorKind::DeviceNotFound);
  // Microphone formats are read when the backend is created, so four channels fail here and not in
  // start(), unlike the loopback backends.
  auto quad = f.factory->microphone(std::string("Quad"));
  ASSERT_FALSE(quad);
  EXPECT_EQ(quad.error().to_string(),
            "backend error: device capture format could not be read; reconnect the device and retry discovery/open "
            "during start; related failure: unsupported output format: native microphone channels must be one or two");
  f.w->set_mic_access(audio::MicAccess::DeniedByUser);
  auto denied = f.factory->microphone(std::nullopt);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().permission_target(), marlune::PermissionTarget::Microphone);
}

TEST(Microphone, FormatChangeBeforeStartIsReportedAndAdopted) {
  Fixture f;
  auto b = f.factory->microphone(std::nullopt);
  ASSERT_TRUE(b);
  f.w->endpoint("mic").set_format(audio::Format{48000, 2, audio::SampleEncoding::F32});
  // The tap uses the format read at creation, so the failure is about the device having changed
  // since then.
  auto [tap, consumer] = marlune::make_native_tap(16000, 1);
  auto r = (*b)->start(tap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "native input format changed from 16000 Hz/1 channels to 48000 Hz/2 channels; recreate the stream");
  // The failed start also updates the reported format, so a caller can build a new tap from it.
  EXPECT_EQ((*b)->native_format(), (marlune::NativeFormat{48000, 2}));
}

TEST(Microphone, DeviceLossIsTerminalForTheBackend) {
  Fixture f;
  auto b = f.factory->microphone(std::nullopt);
  auto [tap, consumer] = marlune::make_native_tap(16000, 1);
  ASSERT_TRUE((*b)->start(tap));
  f.w->remove("mic");
  std::optional<marlune::CaptureNotice> n;
  ASSERT_TRUE(eventually([&] { return (n = (*b)->poll_event()).has_value(); }));
  EXPECT_EQ(n->kind, NoticeKind::Failed);
  EXPECT_EQ(n->error->kind(), CaptureErrorKind::DeviceLost);
  // The loss was already delivered as an event, and stop() reports success afterwards.
  EXPECT_TRUE((*b)->stop());
  auto again = (*b)->start(tap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CaptureErrorKind::DeviceLost);
  // The second start returned the stored loss without opening the device again. System loopback
  // differs: there the next start reopens the endpoint.
  EXPECT_EQ(f.w->endpoint("mic").open_count(), 1);
}

// ---------------------------------------------------------------- keep-alive

#include "marlune/os/internal/owner.h"

TEST(KeepAlive, FullBufferIsLeftAloneAndFreeSpaceIsFilled) {
  Fixture f;
  auto r = f.ep->open_render({.endpoint_id = "spk"});
  ASSERT_TRUE(r);
  auto& s = **r;
  ASSERT_TRUE(marlune::os_detail::fill_keepalive_silence(s));
  // Padding equal to the buffer size means there is no free space left to write to.
  EXPECT_EQ(*s.padding_frames(), s.buffer_frames());
  // Full: no write is attempted (an armed write failure stays unused).
  f.w->endpoint("spk").fail_next(audio::SimCall::RenderWrite, audio::AudioError::make(ErrorKind::Failed, "w", "x"));
  EXPECT_TRUE(marlune::os_detail::fill_keepalive_silence(s));
  // Queued frames drain only while the stream runs, so it must be started before time advances. At
  // 48000 Hz, 20 ms then frees 960 frames.
  ASSERT_TRUE(s.start());
  f.w->advance(20ms);
  EXPECT_FALSE(marlune::os_detail::fill_keepalive_silence(s));  // now it writes, and meets the armed failure
}

TEST(KeepAlive, AFailedKeepAliveStartRollsBackAndFailsTheLoopbackStart) {
  Fixture f;
  auto b = f.factory->system_audio(std::nullopt, false, {});
  auto [tap, c] = marlune::make_native_tap(48000, 2);
  // The fault is on the render start, so the capture stream itself has no reason to fail.
  f.w->endpoint("spk").fail_next(audio::SimCall::RenderStart, audio::AudioError::make(ErrorKind::Failed, "start", "no"));
  auto r = (*b)->start(tap);
  ASSERT_FALSE(r);
  // The injected error reads "start: no"; the keep-alive prefix and the two "during start" endings
  // are added around it on the way up.
  EXPECT_EQ(r.error().to_string(), "backend error: silent keepalive start: no during start during start");
  // The capture stream must not be left running when its keep-alive could not start.
  EXPECT_FALSE(f.w->endpoint("spk").running());
}
