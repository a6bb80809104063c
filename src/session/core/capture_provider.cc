// The capture engine behind the session's capture seam.

#include "internal/shared.h"

namespace session {
namespace {

// Adapts the marlune capture library to the CaptureProvider and CaptureSource interfaces, so the
// rest of the session works without naming its session type. MarluneCapture opens a session with
// its stored factory and options and wraps it in a MarluneSource, which owns it and forwards each
// call. Opening does not start the capture: the caller calls start() on the returned source.
class MarluneSource final : public CaptureSource {
 public:
  explicit MarluneSource(marlune::CaptureSession s) : s_(std::move(s)) {}
  tl::expected<void, marlune::CaptureError> start() override { return s_.start(); }
  std::optional<marlune::AudioChunk> next_chunk() override { return s_.next_chunk(); }
  std::optional<marlune::CaptureNotice> next_notice() override { return s_.next_notice(); }
  std::optional<marlune::CaptureError> take_fatal_error() override { return s_.take_fatal_error(); }
  std::shared_ptr<marlune::WakeChannel> wake_channel() override { return s_.wake_channel(); }
  marlune::NativeFormat native_format() const override { return s_.native_format(); }
  void close() override { s_.close(); }

 private:
  marlune::CaptureSession s_;
};

class MarluneCapture final : public CaptureProvider {
 public:
  MarluneCapture(std::shared_ptr<audio::AudioEndpoints> endpoints, marlune::EngineOptions options)
      : endpoints_(std::move(endpoints)), factory_(marlune::make_backend_factory(endpoints_)),
        options_(std::move(options)) {}

  tl::expected<std::unique_ptr<CaptureSource>, marlune::CaptureError> open(
      const marlune::CaptureConfig& config) override {
    auto s = marlune::CaptureSession::open(config, *factory_, options_);
    if (!s) return tl::unexpected(s.error());
    // The opened session moves into the source, so its lifetime is that of the returned pointer.
    return std::unique_ptr<CaptureSource>(std::make_unique<MarluneSource>(std::move(*s)));
  }
  tl::expected<std::vector<marlune::DeviceInfo>, marlune::CaptureError> list_devices() override {
    return marlune::list_devices(*endpoints_);
  }
  tl::expected<std::vector<marlune::ProcessInfo>, marlune::CaptureError> list_processes() override {
    return marlune::list_processes(endpoints_);
  }

 private:
  // Must stay declared before factory_: members are initialised in declaration order, and the
  // factory is made from this one.
  std::shared_ptr<audio::AudioEndpoints> endpoints_;
  std::unique_ptr<marlune::BackendFactory> factory_;
  marlune::EngineOptions options_;
};

}  // namespace

std::shared_ptr<CaptureProvider> make_marlune_capture(std::shared_ptr<audio::AudioEndpoints> endpoints,
                                                      marlune::EngineOptions options) {
  return std::make_shared<MarluneCapture>(std::move(endpoints), std::move(options));
}

}  // namespace session
