// Device and process listings, and the factory of the platform backends.

#include <algorithm>
#include <map>

#include "base/ascii.h"
#include "marlune/os/internal/backends.h"

namespace marlune {

using namespace os_detail;

namespace {

// Spells out the ASCII blanks instead of calling std::isspace, which depends on the locale and is
// undefined for a negative char. Bytes of a multi-byte UTF-8 character match none of these, so
// trimming cannot cut one apart.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<std::string> trim_optional_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string process_label(const ProcessInfo& p) {
  auto n = trim(p.name);
  if (!n.empty()) return n;
  if (p.file_name) return *p.file_name;
  return "pid " + std::to_string(p.pid);
}

// Active entries lead; Inactive and Unknown share rank 1 and mix by name. "Zoo" with pid 5 and
// "zoo" with pid 9 tie as names, so the pid decides, which makes the order repeatable once pids
// are unique.
bool process_before(const ProcessInfo& a, const ProcessInfo& b) {
  auto rank = [](ActiveState s) { return s == ActiveState::Active ? 0 : 1; };
  if (rank(a.activity) != rank(b.activity)) return rank(a.activity) < rank(b.activity);
  const auto la = base::ascii_lower(a.name), lb = base::ascii_lower(b.name);
  if (la != lb) return la < lb;  // byte order of the UTF-8 text
  return a.pid < b.pid;
}

// Active outweighs Inactive, which outweighs Unknown, so the order in which a process's sessions
// are merged does not change the result.
ActiveState merge_state(ActiveState a, ActiveState b) {
  if (a == ActiveState::Active || b == ActiveState::Active) return ActiveState::Active;
  if (a == ActiveState::Inactive || b == ActiveState::Inactive) return ActiveState::Inactive;
  return ActiveState::Unknown;
}

// A format that fails here is left out while its device stays listed. The two-channel limit is the
// one check_input_config applies at opening; a six-channel render endpoint keeps its format in the
// list.
std::optional<NativeFormat> usable(const std::optional<audio::Format>& f, bool microphone) {
  if (!f || f->sample_rate_hz == 0 || f->channels == 0) return std::nullopt;
  if (microphone && f->channels > 2) return std::nullopt;
  return NativeFormat{f->sample_rate_hz, f->channels};
}

// Set by list_processes and cleared by the listing thread, so after a timeout it stays set until
// the abandoned thread has finished.
std::atomic<bool> g_process_listing_busy{false};

}  // namespace

