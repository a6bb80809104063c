/*
 * Converts sample rates with a windowed-sinc filter of 128 taps. SincResampler::create() tabulates
 * the kernel, feed() splits interleaved input into one buffer per channel, and run() slides over
 * those buffers, writing interleaved output until the look-ahead runs out. The output position is
 * kept as a whole input frame m0_ plus a fraction rem_ / step_den_, and it survives from call to
 * call. ChunkedResampler wraps this for callers with input of any length: it passes on full
 * blocks, holds the rest, and pushes out the tail on flush.
 */
#include "marlune/core/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace marlune {
namespace {

constexpr std::size_t kTaps = SincResampler::kTaps;
constexpr std::size_t kOver = SincResampler::kOversampling;
// Taps before and after the output position: x[m0 - kBefore .. m0 + kAfter].
constexpr std::int64_t kBefore = 63;
// 63 before, the frame itself and 64 after make the 128 taps, so an output at m0 cannot be
// computed until frame m0 + 64 is buffered.
constexpr std::int64_t kAfter = 64;
// A rational ratio with at most this many phases gets precomputed kernels.
constexpr std::uint64_t kMaxPhases = 1024;

typedef float v8f __attribute__((vector_size(32)));

// The hot loop: 128 multiply-adds with independent accumulators so it vectorises.
__attribute__((always_inline)) inline float dot128(const float* __restrict x, const float* __restrict h) {
  // Each pass handles 32 taps, eight per accumulator, so kTaps must be a multiple of 32. Separate
  // sums spare each addition from waiting for the one before.
  v8f acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  for (std::size_t k = 0; k < kTaps; k += 32) {
    v8f a0, a1, a2, a3, b0, b1, b2, b3;
    // memcpy serves as an unaligned load: the window starts at any frame, so dereferencing a v8f
    // pointer here could break its alignment rule.
    std::memcpy(&a0, x + k, 32);
    std::memcpy(&a1, x + k + 8, 32);
    std::memcpy(&a2, x + k + 16, 32);
    std::memcpy(&a3, x + k + 24, 32);
    std::memcpy(&b0, h + k, 32);
    std::memcpy(&b1, h + k + 8, 32);
    std::memcpy(&b2, h + k + 16, 32);
    std::memcpy(&b3, h + k + 24, 32);
    acc0 += a0 * b0;
    acc1 += a1 * b1;
    acc2 += a2 * b2;
    acc3 += a3 * b3;
  }
  v8f s = (acc0 + acc1) + (acc2 + acc3);
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

typedef float v16f __attribute__((vector_size(64)));

// Four outputs of one kernel at inputs `stride` frames apart: each kernel
// load serves four products (integer decimation, e.g. 48 kHz → 16 kHz).
// Sixteen lanes: one AVX-512 register, two AVX ones, four SSE ones.
__attribute__((always_inline)) inline void dot128x4(const float* __restrict x, std::size_t stride, const float* __restrict h,
                     float* __restrict out, std::size_t out_stride) {
  // One accumulator per output rather than per group of taps. The additions are grouped
  // differently from dot128, so the same window can differ in its last bits between the two.
  v16f a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (std::size_t k = 0; k < kTaps; k += 16) {
    v16f hk, x0, x1, x2, x3;
    std::memcpy(&hk, h + k, 64);
    std::memcpy(&x0, x + k, 64);
    std::memcpy(&x1, x + stride + k, 64);
    std::memcpy(&x2, x + 2 * stride + k, 64);
    std::memcpy(&x3, x + 3 * stride + k, 64);
    a0 += x0 * hk;
    a1 += x1 * hk;
    a2 += x2 * hk;
    a3 += x3 * hk;
  }
  const v16f s[4] = {a0, a1, a2, a3};
  for (int i = 0; i < 4; ++i) {
    v8f lo, hi;
    std::memcpy(&lo, &s[i], 32);
    std::memcpy(&hi, reinterpret_cast<const char*>(&s[i]) + 32, 32);
    // Folds sixteen lanes to eight, then adds those in the same order as dot128.
    const v8f e = lo + hi;
    out[i * out_stride] = ((e[0] + e[4]) + (e[1] + e[5])) + ((e[2] + e[6]) + (e[3] + e[7]));
  }
}

double sinc(double x) {
  // The limit at zero; the formula below would give 0 / 0, and the centre of the kernel falls
  // exactly here.
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

}  // namespace

tl::expected<std::unique_ptr<SincResampler>, CaptureError> SincResampler::create(
    std::uint32_t in_rate, std::uint32_t out_rate, std::size_t channels,
    std::size_t chunk_frames) {
  if (in_rate == 0 || out_rate == 0 || channels == 0 || chunk_frames == 0) {
    return tl::unexpected(CaptureError::backend(
        "constructing the sinc resampler failed: rates, channels and chunk size must be positive"));
  }
  std::unique_ptr<SincResampler> r(new SincResampler());
  const double ratio = static_cast<double>(out_rate) / in_rate;
  r->channels_ = channels;
  r->chunk_frames_ = chunk_frames;
  // Callers size their output from these bounds, since run() does not check for room. For 16 kHz
  // to 48 kHz with chunks of 320 frames, a call gets 960 + 10 = 970, and a flush 970 + 195 + 2 =
  // 1167 for the look-ahead it releases.
  r->max_output_frames_ = static_cast<std::size_t>(static_cast<double>(chunk_frames) * ratio + 10.0);
  r->max_flush_frames_ = r->max_output_frames_ + static_cast<std::size_t>(std::ceil((kAfter + 1) * ratio)) + 2;
  // In lowest terms, each output advances step_num_ / step_den_ input frames. 44100 to 48000 has a
  // divisor of 300, giving 147 / 160; 48000 to 16000 gives 3 / 1.
  const std::uint64_t g = std::gcd<std::uint64_t>(in_rate, out_rate);
  r->step_num_ = in_rate / g;
  r->step_den_ = out_rate / g;

  // The kernel, sampled 128 times per input sample over 128 taps, centred.
  const double fc = ratio < 1.0 ? kCutoff * ratio : kCutoff;
  const std::size_t total = kTaps * kOver;
  std::vector<double> y(total + kOver + 1, 0.0);
  double sum = 0.0;
  for (std::size_t x = 0; x < total; ++x) {
    const double phase = 2.0 * M_PI * static_cast<double>(x) / static_cast<double>(total);
    double w = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) -
               0.01168 * std::cos(3 * phase);
    // The window is a four-term Blackman-Harris. Squaring it lowers the side lobes further, at the
    // price of a wider transition band.
    w *= w;
    const double u = (static_cast<double>(x) - static_cast<double>(total / 2)) / kOver;
    y[x] = w * sinc(u * fc);
    sum += y[x];
  }
  // One output uses every 128th table point, so dividing by the sum and multiplying by 128 makes
  // its taps add up to about 1, and a constant signal keeps its level.
  const double norm = static_cast<double>(kOver) / sum;
  // Tap k of row q weighs input frame m0 - 63 + k for an output at m0 + q/128:
  // kernel offset u = q/128 + 63 - k, table index (127 - k) x 128 + q.
  r->rows_.assign((kOver + 1) * kTaps, 0.0f);
  // There are 129 rows, one more than the positions per frame, so that interpolation from row 127
  // has a row q + 1 to read. The last row's first tap lies just past the table and is zero.
  for (std::size_t q = 0; q <= kOver; ++q) {
    for (std::size_t k = 0; k < kTaps; ++k) {
      const std::size_t idx = (kTaps - 1 - k) * kOver + q;
      r->rows_[q * kTaps + k] = static_cast<float>(idx < total ? y[idx] * norm : 0.0);
    }
  }
  // With few phases, each possible fraction gets a finished kernel. For 147 / 160 there are 160:
  // rem = 3 gives scaled = 384, so q = 2 and t = 64 / 160 = 0.4 between rows 2 and 3.
  if (r->step_den_ <= kMaxPhases) {
    r->phases_.assign(r->step_den_ * kTaps, 0.0f);
    for (std::uint64_t rem = 0; rem < r->step_den_; ++rem) {
      const std::uint64_t scaled = rem * kOver;
      const std::size_t q = static_cast<std::size_t>(scaled / r->step_den_);
      const double t = static_cast<double>(scaled % r->step_den_) / r->step_den_;
      for (std::size_t k = 0; k < kTaps; ++k) {
        const double a = r->rows_[q * kTaps + k], b = r->rows_[(q + 1) * kTaps + k];
        r->phases_[rem * kTaps + k] = static_cast<float>(a + (b - a) * t);
      }
    }
  }
  // History of 63 zero frames before the first input, then room for a chunk,
  // the look-ahead and a flush's padding.
  const std::size_t cap = static_cast<std::size_t>(kBefore) + 2 * chunk_frames + 4 * kTaps;
  // feed() writes without a bounds check, so this capacity must cover the history kept by run(), a
  // full chunk and the zeros of a flush together.
  r->buf_.assign(channels, std::vector<float>(cap, 0.0f));
  // base_ is the stream index of the first buffered frame. Starting at -63 puts input frame 0 in
  // slot 63, so the first output finds its earlier taps as silence.
  r->base_ = -kBefore;
  r->len_ = static_cast<std::size_t>(kBefore);
  return r;
}

SincResampler::~SincResampler() = default;

// Appends frames to each channel's buffer; a null input appends silence. len_ moves only after the
// loop because all channels write at the same offset.
void SincResampler::feed(const float* in, std::size_t frames) {
  for (std::size_t c = 0; c < channels_; ++c) {
    float* dst = buf_[c].data() + len_;
    if (in == nullptr) {
      std::fill(dst, dst + frames, 0.0f);
      continue;
    }
    if (channels_ == 1) {
      std::memcpy(dst, in, frames * sizeof(float));
      continue;
    }
    const float* src = in + c;
    for (std::size_t i = 0; i < frames; ++i) dst[i] = src[i * channels_];
  }
  len_ += frames;
}

// The hot loop is built three times: for x86-64-v4 (AVX-512), x86-64-v3
// (AVX2 + FMA) and the baseline; the loader picks the one the CPU runs. Not
// under ThreadSanitizer: its runtime is not up yet when the loader asks.
#if defined(__SANITIZE_THREAD__)
#define QM_HOT_CLONES
#else
#define QM_HOT_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
// Writes outputs until the next one lacks input, then drops the history no longer needed, and
// returns the number of frames per channel. With final set it also stops at real_end_, so trailing
// zeros serve as look-ahead but produce no outputs of their own.
QM_HOT_CLONES
std::size_t SincResampler::run(float* out, bool final) {
  const std::int64_t end = base_ + static_cast<std::int64_t>(len_);
  std::size_t n = 0;
  const float inv_den = 1.0f / static_cast<float>(step_den_);
  // With a denominator of 1 the fraction stays zero, so the first kernel fits each output and rem_
  // needs no update here. Equal rates take this path too, with a step of 1.
  if (step_den_ == 1) {
    // Integer decimation: one kernel, outputs `step` frames apart, four at a time.
    const std::int64_t step = static_cast<std::int64_t>(step_num_);
    const float* h = phases_.data();
    const std::int64_t limit = final ? std::min(end - kAfter, real_end_) : end - kAfter;
    // The fourth output of the group must also have its look-ahead, hence 3 * step. Up to three
    // remaining outputs are left to the loop below.
    while (m0_ + 3 * step < limit) {
      const std::size_t start = static_cast<std::size_t>(m0_ - kBefore - base_);
      for (std::size_t c = 0; c < channels_; ++c) {
        dot128x4(buf_[c].data() + start, static_cast<std::size_t>(step), h, out + n * channels_ + c,
                 channels_);
      }
      n += 4;
      m0_ += 4 * step;
    }
  }
  // An output needs frame m0_ + 64 in the buffer. Starting from m0_ = 0 with 960 frames at step 3,
  // the last position is 894, so 299 frames come out rather than 320; the rest follow with later
  // input or the flush.
  while (m0_ + kAfter < end && (!final || m0_ < real_end_)) {
    const std::size_t start = static_cast<std::size_t>(m0_ - kBefore - base_);
    float* o = out + n * channels_;
    if (!phases_.empty()) {
      const float* h = phases_.data() + rem_ * kTaps;
      for (std::size_t c = 0; c < channels_; ++c) o[c] = dot128(buf_[c].data() + start, h);
    } else {
      // Used when there are too many phases to store, as for 44101 to 48000, whose denominator is
      // 48000. It blends two filtered values instead of two kernels, which takes two dot products
      // per channel.
      const std::uint64_t scaled = rem_ * kOver;
      const std::size_t q = static_cast<std::size_t>(scaled / step_den_);
      const float t = static_cast<float>(scaled % step_den_) * inv_den;
      const float* h0 = rows_.data() + q * kTaps;
      for (std::size_t c = 0; c < channels_; ++c) {
        const float a = dot128(buf_[c].data() + start, h0);
        const float b = dot128(buf_[c].data() + start, h0 + kTaps);
        o[c] = a + (b - a) * t;
      }
    }
    ++n;
    // Whole-number arithmetic keeps the position exact over any length of stream. At 147 / 160
    // from zero, rem_ is first 147 with m0_ unchanged, then 294, which moves m0_ by 1 and leaves
    // 134.
    rem_ += step_num_;
    m0_ += static_cast<std::int64_t>(rem_ / step_den_);
    rem_ %= step_den_;
  }
  // Keep only what the next output still needs.
  const std::int64_t keep_from = std::min(m0_ - kBefore, end);
  if (keep_from > base_) {
    const std::size_t drop = static_cast<std::size_t>(keep_from - base_);
    for (auto& b : buf_) std::memmove(b.data(), b.data() + drop, (len_ - drop) * sizeof(float));
    len_ -= drop;
    base_ = keep_from;
  }
  return n;
}

// Reads exactly chunk_frames_ frames from in, and out needs room for max_output_frames_ frames.
std::size_t SincResampler::process(const float* in, float* out) {
  feed(in, chunk_frames_);
  real_end_ = base_ + static_cast<std::int64_t>(len_);
  return run(out, false);
}

// Ends the stream with up to one chunk of real input; a larger count is cut to the chunk size. out
// needs room for max_flush_frames_ frames.
std::size_t SincResampler::process_partial(const float* in, std::size_t real_frames, float* out) {
  real_frames = std::min(real_frames, chunk_frames_);
  feed(in, real_frames);
  real_end_ = base_ + static_cast<std::int64_t>(len_);
  // Zeros after the real input give the last outputs their look-ahead.
  feed(nullptr, static_cast<std::size_t>(kAfter) + 1);
  const std::size_t n = run(out, true);
  // The stream ends here: later input starts after silence, on the same timeline.
  base_ = real_end_ - kBefore;
  // Clears the old audio so that it cannot ring into what comes next. m0_ and rem_ are left alone,
  // and m0_ is already at or past real_end_, so the next window starts inside the new buffer.
  for (auto& b : buf_) std::fill(b.begin(), b.begin() + kBefore, 0.0f);
  len_ = static_cast<std::size_t>(kBefore);
  return n;
}

std::size_t ChunkedResampler::chunk_frames_for(std::uint32_t in_rate) {
  const std::size_t f = in_rate / 50;
  // Blocks last a fiftieth of a second, with a floor of 64 frames for low rates: 8000 Hz gives
  // 160, while 2000 Hz would give 40 and gets 64.
  return f >= 65 ? f : 64;
}

tl::expected<ChunkedResampler, CaptureError> ChunkedResampler::create(std::uint32_t in_rate,
                                                                      std::uint32_t out_rate,
                                                                      std::size_t channels) {
  auto r = SincResampler::create(in_rate, out_rate, channels, chunk_frames_for(in_rate));
  if (!r) return tl::unexpected(r.error());
  ChunkedResampler c;
  c.resampler_ = std::move(*r);
  const std::size_t chunk = c.resampler_->chunk_frames();
  c.input_.reserve(channels * chunk * 4);
  // Sized for a flush, the larger of the two bounds, so process() and flush() can share it without
  // resizing.
  c.output_.assign(channels * c.resampler_->max_flush_frames(), 0.0f);
  return c;
}

tl::expected<std::size_t, CaptureError> ChunkedResampler::process(std::vector<float>& destination) {
  const std::size_t ch = resampler_->channels();
  const std::size_t block = ch * resampler_->chunk_frames();
  std::size_t total = 0, pos = 0;
  while (input_.size() - pos >= block) {
    const std::size_t o = resampler_->process(input_.data() + pos, output_.data());
    destination.insert(destination.end(), output_.begin(),
                       output_.begin() + static_cast<std::ptrdiff_t>(o * ch));
    total += o;
    pos += block;
  }
  // The used blocks are erased once after the loop, not block by block, so the remainder is moved
  // to the front a single time.
  if (pos > 0) input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos));
  return total;
}

tl::expected<std::size_t, CaptureError> ChunkedResampler::flush(std::vector<float>& destination) {
  const std::size_t ch = resampler_->channels();
  // Call process() first, so that less than a block is waiting: the resize below would cut off
  // anything longer. An incomplete frame at the end is not counted and is discarded.
  const std::size_t p = input_.size() / ch;
  // Even without new input, the resampler can still owe outputs that were waiting for look-ahead,
  // so an empty input alone is no reason to stop.
  if (p == 0 && !resampler_->has_pending()) return std::size_t{0};
  input_.resize(ch * resampler_->chunk_frames(), 0.0f);
  const std::size_t o = resampler_->process_partial(input_.data(), p, output_.data());
  destination.insert(destination.end(), output_.begin(),
                     output_.begin() + static_cast<std::ptrdiff_t>(o * ch));
  input_.clear();
  return o;
}

}  // namespace marlune
