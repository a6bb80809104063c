#pragma once
// What the loopback backends share around their owner thread: the thread
// itself (joined, or abandoned after a readiness time-out), the mailbox of its
// events and the packet loop it runs.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "base/thread.h"
#include "marlune/os/marlune_os.h"

namespace marlune::os_detail {

using base::make_channel;
using base::Receiver;
using base::RecvStatus;
using base::Sender;

using Readiness = tl::expected<void, CaptureError>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// How long a `start` waits for its owner. A hung sound server must not hang
// the session's start.
inline constexpr std::chrono::milliseconds kReadinessLimit{5000};

class OwnerThread {
 public:
  // Starts `body` on a thread named `name`; the system error when the
  // thread cannot be created.
  static tl::expected<OwnerThread, std::system_error> spawn(const char* name,
                                                            std::function<OwnerOutcome()> body);
  OwnerThread(OwnerThread&&) noexcept = default;
  OwnerThread& operator=(OwnerThread&&) noexcept = default;
  ~OwnerThread();

  // Waits for the thread; an owner that ended by an exception gives the
  // outcome with the single failure "capture owner thread panicked".
  OwnerOutcome join();
  // Waits for the thread; nullopt when it ended by an exception.
  std::optional<OwnerOutcome> join_raw();
  // Lets a thread that never reported readiness finish on its own; it holds
  // everything it uses, and finds the readiness receiver gone.
  void abandon();
  bool finished() const;

 private:
  OwnerThread() = default;
  struct Shared {
    std::atomic<bool> done{false};
    std::optional<OwnerOutcome> outcome;
  };
  std::shared_ptr<Shared> shared_;
  base::NamedThread thread_;
};

// The events of one backend: the current owner's channel, the queue left by
// owner shutdowns and the last shutdown's outcome.
struct BackendMailbox {
  std::optional<Receiver<CaptureNotice>> receiver;
  std::deque<CaptureNotice> queue;
  std::optional<OwnerOutcome> outcome;
};

void install_event_receiver(BackendMailbox& m, Receiver<CaptureNotice> r);
// Joins the owner once (queueing a WorkerFailed event per stop failure) and
// answers the stored outcome's result on every later call.
tl::expected<void, CaptureError> shutdown_owner(BackendMailbox& m, std::optional<OwnerThread> owner);
std::optional<CaptureNotice> poll_mailbox(BackendMailbox& m);

// Waits for an owner's readiness (bounded). On failure the owner is stopped
// and joined (or abandoned when it hangs) and its failures are attached.
Readiness await_readiness(Receiver<Readiness>& ready, const StopFlag& stop, OwnerThread& owner,
                          const std::string& owner_label, std::function<void()> wake = {});

// What an owner hands to the packet loop.
struct CaptureClients {
  std::unique_ptr<audio::CaptureStream> capture;
  std::unique_ptr<audio::RenderStream> keepalive;  // system loopback, when the platform needs it
  std::uint16_t channels = 2;
};

// The packet loop both loopback owners end in: starts the streams, reports
// readiness, moves every packet into the tap until the stop flag rises or a
// failure, then stops the streams and reports how it ended.
OwnerOutcome capture_loop(CaptureClients clients, NativeTap sink, StopFlag stop, Sender<Readiness> ready,
                          Sender<CaptureNotice> events);

// Opens a keep-alive playback stream on a render endpoint with its mix format.
tl::expected<std::unique_ptr<audio::RenderStream>, CaptureError> open_keepalive_stream(
    audio::AudioEndpoints& endpoints, const std::string& endpoint_id, const audio::Format& format);
// `server_gone`, when given, tells whether a failure was the sound server going away.
tl::expected<void, CaptureError> fill_keepalive_silence(audio::RenderStream& s, bool* server_gone = nullptr);

// The id of the calling process.
std::uint32_t own_pid();

}  // namespace marlune::os_detail
