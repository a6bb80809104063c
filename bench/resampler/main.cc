// Our sinc resampler beside libsoxr on the capture engine's main path:
// 48 kHz stereo → 16 kHz mono (downmix, then resample), in 20 ms blocks.
//
//   resampler_vs_soxr_throughput  ours / soxr, same input, same run (> 1: ours is faster)
//   resampler_passband_ripple_db  max - min gain over a stepped sine sweep, 50 Hz .. 6 kHz
//   resampler_stopband_db         worst attenuation of tones 12 .. 23.5 kHz (what aliases in)
//   soxr_stopband_db              the same for soxr (its default quality, HQ)
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "marlune/core/core.h"

namespace {

// The tone generator, the amplitude fit and soxr take their rates from here, but Ours passes the
// same rates as literals, so a change has to be made in both places.
constexpr double kIn = 48000, kOut = 16000;
constexpr std::size_t kBlock = 960;  // 20 ms at 48 kHz

// Ours and Soxr offer the same run() and finish(), which is all that the templates below rely on;
// each downmixes inside run(), so that cost is timed for both.
struct Ours {
  marlune::ChunkedResampler r = *marlune::ChunkedResampler::create(48000, 16000, 1);
  void run(const float* stereo, std::size_t frames, std::vector<float>& out) {
    auto& in = r.input();
    // The new frames go behind whatever the input buffer still holds, so samples left from an
    // earlier block keep their place.
    const std::size_t old = in.size();
    in.resize(old + frames);
    float* dst = in.data() + old;
    for (std::size_t i = 0; i < frames; ++i) dst[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    (void)r.process(out);
  }
  void finish(std::vector<float>& out) { (void)r.flush(out); }
};

struct Soxr {
  soxr_t s;
  // Sized for one block: run() must not be given more than kBlock frames.
  std::vector<float> mono = std::vector<float>(kBlock);
  // At 3:1 a full block of 960 frames yields about 320 samples, so this leaves ample room.
  std::vector<float> buf = std::vector<float>(kBlock);
  Soxr() {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    s = soxr_create(kIn, kOut, 1, &err, &io, nullptr, nullptr);
  }
  ~Soxr() { soxr_delete(s); }
  void run(const float* stereo, std::size_t frames, std::vector<float>& out) {
    for (std::size_t i = 0; i < frames; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    std::size_t done = 0;
    soxr_process(s, mono.data(), frames, nullptr, buf.data(), buf.size(), &done);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done));
  }
  void finish(std::vector<float>& out) {
    std::size_t done = 0;
    do {
      // A null input tells soxr that the stream has ended; it then hands out its delayed tail, one
      // buffer at a time, until a call returns nothing.
      soxr_process(s, nullptr, 0, nullptr, buf.data(), buf.size(), &done);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done));
    } while (done > 0);
  }
};

template <typename R>
std::vector<float> convert(const std::vector<float>& stereo) {
  R r;
  std::vector<float> out;
  // Two samples per stereo frame and a 3:1 rate make one output sample per six input samples; the
  // extra 1024 leaves room for the flushed tail.
  out.reserve(stereo.size() / 6 + 1024);
  // Whole blocks only: a shorter remainder would be dropped. The 0.5 s tones are 24000 frames,
  // exactly 25 blocks.
  for (std::size_t f = 0; f + kBlock <= stereo.size() / 2; f += kBlock) r.run(&stereo[2 * f], kBlock, out);
  r.finish(out);
  return out;
}

template <typename R>
double seconds_for(const std::vector<float>& stereo, int repeats) {
  // The fastest repeat counts, as the one least disturbed by other load. Construction and the
  // reserve stay outside the timed span, and the tail is not flushed.
  double best = 1e30;
  for (int k = 0; k < repeats; ++k) {
    R r;
    std::vector<float> out;
    out.reserve(stereo.size() / 6 + 1024);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t f = 0; f + kBlock <= stereo.size() / 2; f += kBlock) r.run(&stereo[2 * f], kBlock, out);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

std::vector<float> tone(double hz, double seconds, double amp = 0.5) {
  const std::size_t frames = static_cast<std::size_t>(seconds * kIn);
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / kIn));
    // Equal channels make the downmix return the tone unchanged.
    v[2 * i] = v[2 * i + 1] = s;
  }
  return v;
}

