// The simulated endpoints behave like a shared-mode capture API on a
// virtual clock: the engine's tests rely on exactly these behaviours.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/audio/audio.h"

using namespace std::chrono_literals;
using audio::CaptureKind;
using audio::Direction;
using audio::ErrorKind;

namespace {

// Both defaults are set so that tests can open a stream without naming an endpoint. The mic is
// mono I16 at 16 kHz; the speakers keep the default mix format, which the tests below count on
// being 48 kHz stereo float.
std::shared_ptr<audio::SimWorld> world_with_devices() {
  auto w = audio::SimWorld::create();
  w->add({.id = "mic", .name = "Mic", .direction = Direction::Capture,
          .mix_format = audio::Format{16000, 1, audio::SampleEncoding::I16}});
  w->add({.id = "spk", .name = "Speakers", .direction = Direction::Render});
  w->set_default(Direction::Capture, "mic");
  w->set_default(Direction::Render, "spk");
  return w;
}

// Takes packets until none is queued and returns their interleaved samples, with zeros for a
// packet that has no data. It casts the data to float, so it suits the speakers but not the I16
// mic. An error from next_packet_frames also just ends the loop, so callers must check the size
// they get. Each packet is released before the next one is asked for.
std::vector<float> read_all(audio::CaptureStream& s) {
  std::vector<float> out;
  for (;;) {
    auto n = s.next_packet_frames();
    if (!n || *n == 0) break;
    auto p = s.get_packet();
    EXPECT_TRUE(p.has_value());
    const auto f = s.format();
    const auto* d = static_cast<const float*>(p->data);
    for (std::uint32_t i = 0; i < p->frames * f.channels; ++i) out.push_back(d ? d[i] : 0.0f);
    EXPECT_TRUE(s.release_packet(p->frames).has_value());
  }
  return out;
}

}  // namespace

TEST(SimWorld, ListsEndpointsWithDefaults) {
  auto w = world_with_devices();
  auto sys = w->endpoints();
  auto caps = sys->list_endpoints(Direction::Capture);
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->size(), 1u);
  EXPECT_EQ((*caps)[0].id, "mic");
  EXPECT_TRUE((*caps)[0].is_default);
  auto renders = sys->list_endpoints(Direction::Render);
  ASSERT_TRUE(renders);
  ASSERT_EQ(renders->size(), 1u);  // the process-loopback source is not an endpoint
  w->remove("spk");
  EXPECT_TRUE(sys->list_endpoints(Direction::Render)->empty());
  // Having no default is not an error: the call succeeds and holds an empty optional.
  EXPECT_FALSE(sys->default_endpoint(Direction::Render)->has_value());
}

TEST(SimWorld, QueuedPacketsArriveInOrderWithFlagsAndPositions) {
  auto w = world_with_devices();
  auto sys = w->endpoints();
  auto s = sys->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE(s);
  auto& spk = w->endpoint("spk");
  // The samples are interleaved stereo, so four values make 2 frames. The silent packet of 3
  // frames then starts at device position 2, and 5 frames are released in the end.
  spk.push({0.5f, -0.5f, 0.25f, -0.25f});
  spk.push_silent(3);
  // Not started: nothing is handed out yet.
  EXPECT_EQ(*(*s)->next_packet_frames(), 0u);
  ASSERT_TRUE((*s)->start());
  EXPECT_EQ(*(*s)->wait(10ms), audio::WaitResult::Ready);
  auto p = (*s)->get_packet();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frames, 2u);
  EXPECT_EQ(p->device_position, 0u);
  ASSERT_TRUE((*s)->release_packet(2));
  p = (*s)->get_packet();
  EXPECT_EQ(p->frames, 3u);
  EXPECT_EQ(p->flags, audio::kPacketSilent);
  // A silent packet carries a null pointer instead of zeros, so readers must test the data before
  // using it.
  EXPECT_EQ(p->data, nullptr);
  EXPECT_EQ(p->device_position, 2u);
  ASSERT_TRUE((*s)->release_packet(3));
  EXPECT_TRUE(spk.wait_drained(1s));
  EXPECT_EQ(spk.frames_released(), 5u);
}

