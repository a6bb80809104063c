/*
 * Builds, copies, inspects and prints the engine's errors, which form a tree: plain cases are the
 * leaves, while detail, context and combined cases wrap further errors. Queries about kind and
 * permission target first walk down to one root leaf, whereas printing and comparing visit the
 * wrappers too. The functions at the end join several failures into one tree and take such a tree
 * apart again. Each error owns its whole tree, so copies share nothing.
 */
#include "marlune/core/error.h"

#include <cerrno>
#include <cstdio>

namespace marlune {
namespace {

const char* const kMicrophoneHint =
    "The sound server (PulseAudio or PipeWire) refused to record from the input device. Check that "
    "your user may use audio devices and that no sandbox (Flatpak, Snap) blocks microphone access. "
    "Restart the app and retry with a new stream";
const char* const kSystemAudioHint =
    "The sound server (PulseAudio or PipeWire) refused to record system or process audio. Check that "
    "your user may record the output device's monitor source and that no sandbox (Flatpak, Snap) "
    "blocks it. Restart the app and retry with a new stream";

// The unsigned cast makes a negative code print as its 32-bit pattern: -2147418113 becomes
// 8000FFFF.
std::string hex8(std::int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<std::uint32_t>(code));
  return buf;
}

// The standard I/O error kind names, as the host's errors spell them.
const char* io_kind_name(const std::error_code& ec) {
  // Only these two categories are read as errno values; the same number in another category could
  // mean something else.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return "Other";
  }
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EPERM: case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

const char* operation_text(CaptureOperation op) {
  switch (op) {
    case CaptureOperation::Enumerate: return "enumerate";
    case CaptureOperation::Start: return "start";
    case CaptureOperation::Normalize: return "normalize";
    case CaptureOperation::Flush: return "flush";
    case CaptureOperation::Reopen: return "reopen";
    case CaptureOperation::Rollback: return "rollback";
    case CaptureOperation::Stop: return "stop";
    case CaptureOperation::Join: return "join";
    case CaptureOperation::Link: return "link";
  }
  // Reached only by a value outside the enumerators.
  return "start";
}

std::string ErrorContext::to_string() const {
  std::string s = "during ";
  s += operation_text(operation);
  if (lane) s += *lane == CaptureLane::Microphone ? " (microphone)" : " (system audio)";
  if (status) s += " (HRESULT 0x" + hex8(status->code) + ")";
  return s;
}

// Copies the whole tree, since the wrapper cases hold their inner errors by value. The source must
// still hold a value, so it must not have been moved from.
CaptureError::CaptureError(const CaptureError& other)
    : value_(std::make_unique<Value>(*other.value_)) {}
// A moved-from error holds a null pointer, so it may only be destroyed or assigned to. The move
// operations and the destructor are defaulted here rather than in the class body, where the
// wrapper cases are still incomplete types.
CaptureError::CaptureError(CaptureError&&) noexcept = default;
CaptureError& CaptureError::operator=(const CaptureError& other) {
  // The copy is finished before the old value is released, so assigning an error from inside this
  // one's own tree works, and a failed allocation leaves this error unchanged.
  if (this != &other) value_ = std::make_unique<Value>(*other.value_);
  return *this;
}
CaptureError& CaptureError::operator=(CaptureError&&) noexcept = default;
CaptureError::~CaptureError() = default;

CaptureError CaptureError::with_context(CaptureError inner, ErrorContext context) {
  return WithContext{std::move(inner), std::move(context)};
}
CaptureError CaptureError::with_detail(CaptureError inner, std::string detail) {
  return WithDetail{std::move(inner), std::move(detail)};
}
CaptureError CaptureError::combine(CaptureError primary, CaptureError secondary,
                                   std::vector<CaptureError> related) {
  return Combined{std::move(primary), std::move(secondary), std::move(related)};
}
// Takes no status, so the text shows only the operation and, if given, the lane.
CaptureError CaptureError::during(CaptureError inner, CaptureOperation op,
                                  std::optional<CaptureLane> lane) {
  return with_context(std::move(inner), ErrorContext{std::nullopt, lane, op});
}

std::size_t CaptureError::index() const { return value_->index(); }

// Follows the primary of a combined error and ignores its other members: a combination of "device
// lost during stop" and a backend error has the root DeviceLost. The reference points into this
// error's own tree and is valid only while that tree lives unchanged.
const CaptureError& CaptureError::root() const {
  const CaptureError* e = this;
  for (;;) {
    if (auto* d = e->as<WithDetail>()) { e = &d->inner; continue; }
    if (auto* c = e->as<WithContext>()) { e = &c->inner; continue; }
    if (auto* m = e->as<Combined>()) { e = &m->primary; continue; }
    return *e;
  }
}

// The root is never one of the three wrapper cases, so the cast stays within the enum. The
// variant's cases and the enumerators must keep the same order.
CaptureErrorKind CaptureError::kind() const {
  // Cases 0..10 carry the kind of the same number.
  return static_cast<CaptureErrorKind>(root().index());
}

// Looks at the root only, so a permission error that is merely a secondary or related failure
// gives none.
std::optional<PermissionTarget> CaptureError::permission_target() const {
  if (auto* p = root().as<PermissionDenied>()) return p->target;
  return std::nullopt;
}

std::uint8_t CaptureError::permission_target_byte() const {
  auto t = permission_target();
  return t ? static_cast<std::uint8_t>(*t) : kNoPermissionTarget;
}

// Wrappers take part in the comparison: DeviceLost and the same error with a context are not
// equal, nor are two errors that differ only in a detail that is not displayed.
bool CaptureError::operator==(const CaptureError& other) const { return *value_ == *other.value_; }

// Wrappers print their inner errors by recursion. A context is added behind the inner text, so a
// context around a combination of DeviceLost and Unsupported reads "device lost; related failure:
// unsupported during stop".
std::string CaptureError::to_string() const {
  struct Visitor {
    std::string operator()(const InvalidArgument& e) const { return "invalid argument: " + e.text; }
    std::string operator()(const InvalidState& e) const { return "invalid state: " + e.text; }
    std::string operator()(const DeviceNotFound&) const { return "device not found"; }
    std::string operator()(const PermissionDenied& e) const {
      bool mic = e.target == PermissionTarget::Microphone;
      return std::string(mic ? "microphone" : "system audio") +
             " recording permission denied or not granted. " +
             (mic ? kMicrophoneHint : kSystemAudioHint);
    }
    std::string operator()(const UnsupportedOsVersion&) const { return "unsupported OS version"; }
    std::string operator()(const DeviceLost&) const { return "device lost"; }
    std::string operator()(const Backend& e) const { return "backend error: " + e.text; }
    std::string operator()(const UnsupportedOutputFormat& e) const {
      return "unsupported output format: " + e.text;
    }
    std::string operator()(const NativeFormatChanged& e) const {
      return "native input format changed from " + std::to_string(e.from_rate) + " Hz/" +
             std::to_string(e.from_channels) + " channels to " + std::to_string(e.to_rate) +
             " Hz/" + std::to_string(e.to_channels) + " channels; recreate the stream";
    }
    std::string operator()(const Unsupported&) const { return "unsupported"; }
    std::string operator()(const AmbiguousDevice&) const {
      return "device selection is ambiguous; select a unique device";
    }
    // The detail is left out of the text; it can be read only through the case itself.
    std::string operator()(const WithDetail& e) const { return e.inner.to_string(); }
    std::string operator()(const WithContext& e) const {
      return e.inner.to_string() + " " + e.context.to_string();
    }
    std::string operator()(const Combined& e) const {
      std::string s = e.primary.to_string() + "; related failure: " + e.secondary.to_string();
      for (const auto& r : e.related) s += "; related failure: " + r.to_string();
      return s;
    }
  };
  return std::visit(Visitor{}, *value_);
}

// The numeric code is printed beside the kind name because many codes share "Uncategorized". A
// value of 0 is shown as "None".
CaptureError worker_creation_error(const std::string& label, const std::system_error& error) {
  const auto& ec = error.code();
  std::string os_code = ec.value() != 0 ? "Some(" + std::to_string(ec.value()) + ")" : "None";
  return CaptureError::during(
      CaptureError::backend(label + " worker creation failed (I/O kind " + io_kind_name(ec) +
                            ", OS code " + os_code + "); release system resources and retry"),
      CaptureOperation::Start);
}

// Without a chosen error, failures A, B, C give primary A, secondary B and related C. With X
// chosen they give primary X, secondary A and related B and C. The chosen error is put in front of
// the list, not looked up in it. A lone failure is returned without a Combined around it.
std::optional<CaptureError> combine_failures(const std::vector<CaptureError>& failures,
                                             const std::optional<CaptureError>& chosen) {
  if (!chosen && failures.empty()) return std::nullopt;
  std::size_t start = 0;
  CaptureError primary = chosen ? *chosen : failures.front();
  if (!chosen) start = 1;
  if (start >= failures.size()) return primary;
  // The check above ensures that start is a valid index, so this range begins at the end at the
  // latest and is then empty.
  std::vector<CaptureError> related(failures.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                                    failures.end());
  return CaptureError::combine(std::move(primary), failures[start], std::move(related));
}

// Splits one level: a member that is itself a Combined stays whole. A context is spread over the
// members only when it directly wraps a Combined, so A and B combined and then wrapped in a stop
// context become "A during stop" and "B during stop". The result holds copies and has at least one
// element.
std::vector<CaptureError> flatten_failures(const CaptureError& error) {
  if (auto* m = error.as<CaptureError::Combined>()) {
    std::vector<CaptureError> out{m->primary, m->secondary};
    out.insert(out.end(), m->related.begin(), m->related.end());
    return out;
  }
  if (auto* c = error.as<CaptureError::WithContext>()) {
    if (c->inner.as<CaptureError::Combined>()) {
      std::vector<CaptureError> out;
      for (auto& member : flatten_failures(c->inner)) {
        out.push_back(CaptureError::with_context(std::move(member), c->context));
      }
      return out;
    }
  }
  return {error};
}

}  // namespace marlune
