/*
 * Checks the gate that holds back microphone audio until enough valid samples have come in a row.
 * Batches go into check together with a time; the validator keeps them until a run of valid frames
 * confirms the input, then releases that run and reports what it threw away as startup loss. Input
 * that stays bad fails after a bounded number of frames or a bounded time, and finish settles
 * whatever is still held. The last tests cover building the loss record and refusing native
 * formats that contain a zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "marlune/core/core.h"

namespace marlune {
namespace {

std::vector<float> clean(std::size_t n, float v = 0.1f) { return std::vector<float>(n, v); }

TEST(StartupValidatorTest, CleanBatchConfirmsAtOnce) {
  StartupValidator v(48000, 1);
  auto r = v.check(clean(480), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->samples.size(), 480u);
  EXPECT_EQ(r->first_frame, 0u);
  EXPECT_FALSE(r->startup_loss);
  EXPECT_TRUE(v.confirmed());
}

TEST(StartupValidatorTest, RestOfTheConfirmingBatchIsNotExamined) {
  StartupValidator v(48000, 2);
  auto in = clean(960 + 10);
  // Sample 965 lies in stereo frame 482, past the 480 frames that confirm at 48 kHz, so the NaN
  // goes out with the batch.
  in[965] = std::numeric_limits<float>::quiet_NaN();
  auto r = v.check(in, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->samples.size(), in.size());
  EXPECT_EQ(v.frames_seen(), 485u);
}

TEST(StartupValidatorTest, UncleanSamples) {
  // The range includes both ends: 1.0 and -1.0 pass, while 1.0000001f, the next float above 1,
  // does not. A bad sample is no error by itself, so check still succeeds.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    1.0000001f, -1.5f}) {
    StartupValidator v(100, 1);  // one frame confirms
    auto r = v.check(std::vector<float>{bad}, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(v.confirmed()) << bad;
  }
  for (float ok : {1.0f, -1.0f}) {
    StartupValidator v(100, 1);
    ASSERT_TRUE(v.check(std::vector<float>{ok}, 0));
    EXPECT_TRUE(v.confirmed());
  }
}

TEST(StartupValidatorTest, BrokenRunCountsAsLoss) {
  StartupValidator v(48000, 1);
  auto in = clean(100);
  in.push_back(2.0f);
  auto more = clean(480);
  in.insert(in.end(), more.begin(), more.end());
  auto r = v.check(in, 0);
  ASSERT_TRUE(r);
  // The bad frame also spoils the 100 valid ones before it, giving a loss of 101; the 480 after it
  // form the confirming run.
  EXPECT_EQ(r->startup_loss, 101u);
  EXPECT_EQ(r->first_frame, 101u);
  EXPECT_EQ(r->samples.size(), 480u);
}

TEST(StartupValidatorTest, PartialFrameFails) {
  StartupValidator v(48000, 2);
  EXPECT_EQ(v.check(clean(3), 0).error().to_string(),
            "unsupported output format: microphone startup validation requires a nonzero native "
            "rate and whole interleaved frames; recreate the stream with a valid input format");
}

TEST(StartupValidatorTest, BadInputFailsByFramesOrByTime) {
  StartupValidator by_frames(48000, 1);
  std::vector<float> bad(48000, 5.0f);
  ASSERT_TRUE(by_frames.check(bad, 0));
  // Two batches of 48000 frames reach the limit of 96000 although the time stays at 0.
  auto r = by_frames.check(bad, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(by_frames.frames_seen(), 96000u);
  EXPECT_EQ(r.error().kind(), CaptureErrorKind::Backend);

  StartupValidator by_time(48000, 1);
  ASSERT_TRUE(by_time.check(std::vector<float>{5.0f}, 0));
  EXPECT_FALSE(by_time.check_deadline(1));
  EXPECT_TRUE(by_time.check_deadline(2));
  EXPECT_FALSE(by_time.check(clean(1), 2));

  StartupValidator sparse(48000, 1);
  ASSERT_TRUE(sparse.check(clean(10), 0));
  // Valid samples that are merely too few do not run into the deadline, however late it gets.
  EXPECT_FALSE(sparse.check_deadline(100));
}

TEST(StartupValidatorTest, FinishSettlesWhatIsHeld) {
  StartupValidator a(48000, 1);
  ASSERT_TRUE(a.check(clean(10), 0));
  auto ra = a.finish();
  EXPECT_EQ(ra.samples.size(), 10u);
  EXPECT_EQ(ra.first_frame, 0u);
  EXPECT_FALSE(ra.startup_loss);

  StartupValidator b(48000, 1);
  auto in = std::vector<float>{5.0f};
  auto more = clean(10);
  in.insert(in.end(), more.begin(), more.end());
  ASSERT_TRUE(b.check(in, 0));
  auto rb = b.finish();
  EXPECT_TRUE(rb.samples.empty());
  // A run that follows a rejected frame is not released when unconfirmed: 1 bad and 10 valid
  // frames make 11.
  EXPECT_EQ(rb.startup_loss, 11u);
  EXPECT_TRUE(b.finish().samples.empty());
}

TEST(StartupLoss, RecordAndChecks) {
  EXPECT_FALSE(*startup_loss_record(0, 48000, 2));
  // Five samples are not whole stereo frames, so this fails, whereas a count of zero succeeds with
  // no record.
  EXPECT_FALSE(startup_loss_record(5, 48000, 2));
  auto r = startup_loss_record(6, 48000, 2);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (LossRecord{6, 48000, 2, 6, 0, kNoLane}));
}

TEST(NativeFormatCheck, ZeroOrFailedQueries) {
  EXPECT_EQ(*check_native_format(NativeFormat{48000, 2}), (NativeFormat{48000, 2}));
  auto e = check_native_format(NativeFormat{48000, 0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "backend error: device capture format could not be read; reconnect the device and "
            "retry discovery/open during start; related failure: unsupported output format: "
            "native device format contains a zero rate or channel count");
  auto f = check_native_format(tl::unexpected(CaptureError(CaptureError::DeviceLost{})));
  EXPECT_EQ(f.error().as<CaptureError::Combined>()->secondary, CaptureError(CaptureError::DeviceLost{}));
  EXPECT_FALSE(native_format_hint(NativeFormat{0, 2}));
  EXPECT_TRUE(native_format_hint(NativeFormat{44100, 1}));
}

}  // namespace
}  // namespace marlune
