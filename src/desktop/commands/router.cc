// The asynchronous router: every `dispatch` call becomes a task on the
// command runtime; five commands go on as jobs to "cmd-quick" or
// "cmd-session" with their time-outs, the two update commands run on a
// thread of their own, the rest run inline on the runtime thread.
//
// A call is answered exactly once, by whichever comes first: its result, its
// deadline (one timer thread keeps every deadline), or the job being dropped
// unrun. A throwing command never escapes its task: the call is answered
// "后台任务异常退出" and the thread goes on with the next one.
#include <exception>

#include "desktop/commands/commands.h"
#include "logging/log.h"

namespace desktop {
namespace {

auto log() { return logging::logger("app_lib::commands"); }

}  // namespace

struct Router::Pending {
  std::string name;
  nlohmann::json args;
  Answer answer;
  std::atomic<bool> done{false};

  void complete(CommandResult r) {
    if (done.exchange(true)) return;  // a late result after a time-out is dropped
    answer(std::move(r));
  }
};

namespace {

// Runs one command with the per-call catch: the caller always gets an answer.
CommandResult run_guarded(Desktop& d, const std::string& name, const nlohmann::json& args,
                          const std::function<CommandResult()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log()->error("命令任务异常：{} cmd={}", e.what(), logging::log_field(name));
  } catch (...) {
    log()->error("命令任务异常 cmd={}", logging::log_field(name));
  }
  (void)d;
  (void)args;
  return tl::unexpected(CommandError::failed(std::string(kJobDied)));
}

}  // namespace

Router::Router(Desktop& d, RouteTimeouts timeouts, std::size_t runtime_threads)
    : d_(d), timeouts_(timeouts), runtime_(std::make_shared<base::Channel<base::Task>>()) {
  for (std::size_t i = 0; i < runtime_threads; ++i) {
    runtime_threads_.emplace_back("cmd-runtime", [jobs = runtime_] { worker_loop(jobs); });
  }
  timer_ = base::NamedThread("cmd-timer", [this] { timer_loop(); });
}

