// Placeholder until the real analytics client lands: the client is off and
// every event is dropped. Delete this file with that change.
#include "telemetry.h"

namespace telemetry {
namespace {

class OffTelemetry final : public Telemetry {
 public:
  void track(std::string_view, const Properties&) override {}
  void flush() override {}
};

}  // namespace

std::unique_ptr<Telemetry> make_telemetry(TelemetrySettings) { return std::make_unique<OffTelemetry>(); }

}  // namespace telemetry
