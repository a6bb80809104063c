#pragma once
// CaptureError: the one error type of the capture engine. Errors are owned
// values: copied deeply, compared by variant and payload (equality is what
// de-duplicates worker failures). Display texts are English and fixed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace marlune {

// 0 microphone, 1 system or process audio; where a target travels as a byte,
// 2 means none.
enum class PermissionTarget : std::uint8_t { Microphone = 0, SystemAudio = 1 };
inline constexpr std::uint8_t kNoPermissionTarget = 2;

enum class CaptureLane : std::uint8_t { Microphone = 0, SystemAudio = 1 };
inline constexpr std::uint8_t kNoLane = 2;

enum class CaptureOperation : std::uint8_t {
  Enumerate = 0, Start, Normalize, Flush, Reopen, Rollback, Stop, Join, Link,
};
const char* operation_text(CaptureOperation op);

enum class CaptureErrorKind : std::uint8_t {
  InvalidArgument = 0, InvalidState, DeviceNotFound, PermissionDenied,
  UnsupportedOsVersion, DeviceLost, Backend, UnsupportedOutputFormat,
  NativeFormatChanged, Unsupported, AmbiguousDevice,
};

// The failed system call, when one is known. `code` is shown as eight
// upper-case hex digits; `call` is carried for diagnostics and never shown.
struct ErrorStatus {
  std::int32_t code = 0;
  std::string call;
  bool operator==(const ErrorStatus&) const = default;
};

struct ErrorContext {
  std::optional<ErrorStatus> status;
  std::optional<CaptureLane> lane;
  CaptureOperation operation = CaptureOperation::Start;
  bool operator==(const ErrorContext&) const = default;
  std::string to_string() const;  // "during start (microphone) (HRESULT 0x8000FFFF)"
};

class CaptureError {
 public:
  // Cases in their fixed order; the index of the variant is the case number.
  struct InvalidArgument { std::string text; bool operator==(const InvalidArgument&) const = default; };
  struct InvalidState { std::string text; bool operator==(const InvalidState&) const = default; };
  struct DeviceNotFound { bool operator==(const DeviceNotFound&) const = default; };
  struct PermissionDenied {
    PermissionTarget target = PermissionTarget::Microphone;
    std::string detail;  // carried into the permission notice, never displayed
    bool operator==(const PermissionDenied&) const = default;
  };
  struct UnsupportedOsVersion { bool operator==(const UnsupportedOsVersion&) const = default; };
  struct DeviceLost { bool operator==(const DeviceLost&) const = default; };
  struct Backend { std::string text; bool operator==(const Backend&) const = default; };
  struct UnsupportedOutputFormat { std::string text; bool operator==(const UnsupportedOutputFormat&) const = default; };
  struct NativeFormatChanged {
    std::uint32_t from_rate = 0;
    std::uint16_t from_channels = 0;
    std::uint32_t to_rate = 0;
    std::uint16_t to_channels = 0;
    bool operator==(const NativeFormatChanged&) const = default;
  };
  struct Unsupported { bool operator==(const Unsupported&) const = default; };
  struct AmbiguousDevice { bool operator==(const AmbiguousDevice&) const = default; };
  struct WithDetail;
  struct WithContext;
  struct Combined;

  using Value = std::variant<InvalidArgument, InvalidState, DeviceNotFound, PermissionDenied,
                             UnsupportedOsVersion, DeviceLost, Backend, UnsupportedOutputFormat,
                             NativeFormatChanged, Unsupported, AmbiguousDevice, WithDetail,
                             WithContext, Combined>;

  template <typename Case>
  CaptureError(Case c);  // NOLINT: cases convert implicitly
  CaptureError(const CaptureError& other);
  CaptureError(CaptureError&&) noexcept;
  CaptureError& operator=(const CaptureError& other);
  CaptureError& operator=(CaptureError&&) noexcept;
  ~CaptureError();

  static CaptureError invalid_argument(std::string text) { return InvalidArgument{std::move(text)}; }
  static CaptureError invalid_state(std::string text) { return InvalidState{std::move(text)}; }
  static CaptureError backend(std::string text) { return Backend{std::move(text)}; }
  static CaptureError unsupported_output_format(std::string text) {
    return UnsupportedOutputFormat{std::move(text)};
  }
  static CaptureError permission_denied(PermissionTarget target, std::string detail) {
    return PermissionDenied{target, std::move(detail)};
  }
  static CaptureError with_context(CaptureError inner, ErrorContext context);
  static CaptureError with_detail(CaptureError inner, std::string detail);
  static CaptureError combine(CaptureError primary, CaptureError secondary,
                              std::vector<CaptureError> related);
  // Shorthand for the common context {no status, lane, operation}.
  static CaptureError during(CaptureError inner, CaptureOperation op,
                             std::optional<CaptureLane> lane = std::nullopt);

  // The root case, looking through WithDetail, WithContext and a Combined's primary.
  CaptureErrorKind kind() const;
  std::optional<PermissionTarget> permission_target() const;
  std::uint8_t permission_target_byte() const;
  const CaptureError& root() const;

  std::size_t index() const;  // case number, 0..13
  const Value& value() const;
  template <typename Case>
  const Case* as() const;

  std::string to_string() const;
  bool operator==(const CaptureError& other) const;

 private:
  std::unique_ptr<Value> value_;
};

struct CaptureError::WithDetail {
  CaptureError inner;
  std::string detail;
  bool operator==(const WithDetail&) const = default;
};
struct CaptureError::WithContext {
  CaptureError inner;
  ErrorContext context;
  bool operator==(const WithContext&) const = default;
};
struct CaptureError::Combined {
  CaptureError primary;
  CaptureError secondary;
  std::vector<CaptureError> related;
  bool operator==(const Combined&) const = default;
};

template <typename Case>
CaptureError::CaptureError(Case c) : value_(std::make_unique<Value>(std::move(c))) {}
inline const CaptureError::Value& CaptureError::value() const { return *value_; }
template <typename Case>
const Case* CaptureError::as() const {
  return std::get_if<Case>(value_.get());
}

// The error of a thread that could not be created, e.g.
// "WASAPI system capture owner worker creation failed (I/O kind Other, OS code Some(11)); ..."
CaptureError worker_creation_error(const std::string& label, const std::system_error& error);

// One error for several failures met on one path: the chosen primary (or the
// first), the first other failure as secondary, the rest related.
std::optional<CaptureError> combine_failures(const std::vector<CaptureError>& failures,
                                             const std::optional<CaptureError>& chosen = std::nullopt);

// Splits an error into its member failures: a Combined gives its primary,
// secondary and related errors; a context wrapper is applied again to each
// member of its inner error; anything else is one member.
std::vector<CaptureError> flatten_failures(const CaptureError& error);

}  // namespace marlune
