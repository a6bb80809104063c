// Session start: refuse a second session, wait for the last teardown, check
// the speech model, bring up recogniser, translator and capture, announce.

#include <filesystem>

#include "session/core/internal/capture.h"
#include "session/core/internal/start_steps.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace session {

tl::expected<std::int64_t, std::string> wait_for_teardown(Session::Shared& s) {
  if (!s.teardown_in_progress.load()) return 0;
  const auto t0 = s.clock->now();
  if (!s.wait_teardown(s.host.teardown_wait)) {
    return tl::unexpected(std::string("上一次会话仍在收尾（音频设备尚未释放），请稍后重试"));
  }
  // At least 1: a wait happened, however short.
  return std::max<std::int64_t>(1, base::elapsed_ms(t0, s.clock->now()));
}

std::string join_missing(const std::vector<std::string>& missing) {
  std::string out;
  for (std::size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
  return out;
}

namespace {

namespace fs = std::filesystem;

struct ModelChoice {
  fs::path folder;
  bool custom = false;
};

tl::expected<ModelChoice, std::string> choose_asr_folder(const Session::Shared& s, const settings::AsrConfig& asr,
                                                         settings::AsrModelTier tier) {
  auto log = logging::logger("app_lib::session");
  const auto& entry = models::asr_catalog_entry(tier);
  const std::string custom = asr.model_dir ? std::string(base::utf8::trim_white_space(*asr.model_dir)) : std::string();
  if (!custom.empty()) {
    const fs::path path(custom);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return tl::unexpected("自定义 ASR 模型目录不存在：" + custom);
    auto missing = models::missing_asr_files(path, entry);
    if (!missing) return tl::unexpected(missing.error());
    if (!missing->empty()) {
      return tl::unexpected("自定义 ASR 模型目录不完整：" + custom + "\n缺少：" + join_missing(*missing));
    }
    log->info("使用自定义 ASR 模型目录 path={}", custom);
    return ModelChoice{path, true};
  }
  auto dir = models::resolve_asr_model_dir(s.host.model_roots(), tier);
  if (!dir) return tl::unexpected(dir.error());
  log->info("会话使用 ASR 模型 tier={} via={} path={}", models::to_string(tier), models::to_string(dir->via),
            dir->path.string());
  auto missing = models::missing_asr_files(dir->path, entry);
  if (!missing) return tl::unexpected(missing.error());
  if (!missing->empty()) {
    return tl::unexpected("所选语音识别模型「" + entry.title + "」未安装或文件不完整：" + dir->path.string() +
                          "\n缺少：" + join_missing(*missing) + "\n→ 打开「模型」页下载，或切换回内置模型");
  }
  return ModelChoice{dir->path, false};
}


using Millis = std::function<std::int64_t()>;

// A fresh recogniser, initialised on the chosen folder (then "audio-worker" owns it).
tl::expected<std::unique_ptr<asr::AsrEngine>, std::string> load_recogniser(Session::Shared& s, settings::AsrConfig asr,
                                                                           const fs::path& folder, const Millis& ms) {
  auto engine = s.host.make_engine();
  asr.model_dir = folder.string();
  if (auto r = engine->init(asr); !r) return tl::unexpected("引擎初始化失败：" + r.error().text());
  logging::logger("app_lib::session")->info("ASR 引擎已就绪 caps={} ms={}", engine->caps().debug(), ms());
  return engine;
}

// The session's translator and its queue; both absent for "off".
struct Translation {
  std::unique_ptr<translate::Translator> translator;
  std::shared_ptr<translate::JobQueue> queue;
  std::optional<base::Reply<bool>> released;  // once handed over
};

tl::expected<Translation, std::string> choose_translator(Session::Shared& s, settings::TranslateEngine engine,
                                                         settings::MtModelTier tier) {
  auto built = s.host.build_translator ? s.host.build_translator(engine, tier) : build_translator(s.host, engine, tier);
  if (!built) return tl::unexpected(built.error());
  Translation t;
  if (*built) {
    t.translator = std::move(*built);
    t.queue = std::make_shared<translate::JobQueue>(32);
  }
  return t;
}

// Hands the queue and the translator to "translate-worker" and waits for it
// to initialise the translator (it answers, or its end drops the answer); a
// failed initialisation closes the queue.
tl::expected<void, std::string> hand_over_translation(Session::Shared& s, Translation& t,
                                                      const EventSender& events,
                                                      const settings::TranslateConfig& config, const Millis& ms) {
  if (!t.queue) return {};
  std::shared_ptr<base::Channel<TranslateTask>> tasks;
  {
    std::lock_guard lk(s.senders_mutex);
    tasks = s.translate_tx;
  }
  if (!tasks) return tl::unexpected(std::string("翻译线程未初始化"));
  auto [ready_answer, ready] = base::make_reply<tl::expected<translate::TranslateCaps, std::string>>();
  auto [released_answer, released] = base::make_reply<bool>();
  if (!tasks->send(TranslateTask{events, t.queue, std::move(t.translator), config, std::move(ready_answer),
                                 std::move(released_answer)})) {
    return tl::unexpected(std::string("翻译线程已退出"));
  }
  auto caps = ready.wait();
  if (!caps || !*caps) {
    t.queue->close();
    return tl::unexpected(caps ? caps->error() : std::string("翻译线程已退出"));
  }
  t.released.emplace(std::move(released));
  logging::logger("app_lib::session")
      ->info("翻译引擎已就绪 engine={} caps={} ms={}", settings::to_text(config.engine), (*caps)->debug(), ms());
  return {};
}

// The instants a start resets before any check (a refused start leaves them
// reset); "session-events" keeps them.
void reset_session_instants(Session::Shared& s, base::MonoTime t0) { send_event(s.event_sender(), SessionBegins{t0}); }

// Opens the capture and spawns "audio-worker" with the session's parts; the
// end of the capture reaches the session through `weak`.
tl::expected<CaptureHandle, AudioError> start_session_capture(Session& session, std::weak_ptr<Session::Shared> weak,
                                                              Session::Shared& s, const RunningSession& running,
                                                              std::unique_ptr<asr::AsrEngine> recogniser,
                                                              const settings::TranslateConfig& translate,
                                                              AudioSourceKind source,
                                                              const std::optional<std::string>& device) {
  AudioWorkerContext context;
  context.events = running.events;
  context.engine = std::move(recogniser);
  context.queue = running.queue;
  context.clock = s.clock;
  context.source = source;
  context.source_is_zh = translate.source_lang.rfind("zh", 0) == 0;
  context.traditional = translate.zh_script == settings::ZhScript::Traditional;
  auto on_end = [weak = std::move(weak), generation = running.generation](std::string reason) {
    if (auto sh = weak.lock()) sh->capture_ended(generation, reason);
  };
  logging::logger("app_lib::session")->info("启动采集");
  return start_capture(session, s, source, device, SessionBlocks(std::move(context)), on_end);
}

// Stores the running session and announces it; a capture that already ended
// before this keeps its "error".
void register_session(Session::Shared& s, RunningSession running) {
  const std::uint64_t generation = running.generation;
  std::optional<RunningSession> displaced;
  {
    std::lock_guard lk(s.running_mutex);
    displaced = std::move(s.running);
    s.running = std::move(running);
  }
  if (displaced) {
    // Cannot happen while starts are serialised; should it ever, the old
    // session still gets its whole teardown rather than being dropped.
    logging::logger("app_lib::session")->error("启动：发现仍在登记的旧会话，转入收尾");
    hand_to_teardown(s, std::move(*displaced));
  }
  s.set_task_status(TaskStatus::Capturing);
  if (s.ended_generation.load() == generation) {
    std::string reason;
    {
      std::lock_guard lk(s.ended_reason_mutex);
      reason = s.ended_reason;
    }
    s.capture_ended(generation, reason);
  }
}

void track_started(Session::Shared& s, const settings::SessionConfig& config, AudioSourceKind source,
                   const settings::Preferences& prefs, bool custom_model) {
  nlohmann::ordered_json props;
  props["audio_source"] = std::string(to_text(source));
  props["translate_engine"] = std::string(settings::to_text(config.translate.engine));
  props["source_lang"] = config.translate.source_lang;
  props["zh_script"] = std::string(settings::to_text(config.translate.zh_script));
  props["asr_model_tier"] = std::string(settings::to_text(prefs.asr_model_tier));
  props["custom_asr_model"] = custom_model ? 1 : 0;
  s.track("session_started", props);
}

}  // namespace

// The start, step by step; each step that fails drops what the earlier ones
// built (a queue already handed over is closed first).
tl::expected<void, std::string> Session::start_session(settings::SessionConfig config, AudioSourceKind source,
                                                       std::optional<std::string> device) {
  auto& s = *shared_;
  auto log = logging::logger("app_lib::session");
  // The whole start is one step for everyone else: a second start waits
  // here and then finds the first one's session.
  std::lock_guard start_lock(s.start_mutex);

  config.translate.target_lang = config.translate.source_lang == "zh" ? "en" : "zh";
  log->info("启动：收到命令");
  if (is_session_running()) {
    if (!s.capture_has_ended()) return tl::unexpected(std::string("已在采集中"));
    // The capture ended for good and the session only waits to be stopped:
    // a start is what the user asks for, so the old one is taken down first.
    log->info("启动：上一次会话的采集已终止，先收尾再开始新会话");
    stop_running_session();
  }
  auto waited = wait_for_teardown(s);
  if (!waited) return tl::unexpected(waited.error());
  if (*waited > 0) log->info("启动前等待上一次收尾完成 ms={}", *waited);

  const auto t0 = s.clock->now();
  reset_session_instants(s, t0);
  const Millis ms = [&] { return base::elapsed_ms(t0, s.clock->now()); };

  if (config.asr.engine_type != settings::EngineType::LocalStreaming) {
    return tl::unexpected("引擎 " + std::string(settings::to_text(config.asr.engine_type)) +
                          " 尚未接入（当前仅支持 local-streaming）");
  }
  const settings::Preferences prefs = s.host.load_prefs();
  auto choice = choose_asr_folder(s, config.asr, prefs.asr_model_tier);
  if (!choice) return tl::unexpected(choice.error());
  auto engine = load_recogniser(s, config.asr, choice->folder, ms);
  if (!engine) return tl::unexpected(engine.error());
  auto translation = choose_translator(s, config.translate.engine, prefs.mt_model_tier);
  if (!translation) return tl::unexpected(translation.error());
  EventSender events = s.event_sender();
  if (!events) return tl::unexpected(std::string("事件线程未初始化"));
  if (auto r = hand_over_translation(s, *translation, events, config.translate, ms); !r) {
    return tl::unexpected(r.error());
  }

  RunningSession running;
  running.generation = s.next_generation.fetch_add(1);
  running.events = events;
  running.queue = translation->queue;
  running.translator_released = std::move(translation->released);
  auto capture = start_session_capture(*this, shared_, s, running, std::move(*engine), config.translate, source, device);
  if (!capture) {
    if (running.queue) running.queue->close();
    return tl::unexpected("启动采集失败：" + capture.error().text());
  }
  log->info("转写会话已开始 device={} device_sample_rate={} target_sample_rate=16000 setup_ms={}", capture->device,
            capture->sample_rate, ms());
  send_event(events, StateEvent{TaskStatus::Capturing});
  running.device = capture->device;
  running.device_sample_rate = capture->sample_rate;
  running.capture = std::move(*capture);
  register_session(s, std::move(running));
  track_started(s, config, source, prefs, choice->custom);
  return {};
}

}  // namespace session
