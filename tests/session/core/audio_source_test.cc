// Audio sources, device lists, display names, error mapping and the
// whole-device fallback.
#include "fakes.h"
#include "session/core/internal/capture.h"

namespace {

using namespace session_test;
using marlune::CaptureError;
using session::AudioErrorKind;
using session::AudioSourceKind;

// Maps each capture error with the source and the chosen device, then checks the kind, the
// permission pane and the text shown to the user.
TEST(AudioSource, CaptureErrorsMapToTheApplicationsTexts) {
  struct Case {
    CaptureError e;
    AudioSourceKind source;
    std::optional<std::string> device;
    AudioErrorKind kind;
    // Left empty in the permission rows, where the expected text is the error's own to_string()
    // instead.
    std::string text;
    std::string pane;
  };
  const CaptureError missing(CaptureError::DeviceNotFound{});
  // For Mix the source alone does not tell which side failed, so the lane in the error's context
  // decides: the same missing error gives the microphone text with the Microphone lane and the
  // output device text with SystemAudio.
  const auto in_lane = [](CaptureError e, marlune::CaptureLane lane) {
    return CaptureError::with_context(std::move(e), {std::nullopt, lane, marlune::CaptureOperation::Start});
  };
  // A backend error whose message says "NOT FOUND" counts as a missing device, while "boom" stays
  // an open failure. One permission row carries the words "not found" on purpose: the permission
  // kind must win over the wording.
  const Case cases[] = {
      // A chosen device that is not there is named by what the user chose.
      {missing, AudioSourceKind::Mic, "usb-mic", AudioErrorKind::DeviceNotFound, "未找到名为 usb-mic 的音频设备", ""},
      {CaptureError::backend("Sink NOT FOUND here"), AudioSourceKind::Loopback, "ci_sink", AudioErrorKind::DeviceNotFound, "未找到名为 ci_sink 的音频设备", ""},
      // None chosen and none there: no microphone (or output device) at all,
      // never an error text in the name slot.
      {missing, AudioSourceKind::Mic, std::nullopt, AudioErrorKind::NoDevice,
       "没有找到麦克风：声音服务器里没有可用的输入设备。请连接麦克风或在系统的声音设置里启用它，然后重试（device not found）", ""},
      {in_lane(missing, marlune::CaptureLane::Microphone), AudioSourceKind::Mix, std::nullopt, AudioErrorKind::NoDevice,
       "没有找到麦克风：声音服务器里没有可用的输入设备。请连接麦克风或在系统的声音设置里启用它，然后重试（device not found "
       "during start (microphone)）", ""},
      {in_lane(missing, marlune::CaptureLane::SystemAudio), AudioSourceKind::Mix, std::nullopt, AudioErrorKind::NoDevice,
       "没有找到输出设备：声音服务器里没有可以录制的播放设备（device not found during start (system audio)）", ""},
      {missing, AudioSourceKind::Loopback, std::nullopt, AudioErrorKind::NoDevice,
       "没有找到输出设备：声音服务器里没有可以录制的播放设备（device not found）", ""},
      {CaptureError::backend("boom"), AudioSourceKind::Mic, std::nullopt, AudioErrorKind::Open,
       "打开采集失败：backend error: boom", ""},
      {CaptureError::with_detail(CaptureError::permission_denied(marlune::PermissionTarget::Microphone, "not found"), "x"),
       AudioSourceKind::Mic, std::nullopt, AudioErrorKind::Permission, "", "microphone"},
      {CaptureError::permission_denied(marlune::PermissionTarget::SystemAudio, ""), AudioSourceKind::Loopback,
       std::nullopt, AudioErrorKind::Permission, "", "systemAudio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.to_string());
    auto a = session::map_capture_error(c.e, c.source, c.device);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.pane, c.pane);
    EXPECT_EQ(a.text(), c.kind == AudioErrorKind::Permission ? c.e.to_string() : c.text);
  }
}

// Builds a device entry whose loopback flag follows from its kind. Passing nullopt as the format
// makes a device whose native format is unknown.
marlune::DeviceInfo dev(const char* id, const char* name, marlune::SourceKind k, bool def,
                        std::optional<marlune::NativeFormat> f = marlune::NativeFormat{48000, 2}) {
  marlune::DeviceInfo d;
  d.id = id;
  d.name = name;
  d.source_kind = k;
  d.is_default = def;
  d.is_loopback = k == marlune::SourceKind::SystemAudio;
  d.native_format = f;
  return d;
}

TEST(AudioSource, DevicesAndDisplayNames) {
  Harness h;
  h.capture->devices = std::vector<marlune::DeviceInfo>{
      dev("mic1", "Mic One", marlune::SourceKind::Microphone, false),
      dev("mic2", "Mic Two", marlune::SourceKind::Microphone, true),
      dev("spk", "Speakers", marlune::SourceKind::SystemAudio, true, std::nullopt)};
  h.make();
  auto loop = h.session->devices_for_source(AudioSourceKind::Loopback);
  ASSERT_TRUE(loop);
  ASSERT_EQ(loop->size(), 1u);
  // The speakers have no native format, which the JSON shows as 0 for sampleRate and channels; the
  // keys are not left out.
  EXPECT_EQ(session::to_json(*loop).dump(),
            R"([{"id":"spk","name":"Speakers","sourceKind":"loopback","sampleRate":0,"channels":0,"isDefault":true,"isLoopback":true}])");
  EXPECT_EQ(h.session->devices_for_source(AudioSourceKind::Mic)->size(), 2u);
  // Mix gets an empty list here, not an error, so callers can treat it like the other sources.
  EXPECT_TRUE(h.session->devices_for_source(AudioSourceKind::Mix)->empty());
  // Without an id the default flag decides, not the position: mic2 is second in the list but
  // marked as default.
  EXPECT_EQ(h.session->device_display_name(AudioSourceKind::Mic, std::nullopt), "Mic Two");
  EXPECT_EQ(h.session->device_display_name(AudioSourceKind::Mic, "mic1"), "Mic One");
  // An id that is not in the list is shown as it stands.
  EXPECT_EQ(h.session->device_display_name(AudioSourceKind::Mic, "other"), "other");
  EXPECT_EQ(h.session->device_display_name(AudioSourceKind::Mix, std::nullopt), "(系统默认)");
  // When the listing fails, devices_for_source returns the error, but a display name is still
  // given: the id itself, or the system default label when there is no id.
  h.capture->devices = tl::unexpected(CaptureError::backend("down"));
  EXPECT_EQ(h.session->devices_for_source(AudioSourceKind::Mic).error().text(), "设备枚举失败：backend error: down");
  EXPECT_EQ(h.session->device_display_name(AudioSourceKind::Mic, "x"), "x");
  EXPECT_EQ(h.session->device_display_name(AudioSourceKind::Mic, std::nullopt), "(系统默认)");
}

TEST(AudioSource, OwnSoundCannotBeLeftOutSoTheWholeDeviceIsCaptured) {
  auto script = std::make_shared<CaptureScript>();
  // A single start error is scripted, so the second attempt can succeed.
  script->start_errors.push_back(CaptureError::during(CaptureError(CaptureError::UnsupportedOsVersion{}),
                                                      marlune::CaptureOperation::Start));
  FakeCapture provider(script);
  LogCapture logs;
  // The loopback config asks to exclude this program's own sound. When the start is refused as
  // unsupported, the capture is opened again without that wish, so the user gets the whole device
  // rather than nothing.
  auto s = session::open_capture_session(&provider, session::capture_config(AudioSourceKind::Loopback, std::nullopt),
                                        AudioSourceKind::Loopback);
  ASSERT_TRUE(s);
  // Opens are recorded in order: index 0 is the refused attempt, index 1 the one behind the
  // returned session.
  ASSERT_EQ(script->opened.size(), 2u);
  EXPECT_TRUE(script->opened[0].exclude_self);
  EXPECT_FALSE(script->opened[1].exclude_self);
  auto warns = logs.starting("声音服务器不能从回环中排除本程序自己的声音，改为采集整设备音频");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, spdlog::level::warn);
  EXPECT_EQ(script->closes, 1);  // the refused first capture was closed

  // Any other failure is mapped, with no retry.
  script->opened.clear();
  // This failure comes from the open, not the start, and is of another kind. Since the record of
  // opens was just cleared, a size of 1 below shows that no second attempt followed.
  script->open_errors.push_back(CaptureError::backend("x"));
  auto e = session::open_capture_session(&provider, session::capture_config(AudioSourceKind::Mic, std::nullopt),
                                        AudioSourceKind::Mic);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "打开采集失败：backend error: x");
  EXPECT_EQ(script->opened.size(), 1u);
}

}  // namespace
