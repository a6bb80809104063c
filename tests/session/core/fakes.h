/*
 * Lets a test run a real session while deciding what each of its seams answers. The test writes
 * into a script struct; a fake holding the same shared_ptr reads the script under its mutex, from
 * whichever thread the session uses, and records there what it was given. Harness::host() binds
 * the fakes, a clock and two event recorders into a SessionHost, make() builds the session from it
 * and start() runs it, in that order. Log lines take another way: one sink shared by the whole
 * process, which LogCapture empties when it is constructed.
 */
#pragma once
// Fakes for the session's seams: a scripted capture, recogniser and
// translator, a clock that steps instead of sleeping, recorded events and
// captured log lines.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "logging/log.h"
#include "session/core/session.h"

namespace session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Manual time; a sleep moves it forward and yields a little real time, so a
// polling thread never spins the CPU.
class SteppingClock final : public base::Clock {
 public:
  base::MonoTime now() override { return m_.now(); }
  base::WallTime wall_now() override { return m_.wall_now(); }
  // The real pause is about 200 µs whatever `d` is, so a 10 s sleep returns almost at once with
  // the clock 10 s on. Each sleeping thread adds its own `d`: two threads sleeping 10 ms each move
  // the time by 20 ms.
  void sleep_for(std::chrono::nanoseconds d) override {
    m_.advance(d);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  void advance(std::chrono::nanoseconds d) { m_.advance(d); }

 private:
  base::ManualClock m_;
};

// ---------------------------------------------------------------- recogniser

struct EngineScript {
  std::mutex m;
  std::deque<tl::expected<asr::Segments, asr::EngineError>> outputs;  // one per feed; then empty
  // Copied on each flush, not consumed, unlike `outputs`; `init_error` below stays in force the
  // same way until a test resets it.
  tl::expected<asr::Segments, asr::EngineError> flush_output = asr::Segments{};
  std::optional<asr::EngineError> init_error;
  bool throw_on_flush = false;
  std::function<void()> on_flush;  // runs first in flush, outside the lock
  bool throw_on_feed = false;
  std::string flush_thread;     // the full name of the thread that flushed
  std::string flush_os_thread;  // its name as the OS keeps it
  // Samples of the feeds that returned; a feed that throws counts neither here nor in `feeds`.
  std::size_t fed_samples = 0;
  int feeds = 0;
  bool closed = false;
  std::optional<settings::AsrConfig> init_config;

  // From the test thread while a session runs.
  void push(asr::Segments s) {
    std::lock_guard lk(m);
    outputs.push_back(std::move(s));
  }
};

// Engines made from one script share its state: a second engine goes on with the queue and
// counters where the first left them, and `closed` stays true once set.
class FakeEngine final : public asr::AsrEngine {
 public:
  explicit FakeEngine(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
  tl::expected<void, asr::EngineError> init(const settings::AsrConfig& c) override {
    std::lock_guard lk(s_->m);
    // Recorded before the error check, so a test can also see the config that a refused init was
    // given.
    s_->init_config = c;
    if (s_->init_error) return tl::unexpected(*s_->init_error);
    return {};
  }
  asr::EngineCaps caps() const override { return {true, true, false, true}; }
  tl::expected<asr::Segments, asr::EngineError> feed(std::span<const float> samples) override {
    std::lock_guard lk(s_->m);
    // Thrown before anything is counted or popped, so the scripted outputs are still there for a
    // later feed.
    if (s_->throw_on_feed) throw std::logic_error("feed exploded");
    s_->fed_samples += samples.size();
    ++s_->feeds;
    if (s_->outputs.empty()) return asr::Segments{};
    auto out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return out;
  }
  tl::expected<asr::Segments, asr::EngineError> flush() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(s_->m);
      // The hook is copied under the lock and called after its release. The mutex is not
      // recursive, so a hook that calls push() would deadlock if flush still held it, and a hook
      // that blocks would stop the test from reading the script.
      hook = s_->on_flush;
    }
    if (hook) hook();
    std::lock_guard lk(s_->m);
    // Both names are stored before the scripted throw, so a test can check the flushing thread
    // even when flush fails.
    s_->flush_thread = base::current_thread_name();
    // Linux keeps at most 15 characters and a terminator, so this name can be a cut form of
    // `flush_thread`. The zeroed buffer leaves an empty string if the call fails.
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    s_->flush_os_thread = os_name;
    if (s_->throw_on_flush) throw std::runtime_error("engine exploded");
    return s_->flush_output;
  }
  void close() override {
    std::lock_guard lk(s_->m);
    s_->closed = true;
  }

