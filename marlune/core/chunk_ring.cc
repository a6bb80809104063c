/*
 * Passes finished chunks between two handles that share one mutex-guarded slot array. A push into
 * a full ring moves the oldest chunk out and raises a shared drop count. The push stamps that
 * count into its chunk, and a pop compares it with the count it last saw to detect a gap.
 */
#include "marlune/core/chunk_ring.h"

#include <algorithm>

namespace marlune {

std::pair<ChunkRingProducer, ChunkRingConsumer> chunk_ring(std::uint64_t capacity) {
  auto shared = std::make_shared<detail::ChunkRingShared>(std::max<std::uint64_t>(capacity, 1));
  return {ChunkRingProducer(shared), ChunkRingConsumer(shared)};
}

// The caller must hold the lock. With capacity 4, head 1 and tail 5, 12 + 1 - 5 = 8 is a multiple
// of 8, so the ring is full; equal positions leave a remainder of 4.
std::optional<AudioChunk> ChunkRingProducer::push_locked(AudioChunk& chunk, std::uint64_t& count) {
  auto& s = *s_;
  const std::uint64_t c = s.capacity;
  // Positions run modulo 2C so that a full ring differs from an empty one.
  const bool full = (3 * c + s.head - s.tail) % (2 * c) == 0;
  if (full) s.eviction_count.fetch_add(1, std::memory_order_relaxed);
  count = s.eviction_count.load(std::memory_order_relaxed);
  chunk.ring_epoch = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu));
  std::optional<AudioChunk> dropped;
  if (full) {
    // Head and tail share a slot here, so the old chunk must leave before the new one is stored.
    dropped = std::move(s.slots[s.head % c]);
    s.head = (s.head + 1) % (2 * c);
  }
  s.slots[s.tail % c] = std::move(chunk);
  s.tail = (s.tail + 1) % (2 * c);
  return dropped;
}

std::optional<DroppedChunk> ChunkRingProducer::push(AudioChunk chunk) {
  std::uint64_t count = 0;
  std::optional<AudioChunk> dropped;
  {
    std::lock_guard g(s_->lock);
    dropped = push_locked(chunk, count);
  }
  if (!dropped) return std::nullopt;
  return DroppedChunk{std::move(*dropped), count};
}

// The dropped chunk is destroyed on return, after the lock is released.
PushResult ChunkRingProducer::push_counting(AudioChunk chunk) {
  std::uint64_t count = 0;
  std::optional<AudioChunk> dropped;
  {
    std::lock_guard g(s_->lock);
    dropped = push_locked(chunk, count);
  }
  return {dropped.has_value(), count};
}

std::uint64_t ChunkRingProducer::eviction_count() const {
  return s_->eviction_count.load(std::memory_order_relaxed);
}

std::optional<AudioChunk> ChunkRingConsumer::pop() {
  auto& s = *s_;
  std::lock_guard g(s.lock);
  if (s.head == s.tail) return std::nullopt;
  const std::uint64_t c = s.capacity;
  AudioChunk chunk = std::move(s.slots[s.head % c]);
  s.head = (s.head + 1) % (2 * c);
  std::uint64_t count = s.eviction_count.load(std::memory_order_relaxed);
  // Several drops between two pops give one flag.
  if (count != seen_) {
    chunk.flags |= kFlagDiscontinuity;
    seen_ = count;
  }
  return chunk;
}

}  // namespace marlune
