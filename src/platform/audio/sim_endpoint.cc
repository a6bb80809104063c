// One scripted endpoint: what a test feeds it and what it reports back.
#include <algorithm>
#include <cmath>

#include "platform/audio/internal/sim_state.h"

namespace audio {

using sim::encode;
using sim::QueuedPacket;

// Lets a test script one endpoint and read back what its streams did. The object holds just a
// world pointer and an id: each call looks up the endpoint's record under the world's mutex, so
// scripts and streams on different threads see the same state. Packets pushed here go into the
// record's queue, from which a capture stream takes them. Calls that can end someone's wait also
// notify the condition variable. The world pointer is plain, so the world must outlive the use of
// this object.
SimEndpoint::SimEndpoint(SimWorld* world, SimEndpointSpec spec) : world_(world), id_(std::move(spec.id)) {}

void SimEndpoint::push(const std::vector<float>& interleaved, std::uint32_t flags) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id_);
  const Format f = s.stream_format(e);
  QueuedPacket q;
  // The vector holds samples of all channels in turn: 1920 samples in stereo are 960 frames. The
  // lower bound of 1 avoids a division by zero.
  q.spec.frames = static_cast<std::uint32_t>(interleaved.size() / std::max<std::uint16_t>(1, f.channels));
  q.spec.bytes = encode(interleaved, f.encoding);
  q.spec.flags = flags | (e.gap ? std::uint32_t{kPacketDiscontinuity} : 0u);
  // The gap mark is used up by one packet, here or in State::generate, whichever comes first.
  e.gap = false;
  q.time_ns = s.now();
  e.queue.push_back(std::move(q));
  s.cv.notify_all();
}

// The packet is queued as given, with no encoding and no gap mark; a pending gap stays for the
// next pushed or generated packet.
void SimEndpoint::push_raw(SimPacketSpec packet) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id_);
  QueuedPacket q;
  q.spec = std::move(packet);
  q.time_ns = s.now();
  e.queue.push_back(std::move(q));
  s.cv.notify_all();
}

void SimEndpoint::push_silent(std::uint32_t frames) {
  SimPacketSpec p;
  p.frames = frames;
  p.flags = kPacketSilent;
  p.null_data = true;
  // push_raw takes the mutex itself, so it must not be held here.
  push_raw(std::move(p));
}

void SimEndpoint::run(SimGenerator gen) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id_);
  e.free_running = true;
  e.gen = std::move(gen);
  // The first packet falls due 20 ms of virtual time from now, and is made when the clock advances
  // while a stream runs. The count of generated frames goes on from earlier runs.
  e.next_due_ns = s.now();
}

void SimEndpoint::halt() {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  // Packets already queued stay, and so does the generator.
  s.ep(id_).free_running = false;
}

void SimEndpoint::stall(bool on) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  // Time keeps running for a stalled endpoint: packets that fall due meanwhile are skipped, not
  // delivered later.
  s.ep(id_).stalled = on;
}

void SimEndpoint::gap_next(bool on) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).gap = on;
}

void SimEndpoint::fail_streams(AudioError e) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& d = s.ep(id_);
  d.failure = std::move(e);
  // Each stream is given the serial of its opening, which tells the streams opened before this
  // failure from later ones.
  d.failure_serial++;
  s.cv.notify_all();
}

void SimEndpoint::fail_next(SimCall call, AudioError e, int times) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  // A new script for the same call replaces the old one: 3 times followed by 1 time leaves 1, not
  // 4.
  s.ep(id_).fail_next.insert_or_assign(call, std::make_pair(std::move(e), times));
}

void SimEndpoint::refuse_opens(int times, AudioError e) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& d = s.ep(id_);
  // Used up by open_capture, one per refused open; open_render does not look at it.
  d.refuse_opens = times;
  d.refuse_error = std::move(e);
}

void SimEndpoint::hold_opens(bool on) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).hold_opens = on;
  s.cv.notify_all();
}

void SimEndpoint::set_format(std::optional<Format> f) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  // Without a format, a capture open that names none fails as unsupported, while a render open
  // falls back to a fixed one.
  s.ep(id_).spec.mix_format = f;
}

void SimEndpoint::set_buffer_frames(std::uint32_t frames) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  // Zero makes later opens derive the size from the sample rate.
  s.ep(id_).spec.buffer_frames = frames;
}

int SimEndpoint::open_count() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).opens;
}

int SimEndpoint::live_streams() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).live;
}

bool SimEndpoint::running() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).running > 0;
}

std::uint64_t SimEndpoint::frames_released() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).released;
}

std::size_t SimEndpoint::queued_packets() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).queue.size();
}

std::optional<CaptureRequest> SimEndpoint::last_request() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).last_request;
}

bool SimEndpoint::wait_drained(std::chrono::milliseconds timeout) const {
  auto& s = world_->state();
  std::unique_lock lk(s.mu);
  // The timeout is real time, not virtual. An already empty queue answers true at once; false
  // means packets were still queued at the end.
  return s.released.wait_for(lk, timeout, [&] { return s.ep(id_).queue.empty(); });
}

bool SimEndpoint::wait_running(bool running, std::chrono::milliseconds timeout) const {
  auto& s = world_->state();
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, timeout, [&] { return (s.ep(id_).running > 0) == running; });
}

}  // namespace audio