 private:
  std::shared_ptr<EngineScript> s_;
};

inline transcript::Segment seg(std::string id, std::string text, transcript::SegmentState st,
                               std::uint32_t revision = 1, std::uint64_t start_ms = 0) {
  transcript::Segment s;
  s.id = std::move(id);
  s.text = std::move(text);
  s.state = st;
  s.revision = revision;
  s.start_ms = start_ms;
  // Each segment lasts 500 ms: a start of 1000 gives an end of 1500.
  s.end_ms = start_ms + 500;
  return s;
}

// ---------------------------------------------------------------- capture

struct CaptureScript {
  // The fakes and the helpers below hold this for every field except `wake`, whose pointer stays
  // the same for the script's life. A test may write a field directly only while no other thread
  // uses the script.
  std::mutex m;
  std::deque<marlune::AudioChunk> chunks;
  std::deque<marlune::CaptureNotice> notices;
  std::optional<marlune::CaptureError> fatal;
  std::deque<marlune::CaptureError> open_errors;   // consumed one per open
  std::deque<marlune::CaptureError> start_errors;  // consumed one per start
  std::vector<marlune::CaptureConfig> opened;
  tl::expected<std::vector<marlune::DeviceInfo>, marlune::CaptureError> devices = std::vector<marlune::DeviceInfo>{};
  tl::expected<std::vector<marlune::ProcessInfo>, marlune::CaptureError> processes =
      std::vector<marlune::ProcessInfo>{};
  // Counts sources closed, including those that never started; `live` counts only those started
  // and not yet closed.
  int closes = 0;
  int live = 0;
  // Rung like the engine's: at every chunk, notice and the end.
  std::shared_ptr<marlune::WakeChannel> wake = marlune::make_wake_channel();
  int chunk_polls = 0;  // calls of next_chunk

  // Cuts the samples into chunks, the last one possibly shorter: 700 samples at 320 give 320, 320
  // and 60. `chunk` must be above 0, or the loop would not advance. The lock is held for the whole
  // batch, so a reader never sees part of it.
  void push_samples(const std::vector<float>& samples, std::size_t chunk = 320) {
    {
      std::lock_guard lk(m);
      for (std::size_t i = 0; i < samples.size(); i += chunk) {
        marlune::AudioChunk c;
        c.samples.assign(samples.begin() + i, samples.begin() + std::min(samples.size(), i + chunk));
        chunks.push_back(std::move(c));
      }
    }
    // Rung after the chunks are queued and the lock is free, so a woken reader finds them and can
    // take the mutex at once.
    marlune::ring(*wake);
  }
  void push_notice(marlune::CaptureNotice n) {
    {
      std::lock_guard lk(m);
      notices.push_back(std::move(n));
    }
    marlune::ring(*wake);
  }
  void set_fatal(marlune::CaptureError e) {
    {
      std::lock_guard lk(m);
      // Holds one error only; a second call before the first is taken replaces it.
      fatal = std::move(e);
    }
    marlune::ring(*wake);
  }
  int polls() {
    std::lock_guard lk(m);
    return chunk_polls;
  }
  int live_count() {
    std::lock_guard lk(m);
    return live;
  }
  // True once the last chunk has been handed out, which does not mean that the session has
  // finished with it.
  bool drained() {
    std::lock_guard lk(m);
    return chunks.empty();
  }
};

