// The analytics client's queue and its sending thread.

#include "internal/analytics_client.h"

#include <ctime>
#include <deque>

#include "base/uuid.h"
#include "net.h"
#include "log.h"

namespace telemetry {
namespace {

// Takes events from any thread into a channel and has one worker thread post them as JSON batches.
// The worker moves them from the channel into its own `pending` list, which no other thread
// touches, and sends from the front when a batch fills or a timer runs out. Flush requests travel
// through the same channel, so they are handled after the events queued ahead of them. Failed
// batches stay in `pending` for a later attempt, with growing pauses. Shutdown sets `stopping_`,
// closes the channel and joins the worker.
constexpr const char* kLogTarget = "app_lib::telemetry";

// Formats whole seconds as UTC and appends the millisecond remainder: 1500 ms becomes
// 1970-01-01T00:00:01.500Z.
std::string iso_timestamp(base::WallTime t) {
  auto ms = base::unix_ms(t);
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

bool worth_retrying(long status) { return status == 408 || status == 429 || status >= 500; }

enum class Outcome { Delivered, Retry, Dropped };

}  // namespace

// With no key or no https endpoint the worker thread is never started, which is why enqueue and
// flush return early when disabled.
AnalyticsClient::AnalyticsClient(ClientOptions options)
    : options_(std::move(options)),
      enabled_(!options_.app_key.empty() && net::is_https_url(options_.endpoint)),
      session_id_(base::uuid_v4()),
      clock_(base::system_clock()) {
  if (!enabled_) {
    settings::logger(kLogTarget)->debug("统计客户端未启用：未配置统计服务地址或密钥");
    return;
  }
  thread_ = base::NamedThread("analytics", [this] { run(); });
}

AnalyticsClient::~AnalyticsClient() {
  // Set before the join: the worker may be inside a request, and closing the channel alone would
  // not interrupt that.
  stopping_ = true;  // cuts off a transfer under way
  inbox_.close();
  thread_.join();
}

tl::expected<void, std::string> AnalyticsClient::enqueue(std::string_view name,
                                                         const nlohmann::ordered_json& properties) {
  if (!properties.is_null() && !properties.is_object()) return tl::unexpected(std::string("事件属性必须是 JSON 对象"));
  if (!enabled_) return {};
  // The bound is kept loosely (concurrent senders may pass it by one each);
  // what matters is that a collector that never answers cannot grow it.
  if (inbox_.size() >= options_.max_queued) {
    return tl::unexpected("统计事件队列已满（" + std::to_string(options_.max_queued) + " 条）");
  }
  // The time is stamped here, so batching delays and retries do not shift it.
  Event e{std::string(name), properties.is_null() ? nlohmann::ordered_json::object() : properties,
          iso_timestamp(clock_->wall_now())};
  if (!inbox_.send(std::move(e))) return tl::unexpected(std::string("统计客户端已停止"));
  return {};
}

bool AnalyticsClient::flush(std::chrono::milliseconds bound) {
  if (!enabled_) return true;
  const auto deadline = clock_->now() + bound;
  auto [answer, reply] = base::make_reply<bool>();
  if (!inbox_.send(Flush{deadline, std::move(answer)})) return false;
  // The caller gives up at the deadline even if the worker is still busy with an ordinary request;
  // no answer by then counts as false.
  auto done = reply.wait_until(deadline);
  return done && *done;
}

void AnalyticsClient::run() {
  auto log = settings::logger(kLogTarget);
  std::deque<Event> pending;
  // Set whenever `pending` holds events, and left empty when there is nothing to send.
  std::optional<base::MonoTime> send_at;  // when the next attempt is due
  std::chrono::milliseconds backoff{0};

  // Posts the first n events but leaves them in `pending`; the callers erase them unless the
  // outcome is Retry.
  auto post = [&](std::size_t n, const net::Options& request) {
    nlohmann::ordered_json batch = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const Event& e = pending[i];
      batch.push_back({{"timestamp", e.timestamp},
                       {"sessionId", session_id_},
                       {"eventName", e.name},
                       {"systemProps", {{"osName", "Linux"}, {"appVersion", options_.app_version}}},
                       {"props", e.properties}});
    }
    auto status = net::post_json(options_.endpoint, batch.dump(), {{"App-Key", options_.app_key}}, request);
    if (!status) {
      log->debug("统计事件发送失败：{} events={}", status.error(), n);
      return Outcome::Retry;
    }
    if (*status >= 200 && *status < 300) return Outcome::Delivered;
    if (worth_retrying(*status)) {
      log->debug("统计服务暂时拒收：HTTP {} events={}", *status, n);
      return Outcome::Retry;
    }
    log->debug("统计服务拒收，事件已丢弃：HTTP {} events={}", *status, n);
    return Outcome::Dropped;
  };