TEST(SimWorld, IntegerEndpointsDeliverTheirOwnEncoding) {
  auto w = world_with_devices();
  auto s = w->endpoints()->open_capture({.kind = CaptureKind::Input});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->format().encoding, audio::SampleEncoding::I16);
  ASSERT_TRUE((*s)->start());
  // The two values pin down the conversion: 0.5 * 32767 = 16383.5 rounds to 16384, and -1.0 gives
  // -32767, where a scale of 32768 would give -32768.
  w->endpoint("mic").push({0.5f, -1.0f});
  auto p = (*s)->get_packet();
  ASSERT_TRUE(p);
  std::int16_t v[2];
  std::memcpy(v, p->data, sizeof v);
  EXPECT_EQ(v[0], 16384);
  EXPECT_EQ(v[1], -32767);
}

TEST(SimWorld, FreeRunningEndpointFollowsTheVirtualClock) {
  auto w = world_with_devices();
  auto& spk = w->endpoint("spk");
  // The callback fills interleaved samples, so it must write frames * ch values, not just frames.
  spk.run([](float* out, std::uint32_t frames, std::uint16_t ch, std::uint64_t first) {
    for (std::uint32_t i = 0; i < frames * ch; ++i) out[i] = 0.1f;
  });
  auto s = w->endpoints()->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE((*s)->start());
  // Packets here span 20 ms, so 100 ms queues 5 of them. At 48 kHz each has 960 frames of 2
  // channels, which makes 9600 samples in all.
  w->advance(100ms);
  EXPECT_EQ(spk.queued_packets(), 5u);
  EXPECT_EQ(read_all(**s).size(), 5u * 960 * 2);
  // A stalled endpoint lets the clock move on without producing anything, and the missed 100 ms is
  // not delivered later.
  spk.stall(true);
  w->advance(100ms);
  EXPECT_EQ(spk.queued_packets(), 0u);
  EXPECT_EQ(*(*s)->wait(50ms), audio::WaitResult::TimedOut);  // virtual or real bound, whichever first
  spk.stall(false);
  // Marks the next packet as following a gap. Its time is 200 ms: the two advances of 100 ms, the
  // stalled one included, with the stamp taken at the start of the packet's 20 ms and not at its
  // end.
  spk.gap_next();
  w->advance(20ms);
  auto p = (*s)->get_packet();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->flags, audio::kPacketDiscontinuity);
  EXPECT_EQ(p->time_ns, 200'000'000u);
}

TEST(SimWorld, WakeEndsAWaitFromAnotherThread) {
  auto w = world_with_devices();
  auto s = w->endpoints()->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE((*s)->start());
  // The thread may call wake before this one has entered wait, so a wake has to be remembered
  // until the next wait; otherwise the wait would run to its time-out and return something other
  // than Woken.
  std::thread t([&] { (*s)->wake(); });
  auto r = (*s)->wait(60s);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, audio::WaitResult::Woken);
}

TEST(SimWorld, DeviceLossFailsOpenStreamsAndLaterOpens) {
  auto w = world_with_devices();
  auto sys = w->endpoints();
  auto s = sys->open_capture({.kind = CaptureKind::Input});
  ASSERT_TRUE((*s)->start());
  w->remove("mic");
  // Losing the device ends the wait as Ready, not as an error. The loss itself comes out of the
  // next packet call, so a reader has to go on to that call after every wait.
  EXPECT_EQ(*(*s)->wait(10s), audio::WaitResult::Ready);
  auto n = (*s)->next_packet_frames();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::DeviceLost);
  // A stream that was open reports DeviceLost, but a new open finds no such endpoint at all and
  // reports NotFound.
  auto again = sys->open_capture({.kind = CaptureKind::Input});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