class FakeSource final : public session::CaptureSource {
 public:
  explicit FakeSource(std::shared_ptr<CaptureScript> s) : s_(std::move(s)) {}
  // Covers a source dropped without a close(), so `live` still comes down; `closed_` keeps an
  // explicit close followed by destruction from counting twice.
  ~FakeSource() override { close(); }
  tl::expected<void, marlune::CaptureError> start() override {
    std::lock_guard lk(s_->m);
    if (!s_->start_errors.empty()) {
      auto e = s_->start_errors.front();
      s_->start_errors.pop_front();
      // Returning here leaves `started_` false, so closing this source raises `closes` but does
      // not lower `live`, which was never raised for it.
      return tl::unexpected(e);
    }
    ++s_->live;
    started_ = true;
    return {};
  }
  std::optional<marlune::AudioChunk> next_chunk() override {
    std::lock_guard lk(s_->m);
    // Counted before the empty check, so polls() keeps rising while a thread reads an empty queue.
    ++s_->chunk_polls;
    if (s_->chunks.empty()) return std::nullopt;
    auto c = std::move(s_->chunks.front());
    s_->chunks.pop_front();
    return c;
  }
  std::optional<marlune::CaptureNotice> next_notice() override {
    std::lock_guard lk(s_->m);
    if (s_->notices.empty()) return std::nullopt;
    auto n = std::move(s_->notices.front());
    s_->notices.pop_front();
    return n;
  }
  std::optional<marlune::CaptureError> take_fatal_error() override {
    std::lock_guard lk(s_->m);
    // Hands the error out once and clears it; the next call gets nullopt unless the test sets
    // another.
    return std::exchange(s_->fatal, std::nullopt);
  }
  // Each source of a script hands out the same channel, so a test can ring it without knowing
  // which source is open.
  std::shared_ptr<marlune::WakeChannel> wake_channel() override { return s_->wake; }
  // A fixed answer; the samples a test pushes are handed on unchanged whatever it says.
  marlune::NativeFormat native_format() const override { return {48000, 2}; }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lk(s_->m);
    ++s_->closes;
    if (started_) --s_->live;
  }

 private:
  std::shared_ptr<CaptureScript> s_;
  bool started_ = false;
  bool closed_ = false;
};

class FakeCapture final : public session::CaptureProvider {
 public:
  explicit FakeCapture(std::shared_ptr<CaptureScript> s) : s_(std::move(s)) {}
  tl::expected<std::unique_ptr<session::CaptureSource>, marlune::CaptureError> open(
      const marlune::CaptureConfig& c) override {
    std::lock_guard lk(s_->m);
    // Recorded before the scripted error, so `opened` lists failed attempts too. With one error
    // queued, the first open fails and the second succeeds, leaving two entries.
    s_->opened.push_back(c);
    if (!s_->open_errors.empty()) {
      auto e = s_->open_errors.front();
      s_->open_errors.pop_front();
      return tl::unexpected(e);
    }
    return std::unique_ptr<session::CaptureSource>(std::make_unique<FakeSource>(s_));
  }
  tl::expected<std::vector<marlune::DeviceInfo>, marlune::CaptureError> list_devices() override {
    std::lock_guard lk(s_->m);
    // A copy of the scripted answer, list or error, which stays for later calls; open errors are
    // used up instead.
    return s_->devices;
  }
  tl::expected<std::vector<marlune::ProcessInfo>, marlune::CaptureError> list_processes() override {
    std::lock_guard lk(s_->m);
    return s_->processes;
  }

 private:
  std::shared_ptr<CaptureScript> s_;
};

// ---------------------------------------------------------------- translator

struct TranslatorScript {
  std::mutex m;
  bool throw_on_translate = false;
  std::optional<translate::TranslateError> init_error;
  std::optional<settings::TranslateConfig> init_config;
  std::vector<std::string> translated;
  bool closed = false;
  std::size_t translated_count() {
    std::lock_guard lk(m);
    return translated.size();
  }
};

class FakeTranslator final : public translate::Translator {
 public:
  explicit FakeTranslator(std::shared_ptr<TranslatorScript> s) : s_(std::move(s)) {}
  tl::expected<void, translate::TranslateError> init(const settings::TranslateConfig& c) override {
    std::lock_guard lk(s_->m);
    s_->init_config = c;
    if (s_->init_error) return tl::unexpected(*s_->init_error);
    return {};
  }
  translate::TranslateCaps caps() const override { return {}; }
  tl::expected<std::string, translate::TranslateError> translate(std::string_view text) override {
    std::lock_guard lk(s_->m);
    // Stored before the scripted throw, so translated_count() includes the attempts that failed.
    s_->translated.emplace_back(text);
    if (s_->throw_on_translate) throw std::logic_error("translator exploded");
    // The result depends on the text alone: "hello" becomes "译:hello".
    return "译:" + std::string(text);
  }
  void close() override {
    std::lock_guard lk(s_->m);
    s_->closed = true;
  }

