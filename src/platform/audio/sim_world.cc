// The simulated sound system: the scripting side (add, remove, defaults,
// sessions, failures) that tests drive.
#include <algorithm>
#include <cmath>

#include "platform/audio/internal/sim_state.h"

namespace audio {

// Owns the simulated system's state and gives tests the means to change it. Each setter takes the
// state's mutex, and the endpoint layer reads the result on its next call; changes that a blocked
// call may wait for also notify the condition variable. Advancing the clock drives the rest: its
// hook makes the packets that have fallen due and then wakes the waiters.
SimWorld::SimWorld() : state_(std::make_unique<State>()) {
  state_->clock = &clock_;
  clock_.on_advance_ = [this] {
    {
      std::lock_guard lk(state_->mu);
      // SimClock::advance runs this hook after letting go of its own mutex, so reading the clock
      // here cannot block on it.
      state_->generate();
    }
    // Outside the lock: the woken owners do not at once block on it again.
    state_->cv.notify_all();
  };
}

// Defined here, where State is complete, as unique_ptr needs to delete it.
SimWorld::~SimWorld() = default;

std::shared_ptr<SimWorld> SimWorld::create() {
  std::shared_ptr<SimWorld> w(new SimWorld());
  SimEndpointSpec p;
  p.id = sim::kProcessId;
  p.name = "process loopback";
  p.direction = Direction::Render;
  p.mix_format = sim::kProcessFormat;
  // Added from the start, so process loopback opens and process_source find their endpoint without
  // a script.
  w->add(p);
  return w;
}

SimEndpoint& SimWorld::add(SimEndpointSpec spec) {
  std::lock_guard lk(state_->mu);
  // Copied first, because the spec is moved from before the id is last used.
  auto id = spec.id;
  auto& e = state_->eps[id];
  // Adding a known id starts its record afresh, with an empty queue, zero counts and a new handle,
  // so use the reference returned here and not an older one. Its place in the listing stays.
  e = sim::EndpointData{};
  e.spec = std::move(spec);
  e.handle.reset(new SimEndpoint(this, e.spec));
  if (std::find(state_->order.begin(), state_->order.end(), id) == state_->order.end())
    state_->order.push_back(id);
  return *e.handle;
}

SimEndpoint& SimWorld::endpoint(const std::string& id) {
  std::lock_guard lk(state_->mu);
  return *state_->ep(id).handle;
}

SimEndpoint& SimWorld::process_source() { return endpoint(sim::kProcessId); }

void SimWorld::remove(const std::string& id) {
  std::lock_guard lk(state_->mu);
  auto& e = state_->ep(id);
  // The record is kept, so open streams and test handles can still look it up; the raised serial
  // marks the streams opened until now.
  e.present = false;
  e.failure = AudioError::make(ErrorKind::DeviceLost, "stream", "the endpoint was removed");
  e.failure_serial++;
  state_->cv.notify_all();
}

void SimWorld::set_default(Direction d, const std::string& id) {
  std::lock_guard lk(state_->mu);
  // The id is not checked here, so a default may be set before its endpoint is added.
  state_->defaults[d] = id;
}

void SimWorld::set_sessions(Result<std::vector<SessionInfo>> sessions) {
  std::lock_guard lk(state_->mu);
  state_->sessions = std::move(sessions);
}

void SimWorld::set_process_image(std::uint32_t pid, Result<std::string> path) {
  std::lock_guard lk(state_->mu);
  state_->images.insert_or_assign(pid, std::move(path));
}

void SimWorld::set_mic_access(Result<MicAccess> access) {
  std::lock_guard lk(state_->mu);
  state_->mic = std::move(access);
}

void SimWorld::set_capabilities(Capabilities caps) {
  std::lock_guard lk(state_->mu);
  state_->caps = caps;
}

void SimWorld::fail_listing(std::optional<AudioError> e) {
  std::lock_guard lk(state_->mu);
  // Fails both the listing and the default lookup until it is cleared with an empty value; opens
  // are not affected.
  state_->listing_failure = std::move(e);
}

void SimWorld::hold_sessions(bool on) {
  std::lock_guard lk(state_->mu);
  state_->hold_sessions = on;
  // Needed when the hold ends, as list_sessions sleeps on this condition variable.
  state_->cv.notify_all();
}

}  // namespace audio