  auto base_settings = [&] {
    net::Options request;
    request.abort = &stopping_;
    if (options_.test_ca_file) request.test_ca_file = options_.test_ca_file;
    return request;
  };

  // Ordinary sending: batch after batch until one fails, which is retried later.
  auto send_due = [&] {
    net::Options request = base_settings();
    request.total_timeout = options_.request_timeout;
    while (!pending.empty() && !stopping_) {
      std::size_t n = std::min(options_.batch_max, pending.size());
      if (post(n, request) == Outcome::Retry) {
        // With the defaults the pauses run 2 s, 4 s, 8 s and so on up to 256 s, then stay at 300
        // s.
        backoff = backoff.count() == 0 ? options_.first_retry : std::min(backoff * 2, options_.max_retry);
        send_at = clock_->now() + backoff;
        return;
      }
      // Delivered and Dropped batches both leave the queue; a permanently refused batch would
      // otherwise block everything behind it.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      backoff = std::chrono::milliseconds(0);
    }
    send_at.reset();
  };

  // The exit flush: everything, once, within the deadline.
  auto send_all_by = [&](base::MonoTime deadline) {
    while (!pending.empty() && !stopping_) {
      // Recomputed for each batch, so all the requests together share one deadline instead of each
      // getting the full bound.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now());
      if (left.count() <= 0) return false;
      net::Options request = base_settings();
      request.connect_timeout = std::min(options_.flush_connect_timeout, left);
      request.stall_timeout = left;
      request.total_timeout = left;
      std::size_t n = std::min(options_.batch_max, pending.size());
      // `send_at` is left set, so if the program keeps running, the remaining events go out
      // through the ordinary timer.
      if (post(n, request) == Outcome::Retry) return false;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
    backoff = std::chrono::milliseconds(0);
    send_at.reset();
    return pending.empty();
  };

  auto take_event = [&](Event&& e) {
    pending.push_back(std::move(e));
    // Unlike enqueue, which refuses the newest event, this drops the oldest, so a long outage
    // keeps the most recent ones.
    if (pending.size() > options_.max_queued) {
      pending.pop_front();
      log->debug("统计事件过多，最早的一条已丢弃");
    }
    // Only the first event starts the timer. Later ones neither extend the wait nor shorten a
    // retry pause.
    if (!send_at) send_at = clock_->now() + options_.batch_delay;
  };

  for (;;) {
    std::optional<Message> msg;
    base::RecvStatus status;
    if (send_at) {
      status = inbox_.recv_until(*send_at, msg);
    } else {
      msg = inbox_.recv();
      status = msg ? base::RecvStatus::Value : base::RecvStatus::Closed;
    }
    if (status == base::RecvStatus::Closed) return;
    if (status == base::RecvStatus::TimedOut) {
      send_due();
      continue;
    }
    if (auto* e = std::get_if<Event>(&*msg)) {
      take_event(std::move(*e));
      // A full batch goes out at once, except during a retry pause; otherwise each new event would
      // trigger another attempt at a failing collector.
      if (pending.size() >= options_.batch_max && backoff.count() == 0) send_due();
      continue;
    }
    auto& flush = std::get<Flush>(*msg);
    // Events queued before the flush was asked belong to it.
    std::vector<Flush> more;
    // Empties the channel before sending, so other waiting flushes are answered by this same pass,
    // under the first one's deadline.
    while (auto next = inbox_.try_recv()) {
      if (auto* e = std::get_if<Event>(&*next)) take_event(std::move(*e));
      else more.push_back(std::move(std::get<Flush>(*next)));
    }
    bool ok = send_all_by(flush.deadline);
    flush.done.send(ok);
    for (auto& f : more) f.done.send(ok);
  }
}

}  // namespace telemetry
