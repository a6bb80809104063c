// Device and process listings on simulated endpoints.

#include <gtest/gtest.h>

#include <thread>

#include "marlune/os/marlune_os.h"

using namespace std::chrono_literals;
using audio::Direction;
using audio::SessionState;
using marlune::ActiveState;
using marlune::ProcessInfo;

// Drives the device and process listings against a simulated audio world whose devices, sessions,
// process images and failures are set by hand, then compares exact results. The world hands out an
// endpoints object, and changes made to the world afterwards show through it. Process listing is
// tested stage by stage: a file name from a path, named entries from raw sessions, merging and
// sorting, and last the timed call over all of it. Error cases compare whole messages, so a change
// of wording breaks these tests.
TEST(ListDevices, InputsFirstThenRenderEndpointsWithFormatsAndDefaults) {
  auto w = audio::SimWorld::create();
  auto ep = w->endpoints();
  // A world without devices is a success with an empty list, not an error.
  EXPECT_TRUE(marlune::list_devices(*ep)->empty());
  w->add({.id = "quad", .name = "Quad", .direction = Direction::Capture, .mix_format = audio::Format{48000, 4}});
  w->add({.id = "mic", .name = "Mic", .direction = Direction::Capture, .mix_format = audio::Format{16000, 1}});
  w->add({.id = "a", .name = "Speakers", .direction = Direction::Render, .mix_format = audio::Format{48000, 6}});
  w->add({.id = "b", .name = "Speakers", .direction = Direction::Render, .mix_format = std::nullopt});
  w->set_default(Direction::Capture, "mic");
  w->set_default(Direction::Render, "b");
  auto d = marlune::list_devices(*ep);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 4u);
  using marlune::DeviceInfo;
  using marlune::NativeFormat;
  using marlune::SourceKind;
  // The four-channel microphone stays listed but without a native format, while the six-channel
  // render endpoint below keeps its own.
  EXPECT_EQ((*d)[0], (DeviceInfo{"quad", "Quad", std::nullopt, false, false, SourceKind::Microphone}));
  EXPECT_EQ((*d)[1], (DeviceInfo{"mic", "Mic", NativeFormat{16000, 1}, false, true, SourceKind::Microphone}));
  // Two endpoints with one name stay apart: only the default's id is marked.
  EXPECT_EQ((*d)[2], (DeviceInfo{"a", "Speakers", NativeFormat{48000, 6}, true, false, SourceKind::SystemAudio}));
  EXPECT_EQ((*d)[3], (DeviceInfo{"b", "Speakers", std::nullopt, true, true, SourceKind::SystemAudio}));
  // The listing fails as a whole: the two devices of each direction still exist, yet no partial
  // list comes back. Neither "list" nor "broken" reaches the message.
  w->fail_listing(audio::AudioError::make(audio::ErrorKind::Failed, "list", "broken"));
  auto e = marlune::list_devices(*ep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "backend error: enumerate microphone devices failed; reconnect the device and retry during enumerate");
  // No sound server: the listing names that, not a device.
  w->fail_listing(audio::AudioError::make(audio::ErrorKind::ServerGone, "pa_context_connect", "Connection refused"));
  // A lost server keeps the failing call's name in the message but drops the "Connection refused"
  // detail.
  e = marlune::list_devices(*ep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "backend error: the sound server connection was lost (pa_context_connect); retry capture during enumerate");
}

// Both slash kinds separate components, whatever the platform. "/opt/app/ " splits into "", "opt",
// "app" and " "; the blank last one is skipped, which leaves "app". A path of nothing but
// separators and blanks has no name at all.
TEST(ImageFileName, LastNonBlankComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"C:\\Windows\\System32\\svchost.exe", "svchost.exe"},
      {"/usr/bin/pacat", "pacat"},
      {"C:\\Tools\\", "Tools"},
      {"/opt/app/ ", "app"},
      {"/ \\ /", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marlune::image_file_name(c.path), c.want) << c.path;
}

