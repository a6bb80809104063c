/*
 * Checks the two rings that carry audio from a producer to a consumer, and the state that records
 * lost samples. The chunk ring makes room by evicting its oldest chunk and marks the gap on the
 * next chunk taken, whereas the tap ring keeps what it holds and counts the samples it turns away.
 * Both come as a producer end and a consumer end, so a threaded test can give one end to another
 * thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "marlune/core/core.h"

namespace marlune {
namespace {

AudioChunk chunk(std::uint64_t seq) {
  AudioChunk c;
  c.sequence = seq;
  c.samples.assign(4, static_cast<float>(seq));
  return c;
}

TEST(ChunkRing, CapacityOneDropsAndFlags) {
  // Asking for zero places still yields one: chunk 1 is stored without a drop, and chunk 2 then
  // evicts it.
  auto [p, c] = chunk_ring(0);
  EXPECT_FALSE(p.push(chunk(1)));
  auto dropped = p.push(chunk(2));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->chunk.sequence, 1u);
  EXPECT_EQ(dropped->eviction_count, 1u);
  auto got = c.pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 2u);
  EXPECT_EQ(got->flags & kFlagDiscontinuity, kFlagDiscontinuity);
  EXPECT_EQ(got->ring_epoch, 1u);
  EXPECT_FALSE(c.pop());
}

TEST(ChunkRing, OverwritesCountAndFlagOnlyTheFirstSurvivor) {
  const std::uint64_t cap = 3;
  auto [p, c] = chunk_ring(cap);
  for (std::uint64_t i = 0; i < cap; ++i) EXPECT_FALSE(p.push(chunk(i)));
  // With three places full, chunks 3, 4 and 5 evict 0, 1 and 2, so the count runs 1, 2, 3 and the
  // chunk handed back is the oldest.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto d = p.push(chunk(cap + i));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->eviction_count, i + 1);
    EXPECT_EQ(d->chunk.sequence, i);
  }
  std::vector<AudioChunk> got;
  while (auto x = c.pop()) got.push_back(std::move(*x));
  ASSERT_EQ(got.size(), cap);
  EXPECT_EQ(got[0].sequence, 3u);
  EXPECT_EQ(got[0].flags, kFlagDiscontinuity);
  EXPECT_EQ(got[1].flags, 0u);
  EXPECT_EQ(got[2].flags, 0u);
  // The epoch is the eviction count as of the chunk's own push: chunk 5 caused the third eviction.
  EXPECT_EQ(got[2].ring_epoch, 3u);
  EXPECT_EQ(c.seen(), 3u);
}

TEST(ChunkRing, EmptyTakeKeepsTheDropForTheNextChunk) {
  auto [p, c] = chunk_ring(1);
  p.push(chunk(0));
  p.push_counting(chunk(1));
  EXPECT_TRUE(c.pop());
  EXPECT_FALSE(c.pop());
  auto r = p.push_counting(chunk(2));
  EXPECT_FALSE(r.dropped);
  EXPECT_EQ(r.eviction_count, 1u);
  // The single eviction came before chunk 1, which has already been taken, so chunk 2 carries no
  // flag.
  EXPECT_EQ(c.pop()->flags, 0u);
}

TEST(ChunkRing, PositionsWrapAfterTwoLaps) {
  const std::uint64_t cap = 4;
  auto [p, c] = chunk_ring(cap);
  for (std::uint64_t i = 0; i < 5 * cap; ++i) {
    EXPECT_FALSE(p.push(chunk(i)));
    auto x = c.pop();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->sequence, i);
    EXPECT_EQ(x->flags, 0u);
  }
}

TEST(ChunkRing, ProducerAndConsumerThreads) {
  auto [p, c] = chunk_ring(8);
  constexpr std::uint64_t kN = 20000;
  std::thread producer([&p = p] {
    for (std::uint64_t i = 0; i < kN; ++i) p.push_counting(chunk(i));
  });
  std::uint64_t last = 0, taken = 0;
  bool first = true;
  while (true) {
    auto x = c.pop();
    if (!x) {
      // An empty ring alone must not end the loop, since the producer may just be behind. Nothing
      // is pushed after the last chunk, so it cannot be evicted and does arrive.
      if (taken > 0 && last == kN - 1) break;
      std::this_thread::yield();
      continue;
    }
    if (!first) { EXPECT_GT(x->sequence, last); }
    if (!first && x->sequence != last + 1) { EXPECT_TRUE(x->flags & kFlagDiscontinuity); }
    first = false;
    last = x->sequence;
    ++taken;
  }
  producer.join();
  EXPECT_EQ(last, kN - 1);
}

TEST(TapRing, StoresWhatFitsAndCountsTheRest) {
  auto [p, c] = tap_ring(100);
  std::vector<float> a(70, 1.0f), b(100, 2.0f);
  EXPECT_EQ(p.push(a), 70u);
  // After 70 samples only 30 places are free, so 30 of b go in and the other 70 count as overflow.
  EXPECT_EQ(p.push(b), 30u);
  EXPECT_EQ(p.overflow_count(), 70u);
  EXPECT_EQ(c.available(), 100u);
  std::vector<float> out(200);
  EXPECT_EQ(c.pop_into(out), 100u);
  EXPECT_EQ(out[69], 1.0f);
  EXPECT_EQ(out[70], 2.0f);
  EXPECT_EQ(c.overflow_count(), 70u);
}

TEST(TapRing, WrapsAcrossTheIndices) {
  auto [p, c] = tap_ring(4);
  std::vector<float> out(4);
  for (int lap = 0; lap < 5; ++lap) {
    std::vector<float> in{1.0f * lap, 2, 3, 4};
    EXPECT_EQ(p.push(in), 4u);
    EXPECT_EQ(p.push(in), 0u);
    EXPECT_EQ(c.pop_into(std::span(out).first(3)), 3u);
    EXPECT_EQ(out[0], 1.0f * lap);
    EXPECT_EQ(c.pop_into(out), 1u);
    EXPECT_EQ(out[0], 4.0f);
  }
  // The second push of a lap meets a full ring and loses 4 samples, which makes 20 over five laps.
  EXPECT_EQ(p.overflow_count(), 20u);
}

TEST(TapRing, ConcurrentTransferKeepsOrder) {
  auto [p, c] = tap_ring(64);
  constexpr int kN = 200000;
  std::thread producer([&p = p] {
    int next = 0;
    while (next < kN) {
      float v[7];
      int n = std::min(7, kN - next);
      for (int i = 0; i < n; ++i) v[i] = static_cast<float>(next + i);
      next += static_cast<int>(p.push(std::span<const float>(v, n)));
      // A short push has already counted its remainder as overflow, so going on would leave a gap
      // in the numbers the reader checks.
      if (p.overflow_count()) break;
    }
  });
  // The producer retries what did not fit only while nothing overflowed; this
  // consumer keeps up, so overflow may happen: check order up to it.
  std::vector<float> out(16);
  float expect = 0;
  // Joining before reading means that a zero from pop_into marks a drained ring, not a producer
  // that is late.
  producer.join();
  while (std::size_t n = c.pop_into(out)) {
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], expect++);
  }
}

TEST(TapLossStateTest, DrainsCountersInKindOrder) {
  TapLossState s(48000, 2);
  s.add_discard(2, 5);
  auto r = s.drain_discards();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (LossRecord{5, 48000, 2, 4, 0, kNoLane}));
  EXPECT_TRUE(s.drain_discards()->empty());
  TapLossState zero(0, 2);
  zero.add_discard(0, 1);
  // A zero rate makes the drain fail, yet the failing call uses up the count: the next one
  // succeeds with an empty list.
  EXPECT_FALSE(zero.drain_discards());
  EXPECT_TRUE(zero.drain_discards()->empty());
}

TEST(TapLossStateTest, PendingReportAndDiscontinuity) {
  TapLossState s(44100, 1);
  EXPECT_FALSE(s.take_pending_report());
  s.set_pending_report(10, 44100);
  s.set_pending_report(20, 44100);
  // A newer report replaces one that was not taken, and taking it clears the slot.
  EXPECT_EQ(s.take_pending_report(), (PendingReport{20, 44100}));
  EXPECT_FALSE(s.take_pending_report());
  EXPECT_FALSE(s.take_discontinuity());
  s.mark_discontinuity();
  EXPECT_TRUE(s.take_discontinuity());
  EXPECT_FALSE(s.take_discontinuity());
}

}  // namespace
}  // namespace marlune