 private:
  std::shared_ptr<TranslatorScript> s_;
};

// ---------------------------------------------------------------- events and logs

struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> all;

  void add(std::string_view name, const nlohmann::ordered_json& payload) {
    {
      std::lock_guard lk(m);
      all.emplace_back(std::string(name), payload);
    }
    // Wakes every waiter, since several threads may wait on different predicates, and does so
    // after the unlock so they need not queue for the mutex.
    cv.notify_all();
  }
  void clear() {
    std::lock_guard lk(m);
    all.clear();
  }
  std::vector<nlohmann::ordered_json> named(const std::string& name) {
    std::lock_guard lk(m);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : all)
      if (n == name) out.push_back(p);
    return out;
  }
  // Waits (bounded, real time) until `pred` holds for the recorded events.
  bool wait(const std::function<bool(const std::vector<std::pair<std::string, nlohmann::ordered_json>>&)>& pred,
            std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(m);
    // The predicate is tried before any waiting, so events already recorded satisfy it. It runs
    // with `m` held and must use the vector it is given: calling named(), add() or clear() from it
    // would deadlock. On timeout the result is the predicate's last answer.
    return cv.wait_for(lk, limit, [&] { return pred(all); });
  }
  bool wait_count(const std::string& name, std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait([&](const auto& all) {
      std::size_t c = 0;
      // Counts everything since the last clear(), not since this call. To wait for two new events
      // when five are recorded, pass 7; more than `n` also ends the wait.
      for (const auto& e : all) c += e.first == name;
      return c >= n;
    }, limit);
  }
};