TEST(SimWorld, ScriptedFailuresAndRefusedOpens) {
  auto w = world_with_devices();
  auto sys = w->endpoints();
  auto& mic = w->endpoint("mic");
  // The refusals are used up one per open: two fail and the third succeeds. An empty request
  // reaches the default mic, which is why refusals set on the mic apply to it.
  mic.refuse_opens(2, audio::AudioError::make(ErrorKind::AccessDenied, "open", "refused"));
  EXPECT_EQ(sys->open_capture({}).error().kind, ErrorKind::AccessDenied);
  EXPECT_FALSE(sys->open_capture({}));
  auto s = sys->open_capture({});
  ASSERT_TRUE(s);
  // This failure is spent by a single call, so starting the same stream again works.
  mic.fail_next(audio::SimCall::Start, audio::AudioError::make(ErrorKind::Failed, "start", "boom"));
  EXPECT_FALSE((*s)->start());
  EXPECT_TRUE((*s)->start());
  EXPECT_TRUE(mic.running());
  // Fails the streams open at this moment, while the endpoint stays in the world and a stream
  // opened afterwards works.
  mic.fail_streams(audio::AudioError::make(ErrorKind::DeviceLost, "stream", "gone"));
  EXPECT_FALSE((*s)->get_packet());
  auto fresh = sys->open_capture({});
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->start());
  EXPECT_TRUE((*fresh)->next_packet_frames());
  // Refused opens are not counted: of the four attempts, only the two that gave a stream are.
  EXPECT_EQ(mic.open_count(), 2);
}

TEST(SimWorld, FormatChangesReachNewOpens) {
  auto w = world_with_devices();
  auto sys = w->endpoints();
  w->endpoint("spk").set_format(audio::Format{44100, 2});
  auto s = sys->open_capture({.kind = CaptureKind::Loopback});
  EXPECT_EQ((*s)->format().sample_rate_hz, 44100u);
  // Process loopback has a source of its own, so it stays at 48 kHz stereo although the speakers
  // now run at 44.1 kHz.
  auto p = sys->open_capture({.kind = CaptureKind::ProcessLoopback, .pid = 42});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->format(), (audio::Format{48000, 2}));
  EXPECT_EQ(w->process_source().last_request()->pid, 42u);
}

TEST(SimWorld, RenderStreamPlaysQueuedSilenceOnTheClock) {
  auto w = world_with_devices();
  auto r = w->endpoints()->open_render({});
  ASSERT_TRUE(r);
  const auto buffer = (*r)->buffer_frames();
  // 4800 frames are 100 ms at 48 kHz.
  ASSERT_EQ(buffer, 4800u);
  ASSERT_TRUE((*r)->write_silence(buffer));
  EXPECT_EQ(*(*r)->padding_frames(), buffer);
  // With the buffer full, even one more frame is refused, not cut short or left to wait.
  EXPECT_FALSE((*r)->write_silence(1));
  ASSERT_TRUE((*r)->start());
  w->advance(50ms);
  // Playing takes frames out as virtual time passes: 50 ms at 48 kHz is 2400 frames, half the
  // buffer.
  EXPECT_EQ(*(*r)->padding_frames(), buffer - 2400);
}

TEST(SimWorld, SessionsImagesAndAccessAreScripted) {
  auto w = world_with_devices();
  auto sys = w->endpoints();
  w->set_sessions(std::vector<audio::SessionInfo>{{7, audio::SessionState::Active, "player", "pacat"}});
  w->set_process_image(7, std::string("/usr/bin/pacat"));
  w->set_mic_access(audio::MicAccess::DeniedByUser);
  EXPECT_EQ(sys->list_sessions()->at(0).pid, 7u);
  EXPECT_EQ(*sys->process_image(7).path, "/usr/bin/pacat");
  // A pid with no scripted image counts as a process that has ended.
  EXPECT_EQ(sys->process_image(8).path.error().kind, ErrorKind::ProcessGone);
  EXPECT_EQ(*sys->mic_access(), audio::MicAccess::DeniedByUser);
}