TEST(AssembleProcessList, MergesNamesAndSorts) {
  auto p = [](std::string name, std::optional<std::string> file, std::uint32_t pid, ActiveState a) {
    return ProcessInfo{std::move(name), std::move(file), pid, a};
  };
  std::vector<ProcessInfo> raw = {
      p("", std::nullopt, 40, ActiveState::Inactive),
      p("player", std::string(" player "), 40, ActiveState::Active),  // second session of pid 40
      p("zeta", std::nullopt, 30, ActiveState::Inactive),
      p("Alpha", std::nullopt, 20, ActiveState::Unknown),
      p("alpha", std::nullopt, 10, ActiveState::Inactive),
      p("", std::nullopt, 50, ActiveState::Unknown),
      p("mine", std::nullopt, 7, ActiveState::Active),
      p("zero", std::nullopt, 0, ActiveState::Active),
      p("u", std::nullopt, 60, ActiveState::Unknown),
      p("u", std::nullopt, 60, ActiveState::Inactive),
  };
  // Pid 40 merges into one entry with the non-empty name, the trimmed file name and Active over
  // Inactive; for pid 60, Inactive wins over Unknown. Pid 0 and our own pid 7 drop out, and a
  // nameless process becomes "pid 50".
  auto out = marlune::assemble_process_list(raw, true, 7);
  // Active entries come first. The rest sort by name without regard to case, so Inactive and
  // Unknown mix; "alpha" and "Alpha" tie, and pid 10 goes before 20.
  std::vector<ProcessInfo> want = {
      p("player", std::string("player"), 40, ActiveState::Active),
      p("alpha", std::nullopt, 10, ActiveState::Inactive),
      p("Alpha", std::nullopt, 20, ActiveState::Unknown),
      p("pid 50", std::nullopt, 50, ActiveState::Unknown),
      p("u", std::nullopt, 60, ActiveState::Inactive),
      p("zeta", std::nullopt, 30, ActiveState::Inactive),
  };
  EXPECT_EQ(out, want);
}

TEST(ListAudioSessions, ImagesNameTheProcessesAndEndedOnesDrop) {
  auto w = audio::SimWorld::create();
  w->set_sessions(std::vector<audio::SessionInfo>{
      {11, SessionState::Active, "Player", "pacat"},
      {12, SessionState::Inactive, "Gone", std::nullopt},
      {13, SessionState::Unknown, "Locked", "locked-bin"},
      {14, SessionState::Active, "Win", std::nullopt},
      {0, SessionState::Active, "System", std::nullopt},
  });
  w->set_process_image(11, std::string("/usr/bin/pacat"));
  // An image that can't be read differs from one that is absent: pid 13 stays, under the binary
  // name its session gave, while pid 12 has no image and is dropped as ended.
  w->set_process_image(13, tl::unexpected(audio::AudioError::make(audio::ErrorKind::AccessDenied, "readlink", "no")));
  w->set_process_image(14, std::string("C:\\Tools\\APP.EXE"));
  auto raw = marlune::list_audio_sessions(*w->endpoints());
  ASSERT_TRUE(raw);
  // Still in session order, since sorting is a later step. The image's file name replaces the
  // session's display name, and ".EXE" is cut from the name in either case but kept in the file
  // name.
  std::vector<ProcessInfo> want = {
      {"pacat", std::string("pacat"), 11, ActiveState::Active},
      {"locked-bin", std::string("locked-bin"), 13, ActiveState::Unknown},
      {"APP", std::string("APP.EXE"), 14, ActiveState::Active},
  };
  EXPECT_EQ(*raw, want);
}

TEST(ListProcesses, OneAtATimeAndBounded) {
  auto w = audio::SimWorld::create();
  w->set_sessions(std::vector<audio::SessionInfo>{{11, SessionState::Active, "Player", std::nullopt},
                                                  {audio::current_pid(), SessionState::Active, "me", std::nullopt}});
  w->set_process_image(11, std::string("/usr/bin/player"));
  w->set_process_image(audio::current_pid(), std::string("/usr/bin/self"));
  auto ep = w->endpoints();
  w->hold_sessions(true);
  // Only the wait ends after 100 ms. The held listing goes on in the background, which is why the
  // next call is refused instead of starting a second one.
  auto slow = marlune::list_processes(ep, 100ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "backend error: process enumeration timed out after 100 ms");
  auto busy = marlune::list_processes(ep, 100ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "backend error: previous process enumeration is still in progress");
  w->hold_sessions(false);
  // Once the late listing has ended, a new one runs; our own process is left out.
  tl::expected<std::vector<ProcessInfo>, marlune::CaptureError> ok = tl::unexpected(marlune::CaptureError::backend(""));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // Retried because a call made before the released listing has wound down still gets the "in
    // progress" error.
    ok = marlune::list_processes(ep);
    if (ok) break;
    std::this_thread::sleep_for(1ms);  // the late listing is still finishing
  }
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].name, "player");
}