// Every line of the session's log targets, kept by one sink installed
// before any test runs (a logger's sink list must not change while other
// threads log).
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  void clear() {
    // The base class holds this same mutex while it calls sink_it_, which is why sink_it_ takes no
    // lock of its own and these two methods must.
    std::lock_guard lk(mutex_);
    lines_.clear();
  }
  std::vector<Line> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    // The payload is a view that is valid only during the call, so the text is copied. It is the
    // bare message, without the time or level a formatter would add.
    lines_.push_back({m.level, std::string(m.payload.data(), m.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

inline std::shared_ptr<LineSink> line_sink() {
  // The static's initialiser runs once however often the function is called; attaching the sink
  // again would keep each line twice.
  static const auto sink = [] {
    auto s = std::make_shared<LineSink>();
    for (const char* t : {"app_lib::session", "app_lib::audio", "app_lib::permission", "app_lib::commands"}) {
      auto log = logging::logger(t);
      log->sinks().push_back(s);
      // Lets debug lines through to the sink; trace lines stay below the level and are not kept.
      log->set_level(spdlog::level::debug);
    }
    return s;
  }();
  return sink;
}

struct InstallLineSink : ::testing::Environment {
  void SetUp() override { line_sink(); }
};
// Being inline, this is one variable however many test files include the header, so the
// environment is registered once. googletest takes ownership of the object and deletes it.
inline ::testing::Environment* const kInstallLineSink = ::testing::AddGlobalTestEnvironment(new InstallLineSink);

// The lines logged from its construction on.
class LogCapture {
 public:
  using Line = LineSink::Line;
  // Empties the shared sink, so constructing a second LogCapture also drops the lines an earlier
  // one could see.
  LogCapture() { line_sink()->clear(); }
  std::vector<Line> lines() const { return line_sink()->lines(); }
  // Lines starting with `prefix`.
  std::vector<Line> starting(std::string_view prefix) const {
    std::vector<Line> out;
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test;
    // an empty prefix matches every line.
    for (auto& l : lines())
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// A model root holding the built-in speech model's folder with the files the
// catalog asks for (empty files: the fake recogniser reads none).
struct ModelRoot {
  fs::path dir;
  explicit ModelRoot(const std::string& name) {
    // The pid keeps test processes running side by side apart. Within one process, roots alive
    // together need different names, because construction and destruction both delete the folder.
    dir = fs::path(QM_BINARY_DIR) / "test-tmp" / ("session-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto asr = dir / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir;
    fs::create_directories(asr);
    for (const char* f : {"tokens.txt", "encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx"}) {
      // The temporary stream closes at the end of the statement, so each file is complete on disk
      // before a session looks for it.
      std::ofstream(asr / f) << "x";
    }
  }
  ~ModelRoot() { fs::remove_all(dir); }
  models::ModelRoots roots() const {
    models::ModelRoots r;
    r.env_override = dir;
    return r;
  }
};

// A session over fakes, its threads started, events and analytics recorded.
struct Harness {
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<CaptureScript> capture = std::make_shared<CaptureScript>();
  std::shared_ptr<EngineScript> engine = std::make_shared<EngineScript>();
  std::shared_ptr<TranslatorScript> translator = std::make_shared<TranslatorScript>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Events> tracked = std::make_shared<Events>();
  // The fixed name means one Harness alive at a time in a process.
  ModelRoot models{"harness"};
  settings::Preferences prefs = settings::default_prefs();
  // Copied into the engine script by host(), so it has to be set before make(); the same holds for
  // `teardown_wait`.
  std::function<void()> engine_hook;  // runs in the recogniser's flush (teardown)
  std::chrono::milliseconds teardown_wait{5000};
  // Declared last so that it is destroyed first, while the preferences its callback reads through
  // `this` and the model folder still exist.
  std::unique_ptr<session::Session> session;

  session::SessionHost host() {
    session::SessionHost h;
    h.emit = [ev = events](std::string_view n, const nlohmann::ordered_json& p) { ev->add(n, p); };
    h.track = [tr = tracked](std::string_view n, const nlohmann::ordered_json& p) { tr->add(n, p); };
    // Reads the member at each call, so a test can change `prefs` after make(). The other
    // callbacks hold their own shared_ptr or copy instead.
    h.load_prefs = [this] { return prefs; };
    h.model_roots = [r = models.roots()] { return r; };
    h.capture = std::make_shared<FakeCapture>(capture);
    h.make_engine = [e = engine] { return std::make_unique<FakeEngine>(e); };
    h.build_translator = [t = translator](settings::TranslateEngine engine, settings::MtModelTier)
        -> tl::expected<std::unique_ptr<translate::Translator>, std::string> {
      // An empty pointer is a success that means no translator, distinct from the error string
      // this function could return.
      if (engine == settings::TranslateEngine::Off) return std::unique_ptr<translate::Translator>();
      return std::unique_ptr<translate::Translator>(std::make_unique<FakeTranslator>(t));
    };
    // Answers that no variable is set, whatever the name, so the developer's environment cannot
    // change a result.
    h.env = [](std::string_view) { return std::nullopt; };
    h.clock = clock;
    h.teardown_wait = teardown_wait;
    engine->on_flush = engine_hook;
    return h;
  }
  // threads: events, teardown, translate
  void make(bool events_thread = true, bool teardown_thread = true, bool translate_thread = true) {
    // Replaces any earlier session. Passing false leaves that thread out; a failed spawn is
    // reported by EXPECT_TRUE, and the remaining threads are still started.
    session = std::make_unique<session::Session>(host());
    if (events_thread) {
      EXPECT_TRUE(session->spawn_session_events_thread());
    }
    if (teardown_thread) {
      EXPECT_TRUE(session->spawn_teardown_thread());
    }
    if (translate_thread) {
      EXPECT_TRUE(session->spawn_translate_worker());
    }
  }
  static settings::SessionConfig config(settings::TranslateEngine engine = settings::TranslateEngine::LocalNmt) {
    auto c = settings::default_session_config();
    c.translate.engine = engine;
    return c;
  }
  tl::expected<void, std::string> start(settings::TranslateEngine engine = settings::TranslateEngine::LocalNmt,
                                        session::AudioSourceKind src = session::AudioSourceKind::Loopback) {
    // Needs make() first, as `session` is null until then. No device is named, and only the
    // translation engine differs from the default config.
    return session->start_session(config(engine), src, std::nullopt);
  }
};

}  // namespace session_test