// Amplitude of the component at `hz` in the steady middle of `out` (least squares on sin/cos).
double amplitude_at(const std::vector<float>& out, double hz) {
  // Only the middle half is used, which keeps the filter's start-up and tail out of the fit: of
  // about 8000 samples, 2000 to 6000.
  const std::size_t a = out.size() / 4, b = out.size() * 3 / 4;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / kOut;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s; sc += s * c; cc += c * c; ys += out[i] * s; yc += out[i] * c;
  }
  // Solves the 2x2 normal equations for the sine and cosine weights. At 0 Hz or 8 kHz every sine
  // sample is practically zero and so is the determinant, so `hz` must lie between them.
  const double det = ss * cc - sc * sc;
  const double x = (ys * cc - yc * sc) / det, y = (yc * ss - ys * sc) / det;
  // Combining both weights makes the result independent of phase, and so of the resampler's delay.
  return std::hypot(x, y);
}

// Needs no frequency, which suits the stopband tones: they come out at another one, 12 kHz in at 4
// kHz.
double rms_middle(const std::vector<float>& out) {
  const std::size_t a = out.size() / 4, b = out.size() * 3 / 4;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(out[i]) * out[i];
  return std::sqrt(sum / static_cast<double>(b - a));
}

template <typename R>
double ripple_db() {
  double lo = 1e9, hi = -1e9;
  for (double hz = 50; hz <= 6000; hz += 50) {
    const double g = 20 * std::log10(amplitude_at(convert<R>(tone(hz, 0.5)), hz) / 0.5);
    lo = std::min(lo, g);
    hi = std::max(hi, g);
  }
  return hi - lo;
}

template <typename R>
double stopband_db() {
  double worst = 0;
  for (double hz = 12000; hz <= 23500; hz += 250) {
    // The root of two turns a sine's RMS into its amplitude, and 0.5 is the input amplitude: an
    // RMS of 0.00035 gives a level of 0.001, or 60 dB.
    const double level = rms_middle(convert<R>(tone(hz, 0.5))) * std::sqrt(2.0) / 0.5;
    worst = std::max(worst, level);
  }
  // The floor keeps the logarithm finite when the output is silent, capping the figure at 240 dB.
  return -20 * std::log10(std::max(worst, 1e-12));
}

}  // namespace

int main() {
  // One minute of noise-like programme audio.
  std::vector<float> input(static_cast<std::size_t>(60 * kIn) * 2);
  // A fixed seed gives every run the same input.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (auto& x : input) x = dist(rng);
  // Alternate the two so that neither profits from a warmer cache or clock.
  double ours = 1e30, soxr = 1e30;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, seconds_for<Ours>(input, 1));
    soxr = std::min(soxr, seconds_for<Soxr>(input, 1));
  }
  // Times, not speeds, are divided, hence soxr on top: 0.2 s against 0.1 s prints 2.00.
  std::printf("resampler_vs_soxr_throughput: %.2f x\n", soxr / ours);
  // The input lasts one minute, so 60 times its cost is that of an hour.
  std::printf("resampler_seconds_per_audio_hour: %.3f s\n", ours * 60);
  std::printf("soxr_seconds_per_audio_hour: %.3f s\n", soxr * 60);
  std::printf("resampler_passband_ripple_db: %.4f dB\n", ripple_db<Ours>());
  std::printf("soxr_passband_ripple_db: %.4f dB\n", ripple_db<Soxr>());
  std::printf("resampler_stopband_db: %.1f dB\n", stopband_db<Ours>());
  std::printf("soxr_stopband_db: %.1f dB\n", stopband_db<Soxr>());
  return 0;
}