Router::~Router() {
  {
    std::lock_guard lock(timer_mutex_);
    timer_stop_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
  runtime_->close();
  for (auto& t : runtime_threads_) t.join();
  // The job workers are detached and end when their channels close.
  if (quick_) quick_->close();
  if (session_) session_->close();
}

void Router::worker_loop(std::shared_ptr<base::Channel<base::Task>> jobs) {
  while (auto job = jobs->recv()) {
    // Each job catches for itself; this is the last line should one not.
    try {
      (*job)();
    } catch (...) {
      log()->error("命令线程上的任务异常，线程继续");
    }
  }
}

tl::expected<void, std::string> Router::start_command_workers() {
  if (workers_started_.load()) return {};
  auto spawn = [](const char* name) -> tl::expected<std::shared_ptr<base::Channel<base::Task>>, std::string> {
    auto jobs = std::make_shared<base::Channel<base::Task>>();
    try {
      base::NamedThread t(name, [jobs] { worker_loop(jobs); });
      t.detach();
    } catch (const std::exception& e) {
      return tl::unexpected("启动 " + std::string(name) + " 失败：" + e.what());
    }
    return jobs;
  };
  auto quick = spawn("cmd-quick");
  if (!quick) return tl::unexpected(quick.error());
  auto session = spawn("cmd-session");
  if (!session) {
    (*quick)->close();
    return tl::unexpected(session.error());
  }
  quick_ = *quick;
  session_ = *session;
  workers_started_ = true;
  return {};
}

void Router::dispatch(const nlohmann::json& payload, shell::Reply reply) {
  if (!payload.is_object() || !payload.contains("name") || !payload["name"].is_string() ||
      !payload.contains("args")) {
    reply(tl::unexpected(nlohmann::ordered_json("invalid args for command dispatch: expected {name: string, args}")));
    return;
  }
  std::string name = payload["name"].get<std::string>();
  log()->debug("命令到达 cmd={}", logging::log_field(name));
  auto start = std::chrono::steady_clock::now();
  route(name, payload["args"], [name, start, reply = std::move(reply)](CommandResult r) {
    if (!r) {
      log()->warn("命令失败 cmd={} error={}", logging::log_field(name), logging::log_field(fmt_command_error(r.error())));
      reply(tl::unexpected(command_error_to_json(r.error())));
      return;
    }
    if (name == "session_stop") {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      log()->info("停止命令已返回 ms={}", ms.count());
    }
    reply(std::move(*r));
  });
}

void Router::route(std::string name, nlohmann::json args, Answer answer) {
  auto p = std::make_shared<Pending>();
  p->name = std::move(name);
  p->args = std::move(args);
  p->answer = std::move(answer);
  const CommandRow* r = find_command(p->name);
  if (!r || r->where == Where::Inline) {
    run_inline(std::move(p));
    return;
  }
  if (r->where == Where::Update) {
    // An install may take minutes; it must not hold a runtime thread.
    try {
      base::NamedThread t("cmd-update", [d = &d_, p, r] {
        p->complete(run_guarded(*d, p->name, p->args, [&] { return r->handler(*d, p->args); }));
      });
      t.detach();
    } catch (const std::exception& e) {
      p->complete(tl::unexpected(CommandError::failed(std::string("启动后台线程失败：") + e.what())));
    }
    return;
  }
  send_job(std::move(p), r->where == Where::Session, timeouts_.*(r->timeout));
}

void Router::run_inline(std::shared_ptr<Pending> p) {
  bool sent = runtime_->send([this, p] {
    p->complete(run_guarded(d_, p->name, p->args, [&] { return run_command(d_, p->name, p->args); }));
  });
  if (!sent) p->complete(tl::unexpected(CommandError::failed(std::string(kWorkerGone))));
}

void Router::send_job(std::shared_ptr<Pending> p, bool session, std::chrono::milliseconds timeout) {
  // The deadline counts from this send, whatever waits ahead in the queue.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(timer_mutex_);
    deadlines_.emplace(deadline, p);
  }
  timer_cv_.notify_all();

  // Answers the call when the job is destroyed without having run.
  struct Guard {
    std::shared_ptr<Pending> p;
    ~Guard() {
      if (p) p->complete(tl::unexpected(CommandError::failed(std::string(kJobDied))));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->p = p;
  // Jobs outlive the router on the detached workers: they hold the desktop,
  // never the router.
  base::Task job = [d = &d_, guard] {
    auto p = std::move(guard->p);
    p->complete(run_guarded(*d, p->name, p->args, [&] { return run_command(*d, p->name, p->args); }));
  };

  if (workers_started_.load()) {
    auto& channel = session ? session_ : quick_;
    if (!channel->send(std::move(job))) {
      guard->p.reset();
      p->complete(tl::unexpected(CommandError::failed(std::string(kWorkerGone))));
    }
    return;
  }
  try {
    base::NamedThread t("cmd-blocking", std::move(job));
    t.detach();
  } catch (const std::exception& e) {
    guard->p.reset();
    p->complete(tl::unexpected(CommandError::failed(std::string("启动后台线程失败：") + e.what())));
  }
}

void Router::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!timer_stop_) {
    if (deadlines_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = deadlines_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    auto p = first->second.lock();
    deadlines_.erase(first);
    if (!p) continue;
    lock.unlock();
    p->complete(tl::unexpected(CommandError::failed(std::string(kJobTimedOut))));
    lock.lock();
  }
}

CommandResult Router::call(std::string name, nlohmann::json args) {
  auto [answer, reply] = base::make_reply<CommandResult>();
  auto shared = std::make_shared<base::Answer<CommandResult>>(std::move(answer));
  route(std::move(name), std::move(args), [shared](CommandResult r) { shared->send(std::move(r)); });
  auto r = reply.wait();
  if (!r) return tl::unexpected(CommandError::failed(std::string(kJobDied)));
  return std::move(*r);
}

}  // namespace desktop
