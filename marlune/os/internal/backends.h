/*
 * Puts system playback, the playback of one process and microphone input behind the same
 * CaptureBackend calls. A start hands the NativeTap over for the run, notices come back through
 * poll_event, and stop gives a result where shutdown gives none. Stop flags are shared with the
 * owner threads. The two loopback backends keep events and outcome in a BackendMailbox, while the
 * microphone has its own channel, queue and failure slot.
 */
#pragma once
// The three platform backends. Each is called by its session one call at a
// time; each started run owns one owner thread.

#include <atomic>
#include <mutex>
#include <variant>

#include "marlune/os/internal/owner.h"

namespace marlune::os_detail {

tl::expected<audio::EndpointInfo, CaptureError> find_render_endpoint(audio::AudioEndpoints& ep,
                                                                     const std::optional<std::string>& device,
                                                                     CaptureOperation op);

class SystemLoopbackBackend final : public CaptureBackend {
 public:
  SystemLoopbackBackend(std::shared_ptr<audio::AudioEndpoints> ep, bool exclude_self,
                        std::optional<std::string> device);
  ~SystemLoopbackBackend() override;
  void with_exclude_pids(std::vector<std::uint32_t> pids);

  NativeFormat native_format() override;
  tl::expected<void, CaptureError> start(NativeTap sink) override;
  void shutdown() override;
  tl::expected<void, CaptureError> stop() override;
  std::optional<CaptureNotice> poll_event() override;

 private:
  // Three answers are possible: an error, no process to exclude, or the id of one.
  tl::expected<std::optional<std::uint32_t>, CaptureError> resolve_exclusion() const;
  bool excluding(const std::optional<std::uint32_t>& root) const;
  void refresh_format();
  tl::expected<NativeFormat, CaptureError> query_endpoint_format();

  std::shared_ptr<audio::AudioEndpoints> ep_;
  BackendMailbox mailbox_;
  std::vector<std::uint32_t> exclude_pids_;
  std::optional<std::string> device_;
  // Shared ownership matters: an abandoned owner may outlive this object and still reads its flag.
  // capture_loop also raises it itself when a run ends by a failure.
  StopFlag stop_;
  // Empty while there is no owner. Declared after the flag and the mailbox, so it is destroyed
  // before them.
  std::optional<OwnerThread> owner_;
  // native_format returns a plain format and has no way to report an error, so one has to be kept
  // until another call can return it.
  std::optional<CaptureError> deferred_format_error_;
  NativeFormat native_{48000, 2};
  bool exclude_self_ = false;
};

class ProcessLoopbackBackend final : public CaptureBackend {
 public:
  // `include_tree`: the target's child processes too; else the target alone.
  ProcessLoopbackBackend(std::shared_ptr<audio::AudioEndpoints> ep, std::uint32_t target_pid, bool include_tree);
  ~ProcessLoopbackBackend() override;

  // A fixed answer that asks no endpoint, so it is available before any start.
  NativeFormat native_format() override { return {48000, 2}; }
  tl::expected<void, CaptureError> start(NativeTap sink) override;
  void shutdown() override;
  tl::expected<void, CaptureError> stop() override;
  std::optional<CaptureNotice> poll_event() override;

 private:
  std::shared_ptr<audio::AudioEndpoints> ep_;
  std::uint32_t target_pid_;
  bool include_tree_;
  BackendMailbox mailbox_;
  StopFlag stop_;
  std::optional<OwnerThread> owner_;
};

// What went wrong on a microphone run; the first failure wins.
struct MicFailureSlot {
  struct DeviceGone {};
  struct CallbackFailure {};
  using Failure = std::variant<DeviceGone, CallbackFailure, std::string>;

  StopFlag stop;
  // Needed because a failure is a variant that may hold a string, which cannot be exchanged
  // atomically.
  std::mutex m;
  // Kept apart from pending, so that "a failure has happened" can stay true after the failure
  // itself was taken.
  bool recorded = false;
  std::optional<Failure> pending;

  void record(Failure f);
  std::optional<Failure> take();
};

class MicrophoneBackend final : public CaptureBackend {
 public:
  // The only way to get an instance from outside: the constructor is private and wants a known
  // format, and unlike a constructor this can return an error.
  static tl::expected<std::unique_ptr<MicrophoneBackend>, CaptureError> create(
      std::shared_ptr<audio::AudioEndpoints> ep, std::optional<std::string> device);
  ~MicrophoneBackend() override;

  NativeFormat native_format() override { return native_; }
  tl::expected<void, CaptureError> start(NativeTap sink) override;
  void shutdown() override;
  tl::expected<void, CaptureError> stop() override;
  std::optional<CaptureNotice> poll_event() override;

 private:
  MicrophoneBackend(std::shared_ptr<audio::AudioEndpoints> ep, std::optional<std::string> device, NativeFormat f);
  void drain();

  std::shared_ptr<audio::AudioEndpoints> ep_;
  std::optional<std::string> device_;
  NativeFormat native_;
  // The backend holds a sender of its own beside the receiver, so the channel has one even when no
  // owner runs.
  Sender<CaptureNotice> own_events_tx_;
  Receiver<CaptureNotice> own_events_rx_;
  std::deque<CaptureNotice> pending_;
  std::optional<CaptureError> first_terminal_;
  std::optional<tl::expected<void, CaptureError>> stop_result_;  // none: pending
  StopFlag stop_;
  // Shared, so that whoever still holds the slot can record into it after the backend has let go.
  std::shared_ptr<MicFailureSlot> slot_;
  std::optional<OwnerThread> owner_;
  std::shared_ptr<std::function<void()>> wake_;  // wakes the owner's wait
};

// Microphone helpers, shared with the device list.
tl::expected<void, CaptureError> check_mic_permission(audio::AudioEndpoints& ep);
tl::expected<audio::EndpointInfo, CaptureError> find_input_device(audio::AudioEndpoints& ep,
                                                                  const std::optional<std::string>& device);
tl::expected<NativeFormat, CaptureError> check_input_config(const std::optional<audio::Format>& f);

}  // namespace marlune::os_detail
