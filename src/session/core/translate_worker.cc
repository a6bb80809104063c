// "translate-worker": one long-lived thread that serves each translating
// session's queue in turn; and the choice of a session's translator.

#include "session/core/internal/shared.h"
#include "logging/log.h"

namespace session {
namespace {

// Initialises the session's translator, translates until the queue ends
// and closes it.
void serve(TranslateTask& task) {
  auto log = logging::logger("app_lib::session");
  // Initialisation runs on this thread while start_session waits for the ready answer, so a slow
  // model load delays the start.
  if (auto r = task.translator->init(task.config); !r) {
    // On this path released is never sent; the start reports the error and closes the queue
    // itself.
    task.ready.send(tl::unexpected("翻译引擎初始化失败：" + r.error().text()));
    log->info("翻译工作线程空闲");
    return;
  }
  // Lets the waiting start go on to open the capture, so it is sent only after the translator is
  // usable.
  task.ready.send(task.translator->caps());
  // Holds the thread until this session's queue ends; a task for the next session waits in the
  // channel meanwhile.
  while (auto job = task.queue->pop()) {
    auto out = task.translator->translate(job->text);
    // A failed translation becomes the outcome of that one segment, and the loop carries on with
    // the next job.
    auto outcome = out ? transcript::TranslationOutcome::success(std::move(*out))
                       : transcript::TranslationOutcome::failure(out.error().text());
    // "session-events" stores it in the transcript and tells the windows.
    send_event(task.events, TranslationResult{std::move(job->segment_id), std::move(outcome)});
  }
  task.translator->close();
  // teardown_session waits for this, so it follows close(): once it arrives, the translator has
  // been closed.
  task.released.send(true);
  log->info("翻译工作线程空闲");
}

void translate_loop(const std::shared_ptr<base::Channel<TranslateTask>>& rx) {
  // Each task is destroyed at the end of its pass, along with its translator and any answer not
  // sent, before the next one is received.
  while (auto task = rx->recv()) {
    serve(*task);
  }
  logging::logger("app_lib::session")->debug("翻译线程退出");
}

}  // namespace

// Only picks and constructs a translator; loading happens later in init, on the worker. Errors
// here refuse the start before any capture is opened.
tl::expected<std::unique_ptr<translate::Translator>, std::string> build_translator(
    const SessionHost& host, settings::TranslateEngine engine, settings::MtModelTier tier) {
  using settings::TranslateEngine;
  switch (engine) {
    case TranslateEngine::Off:
      // A null translator is a success: choose_translator then creates no queue, and nothing is
      // handed to the worker.
      return std::unique_ptr<translate::Translator>();
    case TranslateEngine::RemoteApi:
      return tl::unexpected(std::string("翻译引擎 remote-api 尚未接入。可选值：local-nmt（本地离线）、mock（开发用）、off（仅显示原文）"));
    case TranslateEngine::Mock: {
      const auto fail_every = translate::parse_fail_every(host.env ? host.env("QUILLMERE_TRANSLATE_FAIL_EVERY")
                                                                   : std::nullopt);
      // The fallback serves a host that has not been through with_defaults. The lambda below holds
      // the clock by value, so the clock lives as long as the translator.
      auto clock = host.clock ? host.clock : base::system_clock();
      return std::unique_ptr<translate::Translator>(std::make_unique<translate::MockTranslator>(
          std::chrono::milliseconds(400), fail_every, [clock](std::chrono::milliseconds d) { clock->sleep_for(d); }));
    }
    case TranslateEngine::LocalNmt:
      break;
  }
  const auto roots = host.model_roots ? host.model_roots() : models::ModelRoots{};
  auto dir = models::resolve_mt_model_dir(roots, tier);
  if (!dir) return tl::unexpected(dir.error());
  logging::logger("app_lib::session")
      ->info("翻译模型目录 tier={} via={} path={}", models::to_string(tier), models::to_string(dir->via),
             dir->path.string());
  const auto& entry = models::mt_catalog_entry(tier);
  auto missing = models::missing_mt_files(dir->path, entry);
  // A check that could not be made is reported with its own error, apart from a check that found
  // files missing.
  if (!missing) return tl::unexpected(missing.error());
  if (!missing->empty()) {
    std::string list;
    // The separator goes before every name but the first, so a, b and c become "a, b, c".
    for (std::size_t i = 0; i < missing->size(); ++i) list += (i ? ", " : "") + (*missing)[i];
    return tl::unexpected("所选翻译模型「" + entry.title + "」未安装或文件不完整：" + dir->path.string() + "\n缺少：" +
                          list + "\n→ 打开「模型」页下载，或切换回基础模型");
  }
  return std::unique_ptr<translate::Translator>(std::make_unique<translate::LocalNmtTranslator>(dir->path, tier));
}

tl::expected<void, std::string> Session::spawn_translate_worker() {
  auto& s = *shared_;
  auto rx = std::make_shared<base::Channel<TranslateTask>>();
  std::lock_guard lk(s.senders_mutex);
  // A repeated call succeeds without starting a second thread.
  if (s.translate_tx) return {};
  try {
    // An abnormal stop closes the task channel: the next translating start
    // is refused with "翻译线程已退出" instead of queueing for nobody.
    s.translate_thread = base::NamedThread(
        "translate-worker", [rx] { translate_loop(rx); }, [rx](std::string_view) { rx->close(); });
  } catch (const std::system_error& e) {
    return tl::unexpected("启动翻译线程失败：" + std::string(e.what()));
  }
  // Set only after the thread has started; if that failed, it stays empty and
  // hand_over_translation refuses a translating start.
  s.translate_tx = rx;
  return {};
}

}  // namespace session
