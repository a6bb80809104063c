/*
 * Turns error kinds, errors and sample formats into short text for messages, and gives the byte
 * size of a sample and the pid of the calling process.
 */
#include <unistd.h>

#include "platform/audio/audio.h"

namespace audio {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::AccessDenied: return "AccessDenied";
    case ErrorKind::DeviceLost: return "DeviceLost";
    case ErrorKind::InUse: return "InUse";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::ProcessGone: return "ProcessGone";
    case ErrorKind::ServerGone: return "ServerGone";
    case ErrorKind::Failed: return "Failed";
  }
  // Reached only by a value that matches none of the cases; it reads as a plain failure.
  return "Failed";
}

// An empty call or text drops out with its separator: TimedOut with call "open" and text "no
// answer" gives "TimedOut in open: no answer", and with both empty just "TimedOut".
std::string to_string(const AudioError& e) {
  std::string s = to_string(e.kind);
  if (!e.call.empty()) s += " in " + e.call;
  if (!e.text.empty()) s += ": " + e.text;
  return s;
}

std::uint32_t Format::bytes_per_sample() const {
  switch (encoding) {
    case SampleEncoding::F32: return 4;
    case SampleEncoding::I16: return 2;
    case SampleEncoding::U16: return 2;
    case SampleEncoding::I32: return 4;
    // One byte rather than 0, so that dividing by the result stays defined.
    case SampleEncoding::Other: return 1;
  }
  return 1;
}

std::string to_string(const Format& f) {
  const char* enc = "other";
  switch (f.encoding) {
    case SampleEncoding::F32: enc = "f32"; break;
    case SampleEncoding::I16: enc = "i16"; break;
    case SampleEncoding::U16: enc = "u16"; break;
    case SampleEncoding::I32: enc = "i32"; break;
    case SampleEncoding::Other: break;
  }
  return std::to_string(f.sample_rate_hz) + " Hz " + std::to_string(f.channels) + "ch " + enc;
}

}  // namespace audio
