// Error translation and the small format rules shared by the backends.

#include <cstring>

#include "marlune/os/marlune_os.h"

namespace marlune {

namespace {
// Gives text such as "(48000, 2)", rate first, for the mismatch message.
std::string pair_text(NativeFormat f) {
  return "(" + std::to_string(f.rate) + ", " + std::to_string(f.channels) + ")";
}
}  // namespace

// Turns a kind of audio error into the capture error a session acts on, wrapped with the operation
// during which it happened. Permission, missing device and lost device keep types of their own;
// the other kinds become backend errors that differ only in their text.
CaptureError map_audio_error(const audio::AudioError& e, CaptureOperation operation) {
  auto wrap = [operation](CaptureError inner) { return CaptureError::during(std::move(inner), operation); };
  switch (e.kind) {
    case audio::ErrorKind::AccessDenied:
      return wrap(CaptureError::permission_denied(
          PermissionTarget::SystemAudio,
          "the sound server denied access to system/process audio capture (" + e.text + ")"));
    case audio::ErrorKind::NotFound:
      return wrap(CaptureError(CaptureError::DeviceNotFound{}));
    case audio::ErrorKind::DeviceLost:
      return wrap(CaptureError(CaptureError::DeviceLost{}));
    case audio::ErrorKind::InUse:
      return wrap(CaptureError::backend("audio device is in exclusive use"));
    case audio::ErrorKind::ServerGone:
      // This text is all that remains of the kind, so a caller that must react to a lost server
      // has to test e.kind before mapping, as capture_loop does.
      return wrap(CaptureError::backend("the sound server connection was lost (" + e.call + "); retry capture"));
    case audio::ErrorKind::TimedOut:
      return wrap(CaptureError::backend(e.call + ": " + e.text));
    case audio::ErrorKind::ProcessGone:
    case audio::ErrorKind::Unsupported:
    case audio::ErrorKind::Failed:
      break;
  }
  // Reached by the kinds that leave the switch with break. The call name is put in front only if
  // there is one, so the text does not begin with a bare colon.
  return wrap(CaptureError::backend(e.call.empty() ? e.text : e.call + ": " + e.text));
}

// Accepts only mono or stereo 32-bit float with a positive rate. The tests run from the missing
// description to the encoding, and the first that fails decides the error.
tl::expected<NativeFormat, CaptureError> validate_mix_format(const std::optional<audio::Format>& f) {
  if (!f)
    return tl::unexpected(CaptureError::during(CaptureError::backend("native format query returned no description"),
                                               CaptureOperation::Start));
  if (f->sample_rate_hz == 0 || f->channels == 0)
    return tl::unexpected(CaptureError::invalid_argument("native rate and channels must be positive"));
  // The width is tested before the encoding: 16-bit samples are refused here, whereas 32-bit
  // integers pass and are refused by the next test, with "bits=32" in the message.
  if (f->channels > 2 || f->bytes_per_sample() != 4)
    return tl::unexpected(
        CaptureError::unsupported_output_format("native input must be mono or stereo f32 with complete frames"));
  if (f->encoding != audio::SampleEncoding::F32)
    return tl::unexpected(CaptureError::unsupported_output_format(
        "unsupported mix format (not IEEE float): encoding=" + std::to_string(static_cast<int>(f->encoding)) +
        " bits=" + std::to_string(f->bytes_per_sample() * 8)));
  return NativeFormat{f->sample_rate_hz, f->channels};
}

// Equality alone is not enough: two unset formats of (0, 0) are equal but are refused. A sink with
// a zero is refused as well, since it cannot equal a native format without one.
tl::expected<void, CaptureError> check_sink_format(NativeFormat native, NativeFormat sink) {
  if (native.rate != 0 && native.channels != 0 && native == sink) return {};
  return tl::unexpected(CaptureError::unsupported_output_format(
      "mix format " + pair_text(native) + " does not match configured sink " + pair_text(sink) +
      "; reopen capture with the current endpoint format"));
}

// Passes a usable format through. A query error and a zero rate or channel count both end in the
// same primary error, which tells the user what to do, with the specific cause attached.
tl::expected<NativeFormat, CaptureError> device_format_result(tl::expected<NativeFormat, CaptureError> r) {
  std::optional<CaptureError> cause;
  if (!r) {
    cause = r.error();
  } else if (r->rate == 0 || r->channels == 0) {
    cause = CaptureError::unsupported_output_format("native device format contains a zero rate or channel count");
  } else {
    return *r;
  }
  CaptureError primary = CaptureError::during(
      CaptureError::backend("device capture format could not be read; reconnect the device and retry discovery/open"),
      CaptureOperation::Start);
  return tl::unexpected(*combine_failures({*cause}, primary));
}

// Replaces the content of out with samples floats; the count covers all channels together. The
// data must hold that many values of the given encoding.
tl::expected<void, CaptureError> convert_to_f32(const void* data, std::size_t samples, audio::SampleEncoding enc,
                                                std::vector<float>& out) {
  out.clear();
  if (samples == 0) return {};
  if (!data) {
    // Missing data becomes silence of the same length, so the sample count stays right. This comes
    // before the encoding is looked at, so an unsupported encoding is no error here.
    out.assign(samples, 0.0f);
    return {};
  }
  out.resize(samples);
  switch (enc) {
    case audio::SampleEncoding::F32:
      // Floats are copied as they are; values beyond ±1 are not clamped.
      std::memcpy(out.data(), data, samples * sizeof(float));
      return {};
    case audio::SampleEncoding::I16: {
      const auto* p = static_cast<const std::int16_t*>(data);
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(p[i]) / 32768.0f;
      return {};
    }
    case audio::SampleEncoding::U16: {
      const auto* p = static_cast<const std::uint16_t*>(data);
      // Unsigned samples have their zero at 32768, which is subtracted first: 0 gives -1.0, 32768
      // gives 0.0 and 65535 just under 1.0.
      for (std::size_t i = 0; i < samples; ++i) out[i] = (static_cast<float>(p[i]) - 32768.0f) / 32768.0f;
      return {};
    }
    case audio::SampleEncoding::I32: {
      const auto* p = static_cast<const std::int32_t*>(data);
      // The integer becomes the nearest float first, so 2147483647 gives exactly 1.0.
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(p[i]) / 2147483648.0f;
      return {};
    }
    case audio::SampleEncoding::Other:
      break;
  }
  // The resize above filled out with zeros; they are removed so that a caller does not take them
  // for converted audio.
  out.clear();
  return tl::unexpected(CaptureError::unsupported_output_format("microphone sample encoding is unsupported"));
}

}  // namespace marlune
