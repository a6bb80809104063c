// The simulated world's shared pieces: sample encoding, packet generation
// for free-running endpoints, and a stream's hand-back of its endpoint.
#include <algorithm>
#include <cmath>

#include "platform/audio/internal/sim_state.h"

namespace audio::sim {

// Turns float samples into an endpoint's byte format, makes the packets of free-running endpoints,
// and undoes a stream's counts when it goes. When the clock advances, generate fills each due
// period with samples, encodes them and queues the packet where capture streams find it. The
// queues and counts are shared, so generate relies on its caller for the mutex, while the stream
// destructor takes it itself.
std::vector<std::byte> encode(const std::vector<float>& in, SampleEncoding enc) {
  std::vector<std::byte> out;
  auto put = [&out](const void* p, std::size_t n) {
    auto b = static_cast<const std::byte*>(p);
    out.insert(out.end(), b, b + n);
  };
  for (float x : in) {
    float c = std::clamp(x, -1.0f, 1.0f);
    switch (enc) {
      // Floats are written as given, not clamped, so a test can feed values beyond full scale.
      case SampleEncoding::F32: put(&x, 4); break;
      case SampleEncoding::I16: {
        // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767.
        auto v = static_cast<std::int16_t>(std::lrint(c * 32767.0f));
        put(&v, 2);
        break;
      }
      case SampleEncoding::U16: {
        // Shifted so that silence is 32768; -1.0 gives 1 and 1.0 gives 65535.
        auto v = static_cast<std::uint16_t>(std::lrint(c * 32767.0f) + 32768);
        put(&v, 2);
        break;
      }
      case SampleEncoding::I32: {
        // Worked out in double, because a float would round 2147483647 up to 2147483648, which
        // does not fit the result.
        auto v = static_cast<std::int32_t>(std::llrint(static_cast<double>(c) * 2147483647.0));
        put(&v, 4);
        break;
      }
      case SampleEncoding::Other: {
        std::uint8_t v = 0;
        put(&v, 1);
        break;
      }
    }
  }
  return out;
}

// Takes the mutex, so a stream must not be destroyed by a thread that holds it.
SimStreamCore::~SimStreamCore() {
  auto& s = world->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id);
  // A stopped stream has already given back its running count.
  if (started) e.running--;
  e.live--;
  s.cv.notify_all();
}

}  // namespace audio::sim

namespace audio {

using sim::encode;
using sim::QueuedPacket;

void SimWorld::State::generate() {
  const std::uint64_t now_ns = now();
  for (auto& [id, e] : eps) {
    if (!e.free_running || e.running == 0) continue;
    const Format f = stream_format(e);
    const std::uint64_t period_ns = 20'000'000;
    const std::uint32_t frames = f.sample_rate_hz / 50;
    // Only whole periods are made, as many as are due. An advance of 50 ms from 0 gives packets
    // stamped 0 and 20 ms; the next is due at 40 ms and ready at 60 ms.
    while (e.next_due_ns + period_ns <= now_ns) {
      if (!e.stalled) {
        std::vector<float> samples(static_cast<std::size_t>(frames) * f.channels, 0.0f);
        // Without a generator the samples stay zero. The last argument is the position of the
        // packet's first frame, which also counts stalled periods.
        if (e.gen) e.gen(samples.data(), frames, f.channels, e.generated_frames);
        QueuedPacket q;
        q.spec.frames = frames;
        q.spec.bytes = encode(samples, f.encoding);
        q.spec.flags = e.gap ? std::uint32_t{kPacketDiscontinuity} : 0u;
        e.gap = false;
        q.time_ns = e.next_due_ns;
        e.queue.push_back(std::move(q));
      }
      e.generated_frames += frames;
      e.next_due_ns += period_ns;
    }
  }
}

}  // namespace audio
