#pragma once
// The chunk ring: finished chunks from the intake thread (the one producer)
// to the thread that takes the session's chunks (the one consumer). It never
// refuses a chunk and never makes the producer wait: when full it drops the
// oldest chunk, counts the drop, and flags the next chunk the consumer takes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "marlune/core/types.h"

namespace marlune {

namespace detail {
struct ChunkRingShared {
  explicit ChunkRingShared(std::uint64_t capacity) : capacity(capacity), slots(capacity) {}
  std::mutex lock;
  alignas(128) std::uint64_t head = 0;  // read position, 0 .. 2C-1
  alignas(128) std::uint64_t tail = 0;  // write position, 0 .. 2C-1
  std::uint64_t capacity;
  std::vector<AudioChunk> slots;
  alignas(128) std::atomic<std::uint64_t> eviction_count{0};
};
}  // namespace detail

struct DroppedChunk {
  AudioChunk chunk;
  std::uint64_t eviction_count;
};

struct PushResult {
  bool dropped = false;
  std::uint64_t eviction_count = 0;
};

class ChunkRingProducer {
 public:
  // Returns the dropped (oldest) chunk with the count of this push, if one was dropped.
  std::optional<DroppedChunk> push(AudioChunk chunk);
  // The same push; a dropped chunk is freed at once.
  PushResult push_counting(AudioChunk chunk);
  std::uint64_t eviction_count() const;

 private:
  friend std::pair<ChunkRingProducer, class ChunkRingConsumer> chunk_ring(std::uint64_t);
  explicit ChunkRingProducer(std::shared_ptr<detail::ChunkRingShared> s) : s_(std::move(s)) {}
  std::optional<AudioChunk> push_locked(AudioChunk& chunk, std::uint64_t& count);
  std::shared_ptr<detail::ChunkRingShared> s_;
};

class ChunkRingConsumer {
 public:
  std::optional<AudioChunk> pop();
  std::uint64_t seen() const { return seen_; }

 private:
  friend std::pair<ChunkRingProducer, ChunkRingConsumer> chunk_ring(std::uint64_t);
  explicit ChunkRingConsumer(std::shared_ptr<detail::ChunkRingShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChunkRingShared> s_;
  std::uint64_t seen_ = 0;
};

// A new ring of `capacity` chunks (0 is raised to 1).
std::pair<ChunkRingProducer, ChunkRingConsumer> chunk_ring(std::uint64_t capacity);

}  // namespace marlune