std::optional<std::string> image_file_name(std::string_view path) {
  std::size_t end = path.size();
  while (true) {
    // end is the index of the separator just handled, so the search resumes one before it. For
    // "/usr/bin/app/" the first round finds index 12 and an empty piece, the second finds index 8
    // and returns "app". An empty path has end 0, where end - 1 would wrap.
    const std::size_t sep = path.find_last_of("/\\", end == 0 ? std::string_view::npos : end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    if (end > begin || sep == std::string_view::npos) {
      auto piece = trim(path.substr(begin, end - begin));
      if (!piece.empty()) return piece;
    }
    if (sep == std::string_view::npos) return std::nullopt;
    end = sep;
    // The path started with this separator and nothing is left. Going round again with end 0 would
    // search the whole path from its back and never finish.
    if (end == 0) return std::nullopt;
  }
}

tl::expected<std::vector<DeviceInfo>, CaptureError> list_devices(audio::AudioEndpoints& ep) {
  std::vector<DeviceInfo> out;
  auto inputs = ep.list_endpoints(audio::Direction::Capture);
  // Without a sound server no list can be had, whichever devices are asked
  // for: say that, not "reconnect the device".
  if (!inputs && inputs.error().kind == audio::ErrorKind::ServerGone)
    return tl::unexpected(map_audio_error(inputs.error(), CaptureOperation::Enumerate));
  if (!inputs)
    return tl::unexpected(CaptureError::during(
        CaptureError::with_detail(
            CaptureError::backend("enumerate microphone devices failed; reconnect the device and retry"),
            audio::to_string(inputs.error())),
        CaptureOperation::Enumerate));
  for (const auto& e : *inputs) {
    if (e.id.empty()) continue;
    out.push_back({e.id, e.name, usable(e.mix_format, true), false, e.is_default, SourceKind::Microphone});
  }
  // A failure here discards the inputs already gathered: the caller gets the full list or an
  // error, not half a list.
  auto renders = ep.list_endpoints(audio::Direction::Render);
  if (!renders) return tl::unexpected(map_audio_error(renders.error(), CaptureOperation::Enumerate));
  for (const auto& e : *renders) {
    if (e.id.empty()) continue;
    out.push_back({e.id, e.name, usable(e.mix_format, false), true, e.is_default, SourceKind::SystemAudio});
  }
  return out;
}

tl::expected<std::vector<ProcessInfo>, CaptureError> list_audio_sessions(audio::AudioEndpoints& ep) {
  auto sessions = ep.list_sessions();
  if (!sessions) return tl::unexpected(map_audio_error(sessions.error(), CaptureOperation::Enumerate));
  std::vector<ProcessInfo> out;
  for (const auto& s : *sessions) {
    if (s.pid == 0) continue;
    ProcessInfo p;
    p.pid = s.pid;
    p.activity = s.state == audio::SessionState::Active     ? ActiveState::Active
                 : s.state == audio::SessionState::Inactive ? ActiveState::Inactive
                                                            : ActiveState::Unknown;
    auto image = ep.process_image(s.pid);
    if (!image.path) {
      // An ended process is dropped; one we may not read stays, by the name
      // the server knows its binary under.
      if (image.path.error().kind == audio::ErrorKind::ProcessGone) continue;
      if (s.binary) p.file_name = image_file_name(*s.binary);
    } else if (!image.path->empty()) {
      p.file_name = image_file_name(*image.path);
    }
    if (p.file_name) {
      const auto& exe = *p.file_name;
      // "Player.EXE" becomes "Player"; a file called just ".exe" keeps its name, since cutting it
      // would leave nothing.
      p.name = exe.size() > 4 && base::ascii_lower(exe.substr(exe.size() - 4)) == ".exe" ? exe.substr(0, exe.size() - 4) : exe;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<ProcessInfo> assemble_process_list(std::vector<ProcessInfo> raw, bool exclude_own, std::uint32_t own_pid) {
  std::map<std::uint32_t, ProcessInfo> by_pid;
  for (auto& e : raw) {
    if (e.pid == 0 || (exclude_own && e.pid == own_pid)) continue;
    // Blank file names are cleared before the merge, so a blank one from the first session does
    // not block a real one from a later session.
    e.file_name = trim_optional_text(e.file_name);
    auto it = by_pid.find(e.pid);
    if (it == by_pid.end()) {
      by_pid.emplace(e.pid, std::move(e));
      continue;
    }
    auto& kept = it->second;
    if (trim(kept.name).empty()) kept.name = e.name;
    if (!kept.file_name) kept.file_name = e.file_name;
    kept.activity = merge_state(kept.activity, e.activity);
  }
  std::vector<ProcessInfo> out;
  for (auto& [pid, e] : by_pid) {
    // Labels are made after the merge; made earlier, "pid 42" would count as a name and keep a
    // later session's real one out.
    e.name = process_label(e);
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), process_before);
  return out;
}

tl::expected<std::vector<ProcessInfo>, CaptureError> list_processes(std::shared_ptr<audio::AudioEndpoints> ep,
                                                                    std::chrono::milliseconds limit) {
  bool expected = false;
  // One atomic step tests and sets the flag, so of two simultaneous calls one goes on. The refused
  // call must leave the flag alone, since it belongs to the running listing.
  if (!g_process_listing_busy.compare_exchange_strong(expected, true))
    return tl::unexpected(CaptureError::backend("previous process enumeration is still in progress"));
  using Answer = tl::expected<std::vector<ProcessInfo>, CaptureError>;
  auto [tx, rx] = make_channel<Answer>();
  // The lambda holds its own reference to the endpoints, because the thread may outlive this call
  // after a timeout.
  auto t = OwnerThread::spawn("marlune-processes", [ep, tx = std::move(tx)]() mutable -> OwnerOutcome {
    Answer a = tl::unexpected(CaptureError::backend("process enumeration thread panicked"));
    try {
      a = list_audio_sessions(*ep);
    } catch (...) {
    }
    // Cleared before the answer goes out, so a caller that lists again as soon as it has the
    // result is not refused. It sits after the catch, so an exception cannot leave it set.
    g_process_listing_busy.store(false);
    tx.send(std::move(a));  // dropped when the caller stopped waiting
    return {};
  });
  if (!t) {
    g_process_listing_busy.store(false);
    return tl::unexpected(CaptureError::backend(std::string("spawn process enumeration thread: ") + t.error().what()));
  }
  std::optional<Answer> got;
  const RecvStatus st = rx.recv_for(limit, got);
  // The listing thread is never waited for beyond the limit: it ends on its own.
  t->abandon();
  if (st == RecvStatus::TimedOut)
    return tl::unexpected(
        CaptureError::backend("process enumeration timed out after " + std::to_string(limit.count()) + " ms"));
  if (st == RecvStatus::Closed)
    return tl::unexpected(CaptureError::backend("process enumeration thread exited without a result"));
  if (!*got) return tl::unexpected(got->error());
  return assemble_process_list(std::move(**got), true, own_pid());
}

// ---------------------------------------------------------------- factory

namespace {

// Backends share ownership of the endpoints and can outlive the factory. Of the three, the
// microphone alone can return an error here; the loopback backends keep theirs for start.
class PlatformBackends final : public BackendFactory {
 public:
  explicit PlatformBackends(std::shared_ptr<audio::AudioEndpoints> ep) : ep_(std::move(ep)) {}

  BackendResult microphone(const std::optional<std::string>& device) override {
    auto b = MicrophoneBackend::create(ep_, device);
    if (!b) return tl::unexpected(b.error());
    return std::unique_ptr<CaptureBackend>(std::move(*b));
  }

  BackendResult system_audio(const std::optional<std::string>& device, bool exclude_self,
                             const std::vector<std::uint32_t>& exclude_pids) override {
    auto b = std::make_unique<SystemLoopbackBackend>(ep_, exclude_self, device);
    // The constructor has already chosen a format without these pids. This call chooses again,
    // because an exclusion can switch it from the device's mix to the fixed one.
    b->with_exclude_pids(exclude_pids);
    return std::unique_ptr<CaptureBackend>(std::move(b));
  }

  BackendResult process_loopback(std::uint32_t target_pid, bool include_tree) override {
    return std::unique_ptr<CaptureBackend>(std::make_unique<ProcessLoopbackBackend>(ep_, target_pid, include_tree));
  }

 private:
  std::shared_ptr<audio::AudioEndpoints> ep_;
};

}  // namespace

std::unique_ptr<BackendFactory> make_backend_factory(std::shared_ptr<audio::AudioEndpoints> endpoints) {
  return std::make_unique<PlatformBackends>(std::move(endpoints));
}

}  // namespace marlune
