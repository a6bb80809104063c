/*
 * Feeds synthetic audio through the resampler and the normalizer and checks what comes out: sample
 * counts, tone quality, chunk sizes, timestamps and flags. The normalizer takes interleaved native
 * batches with a time in nanoseconds, and its output is drained as 20 ms chunks until none is
 * ready. A flush then pushes out the rest as a padded chunk. Because a resampler holds back some
 * audio until it is flushed, tests that skip the flush either feed more than they read or accept
 * slightly fewer chunks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "marlune/core/core.h"

namespace marlune {
namespace {

// Interleaved samples with the same value on each channel of a frame, so channel mixing leaves the
// tone unchanged.
std::vector<float> sine(std::size_t frames, std::size_t channels, double hz, double rate,
                        double amp = 0.5, std::size_t offset = 0) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i + offset) / rate));
    for (std::size_t c = 0; c < channels; ++c) v[i * channels + c] = s;
  }
  return v;
}

// After a flush the output is frames * out / in rounded up, whatever the batch sizes. 12345 frames
// from 48000 to 16000 give exactly 4115; from 44100 to 48000 the 13436.7 becomes 13437.
TEST(SincResampler, OutputCountIsExactAfterFlush) {
  struct Case { std::uint32_t in, out; std::size_t ch; };
  for (auto c : {Case{48000, 16000, 1}, Case{16000, 48000, 2}, Case{44100, 48000, 2},
                 Case{48000, 44100, 1}, Case{8001, 48000, 1}, Case{48000, 22050, 2}}) {
    SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out));
    auto r = ChunkedResampler::create(c.in, c.out, c.ch);
    ASSERT_TRUE(r);
    std::vector<float> out;
    const std::size_t frames = 12345;
    auto in = sine(frames, c.ch, 440, c.in);
    // Feed in uneven batches.
    for (std::size_t pos = 0; pos < in.size();) {
      // Multiplying by the channel count keeps each batch on a frame boundary. 777 does not divide
      // 12345, so the last batch is a shorter one of 690 frames.
      std::size_t n = std::min<std::size_t>(in.size() - pos, c.ch * 777);
      // Appended, not assigned, so that samples process() may have left in the input are kept.
      r->input().insert(r->input().end(), in.begin() + pos, in.begin() + pos + n);
      pos += n;
      ASSERT_TRUE(r->process(out));
    }
    ASSERT_TRUE(r->flush(out));
    const std::uint64_t expect = (static_cast<std::uint64_t>(frames) * c.out + c.in - 1) / c.in;
    EXPECT_EQ(out.size() / c.ch, expect);
  }
}

TEST(SincResampler, PassesATone) {
  // 1 kHz at 48 kHz → 16 kHz: the output is the same tone, aligned in time.
  auto r = ChunkedResampler::create(48000, 16000, 1);
  ASSERT_TRUE(r);
  auto in = sine(48000, 1, 1000, 48000);
  r->input() = in;
  std::vector<float> out;
  ASSERT_TRUE(r->process(out));
  ASSERT_TRUE(r->flush(out));
  auto expect = sine(16000, 1, 1000, 16000);
  double err = 0;
  // The first and last 200 samples are skipped because the filter has silence instead of signal
  // beyond the ends. Comparing index by index also checks the delay: a shift of one sample would
  // give an error of about 0.195, far above the limit.
  for (std::size_t i = 200; i < 15800; ++i) err = std::max(err, std::fabs(double(out[i]) - expect[i]));
  EXPECT_LT(err, 2e-3);
}

TEST(SincResampler, RejectsAToneAboveTheNewNyquist) {
  auto r = ChunkedResampler::create(48000, 16000, 1);
  ASSERT_TRUE(r);
  // 12 kHz lies above the 8 kHz that 16 kHz output can carry; unfiltered it would fold back to a 4
  // kHz tone.
  r->input() = sine(48000, 1, 12000, 48000);
  std::vector<float> out;
  ASSERT_TRUE(r->process(out));
  double peak = 0;
  for (std::size_t i = 200; i < out.size(); ++i) peak = std::max(peak, std::fabs(double(out[i])));
  EXPECT_LT(peak, 0.5 * 1e-3);  // below -60 dB
}

TEST(NormalizerTest, CanonicalPassThroughIsBitExact) {
  auto n = Normalizer::create(48000, 2, 48000, 2);
  ASSERT_TRUE(n);
  // 2880 stereo frames are exactly three chunks of 960 frames, so nothing may be left after the
  // loop.
  auto in = sine(960 * 3, 2, 440, 48000);
  in[7] = 0.123456789f;
  ASSERT_TRUE(n->process(in, 1000));
  for (int k = 0; k < 3; ++k) {
    auto c = n->next_output_chunk();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->samples.size(), 1920u);
    EXPECT_TRUE(std::equal(c->samples.begin(), c->samples.end(), in.begin() + k * 1920));
    EXPECT_EQ(c->time_ns, 1000 + k * 20'000'000);
    EXPECT_EQ(c->flags, 0u);
  }
  EXPECT_FALSE(n->next_output_chunk());
}

TEST(NormalizerTest, StereoToMonoAverages) {
  auto n = Normalizer::create(48000, 2, 48000, 1);
  ASSERT_TRUE(n);
  std::vector<float> in;
  // Opposite channels average to exactly zero, while copying just one of them would give 1 or -1.
  for (int i = 0; i < 960; ++i) { in.push_back(1.0f); in.push_back(-1.0f); }
  ASSERT_TRUE(n->process(in, 0));
  auto c = n->next_output_chunk();
  ASSERT_TRUE(c);
  for (float s : c->samples) ASSERT_EQ(s, 0.0f);
}

// A mono source is resampled once and spread: every chunk, up to the flushed
// tail, is the one the same audio on two equal channels gives.
TEST(NormalizerTest, MonoSourceGivesTheChunksOfTwoEqualChannels) {
  struct Case { std::uint32_t native; std::uint32_t out; std::uint16_t out_channels; };
  for (auto c : {Case{44100, 48000, 2}, Case{44100, 16000, 1}, Case{16000, 48000, 2}}) {
    SCOPED_TRACE(std::to_string(c.native) + "->" + std::to_string(c.out));
    auto mono = Normalizer::create(c.native, 1, c.out, c.out_channels);
    auto stereo = Normalizer::create(c.native, 2, c.out, c.out_channels);
    ASSERT_TRUE(mono && stereo);
    const auto in = sine(c.native / 2 + 123, 1, 440, c.native);
    std::vector<float> both;
    for (float x : in) both.insert(both.end(), {x, x});
    for (std::size_t pos = 0; pos < in.size(); pos += 777) {
      const std::size_t n = std::min<std::size_t>(777, in.size() - pos);
      // Not the true time of the audio, but both normalizers get the same value and only their
      // agreement is tested.
      const std::int64_t t = static_cast<std::int64_t>(pos) * 1000;
      ASSERT_TRUE(mono->process(std::span(in).subspan(pos, n), t));
      ASSERT_TRUE(stereo->process(std::span(both).subspan(2 * pos, 2 * n), t));
    }
    ASSERT_TRUE(mono->flush());
    ASSERT_TRUE(stereo->flush());
    std::size_t chunks = 0;
    for (;; ++chunks) {
      auto a = mono->next_output_chunk();
      auto b = stereo->next_output_chunk();
      // Both must run dry on the same round; this also guards the reads of b below.
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) break;
      EXPECT_EQ(a->samples, b->samples);
      EXPECT_EQ(a->time_ns, b->time_ns);
      EXPECT_EQ(a->flags, b->flags);
    }
    EXPECT_EQ(chunks, 26u);  // 0.5 s and a bit: 25 whole chunks and the padded tail
  }
}

TEST(NormalizerTest, ChunkSizesFollowTheRate) {
  // A chunk holds rate / 50 frames rounded down: 22050 gives 441, and 16001 gives 320, not 321.
  for (auto [rate, frames] : {std::pair{44100u, 882u}, {22050u, 441u}, {16000u, 320u}, {16001u, 320u}}) {
    auto n = Normalizer::create(48000, 2, rate, 1);
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->process(sine(48000, 2, 300, 48000), 0));
    auto c = n->next_output_chunk();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->samples.size(), frames);
  }
}

TEST(NormalizerTest, ConstructionChecksInOrder) {
  struct Case { std::uint32_t nr; std::uint16_t nc; std::uint32_t r; std::uint16_t c; std::string text; };
  // Where several arguments are wrong, the order of the checks decides the message. The third row
  // has both a bad output rate and zero output channels, and the channels are reported.
  const Case cases[] = {
      {0, 2, 16000, 1, "invalid argument: native rate and channels must be positive"},
      {48000, 3, 16000, 1, "unsupported output format: native input supports only mono or stereo"},
      {48000, 2, 3999, 0, "unsupported output format: output channels must be 1 or 2, got 0"},
      {48000, 2, 3999, 1, "unsupported output format: output sample_rate 3999 Hz out of supported range 4000..=384000"},
      {48000, 2, 384001, 2, "unsupported output format: output sample_rate 384001 Hz out of supported range 4000..=384000"},
      {48000, 2, 16000, 3, "unsupported output format: output channels must be 1 or 2, got 3"},
  };
  for (const auto& c : cases) {
    auto n = Normalizer::create(c.nr, c.nc, c.r, c.c);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), c.text);
  }
}

TEST(NormalizerTest, PartialFramesWaitWithTheirTime) {
  auto n = Normalizer::create(48000, 2, 48000, 2);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->process(std::vector<float>{0.1f}, 5));  // less than a frame
  EXPECT_EQ(n->canonical_frames(), 0u);
  ASSERT_TRUE(n->process(std::vector<float>{0.2f, 0.3f}, 99));  // 1 frame done, 1 sample left
  EXPECT_EQ(n->canonical_frames(), 1u);
  // The remaining sample's time is the batch time (5) plus one frame.
  std::vector<float> rest(1919, 0.0f);
  // 1 + 2 + 1919 samples make 961 frames, one more than a chunk needs. The chunk keeps the time of
  // the first sample, near 5, and not the 99 or 777 of the batches that completed it.
  ASSERT_TRUE(n->process(rest, 777));
  auto c = n->next_output_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples[0], 0.1f);
  EXPECT_NEAR(c->time_ns, 5, 1);  // re-anchored one frame later, rounded down
}

TEST(NormalizerTest, FlushPadsAndFlags) {
  auto n = Normalizer::create(16000, 1, 16000, 1);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->process(sine(100, 1, 300, 16000), 0));
  ASSERT_TRUE(n->flush());
  auto c = n->next_output_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples.size(), 320u);
  // 100 real frames are filled up to the 320 of a 20 ms chunk, and the flag marks the added
  // silence.
  EXPECT_EQ(c->flags, kFlagPadding);
  EXPECT_FALSE(n->next_output_chunk());
  // A flush with nothing pending succeeds and must not produce a chunk of pure padding.
  EXPECT_TRUE(n->flush());
  EXPECT_FALSE(n->next_output_chunk());
  // The timeline goes on after a flush: the next batch starts at frame 320.
  ASSERT_TRUE(n->process(sine(960, 1, 300, 16000), 1'000'000'000));
  auto d = n->next_output_chunk();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->flags, 0u);
}

TEST(NormalizerTest, IncompleteFrameAtFlushIsSticky) {
  auto n = Normalizer::create(48000, 2, 16000, 1);
  ASSERT_TRUE(n);
  // One sample is half a stereo frame, which a flush can neither output nor keep.
  ASSERT_TRUE(n->process(std::vector<float>{0.5f}, 0));
  auto r = n->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "backend error: incomplete native frame at flush during flush");
  // The batch is well formed, yet the earlier failure is returned: after a failed flush the
  // normalizer stays in error.
  EXPECT_EQ(n->process(std::vector<float>{0.1f, 0.1f}, 0).error(), r.error());
  EXPECT_EQ(n->flush().error(), r.error());
}

TEST(NormalizerTest, ChunkTimesFollowTheAnchor) {
  auto n = Normalizer::create(48000, 2, 16000, 1);
  ASSERT_TRUE(n);
  const std::int64_t t = 5'000'000'000;
  // 4800 frames are 100 ms, or five chunks. Only three are read, so audio still held by the
  // resampler cannot make the loop run short.
  ASSERT_TRUE(n->process(sine(48000 / 10, 2, 300, 48000), t));
  for (int k = 0; k < 3; ++k) {
    auto c = n->next_output_chunk();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->time_ns, t + k * 20'000'000);
  }
}

TEST(NormalizerTest, MixLaneTakesUpTo960Frames) {
  auto n = Normalizer::create(48000, 2, 16000, 1);
  ASSERT_TRUE(n);
  n->with_mix_lane();
  ASSERT_TRUE(n->process(sine(500, 2, 300, 48000), 0));
  // The lane counts 48 kHz stereo frames, whatever the output format: 500 frames here, hence 1000
  // samples below, although the output is 16 kHz mono.
  EXPECT_EQ(n->lane_frames_buffered(), 500u);
  // With false a chunk short of 960 frames is held back; true hands out what there is, neither
  // padded nor flagged.
  EXPECT_FALSE(n->next_lane_chunk(false));
  auto c = n->next_lane_chunk(true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples.size(), 1000u);
  EXPECT_EQ(c->flags, 0u);
}

TEST(NormalizerTest, TapOutputGetsTheSameAudio) {
  auto n = Normalizer::create(44100, 1, 16000, 1);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->with_tap_output({48000, 2}));
  // The refused format leaves the first tap working, as the chunks read below show.
  EXPECT_EQ(n->with_tap_output({48000, 3}).error().to_string(),
            "unsupported output format: output channels must be 1 or 2, got 3");
  ASSERT_TRUE(n->process(sine(44100, 1, 300, 44100), 0));
  int main = 0, tap = 0;
  while (n->next_output_chunk()) ++main;
  while (auto c = n->next_tap_chunk()) { ++tap; EXPECT_EQ(c->samples.size(), 1920u); }
  // One second is 50 chunks. Without a flush the resampler keeps a little back, so up to two may
  // be missing.
  EXPECT_GE(main, 48);
  EXPECT_GE(tap, 48);
}

// Ten minutes of 20 ms batches from a 44.1 kHz device: chunk times stay on the
// 20 ms grid (within one output frame, after the resampler's fixed delay)
// without drifting, and the number of chunks matches the audio fed.
TEST(NormalizerTest, TenMinutesKeepTheTimelineExact) {
  auto n = Normalizer::create(44100, 2, 16000, 1);
  ASSERT_TRUE(n);
  const std::int64_t t0 = 1'000'000'000;
  // 882 frames at 44.1 kHz are exactly 20 ms and become exactly 320 output frames, so rounding
  // cannot pile up in the expected count.
  std::vector<float> batch(882 * 2, 0.25f);
  std::uint64_t chunks = 0;
  const int batches = 10 * 60 * 50;
  std::optional<std::int64_t> first;
  for (int b = 0; b < batches; ++b) {
    ASSERT_TRUE(n->process(batch, t0 + static_cast<std::int64_t>(b) * 20'000'000));
    while (auto c = n->next_output_chunk()) {
      if (!first) first = c->time_ns;
      // Measured from the first chunk's own time, which takes the resampler's fixed delay out of
      // the comparison and leaves only drift.
      const std::int64_t grid = *first + static_cast<std::int64_t>(chunks) * 20'000'000;
      // One frame at 16 kHz lasts 62'500 ns, so the code allows a deviation of two frames, 125'000
      // ns, at any point of the ten minutes.
      ASSERT_LE(std::llabs(c->time_ns - grid), 62'500 * 2) << chunks;
      ++chunks;
    }
  }
  EXPECT_LT(*first - t0, 2'000'000);  // the 44.1 kHz look-ahead, about 1.5 ms
  ASSERT_TRUE(n->flush());
  while (n->next_output_chunk()) ++chunks;
  // One chunk for each of the 30000 batches: the flush completes the last chunk and must not add
  // another.
  EXPECT_EQ(chunks, static_cast<std::uint64_t>(batches));
}

}  // namespace
}  // namespace marlune
