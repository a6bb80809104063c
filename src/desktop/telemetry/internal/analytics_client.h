#pragma once
// The analytics client: a bounded queue and one named thread ("analytics")
// that posts the queued events as JSON batches over HTTPS to the collector.
//
//   AnalyticsClient client(options);          // starts the thread (or is off)
//   client.enqueue("app_started", props);     // never waits; error text when refused
//   client.flush(std::chrono::seconds(3));    // at exit: returns within the bound
//
// Wire form: POST <endpoint>, header "App-Key: <key>", body a JSON array of
//   {"timestamp": "2026-12-17T06:30:00.123Z", "sessionId": "<uuid, one per run>",
//    "eventName": "app_started", "systemProps": {"osName": "Linux", "appVersion": "0.2.10"},
//    "props": {…}}
// A 2xx answer delivers the batch; a network failure, 408, 429 or 5xx keeps it
// for a retry after a growing pause; any other answer drops it (sending it
// again would be refused again).
//
// Bounds: at most `max_queued` events wait (events beyond are refused);
// a batch holds at most `batch_max` events; a flush ends by its bound even
// while the collector hangs: its requests carry that deadline and a short
// connect time-out, and the caller stops waiting at the deadline.
//
// Thread-safety: enqueue and flush may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/reply.h"
#include "base/thread.h"

namespace telemetry {

struct ClientOptions {
  std::string endpoint;  // empty (or not https): the client is off
  std::string app_key;   // empty: the client is off
  std::string app_version;
  std::size_t max_queued = 1000;
  std::size_t batch_max = 25;
  // How long the first event of a batch waits for company before it is sent.
  std::chrono::milliseconds batch_delay{5000};
  std::chrono::milliseconds first_retry{2000};
  std::chrono::milliseconds max_retry{300000};
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds flush_connect_timeout{1000};
  std::optional<std::filesystem::path> test_ca_file;
};

class AnalyticsClient {
 public:
  explicit AnalyticsClient(ClientOptions options);
  ~AnalyticsClient();  // stops the thread; a transfer under way is cut off
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  bool enabled() const { return enabled_; }
  // Queues one event; `properties` must be null or a JSON object. Off: dropped.
  tl::expected<void, std::string> enqueue(std::string_view name, const nlohmann::ordered_json& properties);
  // Sends what is queued; true when everything was delivered within `bound`.
  bool flush(std::chrono::milliseconds bound);

 private:
  struct Event {
    std::string name;
    nlohmann::ordered_json properties;
    std::string timestamp;
  };
  struct Flush {
    base::MonoTime deadline;
    base::Answer<bool> done;
  };
  using Message = std::variant<Event, Flush>;

  void run();

  const ClientOptions options_;
  const bool enabled_;
  const std::string session_id_;
  std::shared_ptr<base::Clock> clock_;
  std::atomic<bool> stopping_{false};
  base::Channel<Message> inbox_;
  base::NamedThread thread_;  // last: it starts once everything above exists
};

}  // namespace telemetry
